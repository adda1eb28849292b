/*
 * Joins the bursts' bytes in order, and finds a byte's two weakest bits in one pass before a
 * second sums the others' doubt.
 */
#include "demodulator/reading.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

int64_t reading_bytes(const tape_reading& reading, std::vector<uint8_t>& out) {
  const std::size_t before = out.size();
  for (const burst_reading& burst : reading.bursts)
    out.insert(out.end(), burst.bytes.begin(), burst.bytes.end());
  return static_cast<int64_t>(out.size() - before);
}

byte_doubt least_sure_bits(const std::array<float, 8>& margins) {
  byte_doubt d;
  // Starting at the maximum lets the first two smaller margins fill both places.
  d.margin[0] = d.margin[1] = std::numeric_limits<float>::max();
  for (uint8_t j = 0; j < 8; ++j) {
    const float m = margins[j];
    // Strict comparisons keep the earlier bit on ties: margins 3, 1, 3, 1 put bit 1 first, then
    // bit 3 displaces bit 0.
    if (m < d.margin[0]) {
      d.bit[1] = d.bit[0];
      d.margin[1] = d.margin[0];
      d.bit[0] = j;
      d.margin[0] = m;
    } else if (m < d.margin[1]) {
      d.bit[1] = j;
      d.margin[1] = m;
    }
  }
  for (uint8_t j = 0; j < 8; ++j)
    if (j != d.bit[0] && j != d.bit[1]) d.rest += std::exp(-margins[j]);
  return d;
}
