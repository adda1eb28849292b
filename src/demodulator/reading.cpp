/*
 * Flattens a reading's bursts into bare bytes, leaving positions, speeds and confidence behind.
 */
#include "demodulator/reading.hpp"

#include <cstddef>

int64_t reading_bytes(const tape_reading& reading, std::vector<uint8_t>& out) {
  // out may already hold bytes, which the returned count leaves out.
  const std::size_t before = out.size();
  for (const burst_reading& burst : reading.bursts)
    out.insert(out.end(), burst.bytes.begin(), burst.bytes.end());
  return static_cast<int64_t>(out.size() - before);
}
