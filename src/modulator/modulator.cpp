#include "modulator/modulator.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "wavfile/wavfile.hpp"

// A byte frame, one cell per bit, each cell 1200 / baud slots of four half-cycles:
//
//   cell   0    1    2    3    4    5    6    7    8    9   10
//        start  d0   d1   d2   d3   d4   d5   d6   d7  stop stop
//          0   0x01 0x02 0x04 0x08 0x10 0x20 0x40 0x80  1    1
//
//   slot of a 1 bit: high low  high low    (two cycles of 2400 Hz)
//   slot of a 0 bit: high high low  low    (one cycle of 1200 Hz)
//
// So every slot starts high and ends low, and the level changes only between half-cycles.

namespace {

constexpr uint8_t level_high = 255;
constexpr uint8_t level_low = 0;
constexpr int32_t half_cycles_per_second = 4800;
constexpr int32_t spare_samples_per_second = 900;  // 44100 = 9 * 4800 + 900
constexpr int32_t max_half_cycle = 10;
constexpr int32_t frame_bits = 11;
constexpr int32_t half_cycles_per_slot = 4;
// Bytes modulated per wav_append in bin_to_wav: 3.6 MB of samples at 300 baud.
constexpr size_t bin_piece_bytes = 2048;

// The 9/10 pattern of the whole run. 0 at start-up; after the first half-cycle always a
// multiple of 300 from 900 to 5400.
int32_t phase_accumulator = 0;

bool baud_supported(int32_t baud) { return baud == 300 || baud == 600 || baud == 1200; }

int32_t next_half_cycle_length() {
  int32_t length = 9;
  if (phase_accumulator >= half_cycles_per_second) {
    length = 10;
    phase_accumulator -= half_cycles_per_second;
  }
  phase_accumulator += spare_samples_per_second;
  return length;
}

// Writes a half-cycle at p and moves p past it. Always stores 10 bytes: the 10th of a 9-sample
// run is overwritten by the next run or cut off by the caller. REQUIRES: room for 10 samples
// per half-cycle written so far, which is what modulated_size counts.
inline void put_half_cycle(uint8_t*& p, uint8_t level) {
  int32_t length = next_half_cycle_length();
  std::memset(p, level, max_half_cycle);
  p += length;
}

inline void put_bit(uint8_t*& p, int32_t slots, bool one) {
  for (int32_t s = 0; s < slots; ++s) {
    put_half_cycle(p, level_high);
    put_half_cycle(p, one ? level_low : level_high);
    put_half_cycle(p, one ? level_high : level_low);
    put_half_cycle(p, level_low);
  }
}

inline void put_byte(uint8_t*& p, int32_t slots, uint8_t value) {
  uint32_t frame = (static_cast<uint32_t>(value) << 1) | 0x600u;  // start 0, data, stop 1 1
  for (int32_t bit = 0; bit < frame_bits; ++bit) put_bit(p, slots, (frame >> bit) & 1u);
}

// Modulates bytes at `into`. REQUIRES: room for modulated_size(baud, bytes.size()) samples.
int64_t put_bytes(uint8_t* into, int32_t slots, std::span<const uint8_t> bytes) {
  uint8_t* p = into;
  for (uint8_t b : bytes) put_byte(p, slots, b);
  return p - into;
}

// Makes room for `bound` more samples at the end of `out`, lets put write there (it returns
// the samples it wrote) and cuts `out` back to what was written. A bound past what the 32-bit
// result can count gives -1 with nothing appended, as does a failed allocation.
template <typename Put>
int32_t append_with(std::vector<uint8_t>& out, int64_t bound, Put put) {
  if (bound > std::numeric_limits<int32_t>::max()) return -1;
  size_t old = out.size();
  try {
    out.resize(old + static_cast<size_t>(bound));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  int64_t written = put(out.data() + old);
  out.resize(old + static_cast<size_t>(written));
  return static_cast<int32_t>(written);
}

// The samples that `half_cycles` more half-cycles take from the current accumulator, without
// changing it. After the first half-cycle of the run the lengths repeat every 16 half-cycles,
// 147 samples a period, so this is a short walk whatever the count.
int64_t samples_for_half_cycles(int64_t half_cycles) {
  int32_t saved = phase_accumulator;
  int64_t total = 0;
  if (half_cycles > 0 && phase_accumulator == 0) {
    total += next_half_cycle_length();
    --half_cycles;
  }
  total += (half_cycles / 16) * 147;
  for (int64_t i = 0; i < half_cycles % 16; ++i) total += next_half_cycle_length();
  phase_accumulator = saved;
  return total;
}

}  // namespace

int32_t emit_half_cycle(std::vector<uint8_t>& out, uint8_t level) {
  int32_t length = next_half_cycle_length();
  out.insert(out.end(), static_cast<size_t>(length), level);
  return length;
}

int32_t modulate_bit(std::vector<uint8_t>& out, int32_t baud, int bit) {
  if (!baud_supported(baud)) return -1;
  int32_t slots = 1200 / baud;
  return append_with(out, int64_t{slots} * half_cycles_per_slot * max_half_cycle, [&](uint8_t* p) {
    uint8_t* start = p;
    put_bit(p, slots, bit != 0);
    return p - start;
  });
}

int32_t modulate_byte(std::vector<uint8_t>& out, int32_t baud, uint8_t value) {
  if (!baud_supported(baud)) return -1;
  int32_t slots = 1200 / baud;
  return append_with(out, modulated_size(baud, 1), [&](uint8_t* p) {
    uint8_t* start = p;
    put_byte(p, slots, value);
    return p - start;
  });
}

int32_t modulate_bytes(std::vector<uint8_t>& out, int32_t baud, std::span<const uint8_t> bytes) {
  if (!baud_supported(baud)) return -1;
  int32_t slots = 1200 / baud;
  return append_with(out, modulated_size(baud, static_cast<int64_t>(bytes.size())),
                     [&](uint8_t* p) { return put_bytes(p, slots, bytes); });
}

int64_t modulated_size(int32_t baud, int64_t count) {
  if (!baud_supported(baud) || count < 0) return -1;
  return count * frame_bits * half_cycles_per_slot * max_half_cycle * (1200 / baud);
}

int64_t modulated_samples(int32_t baud, int64_t count) {
  if (!baud_supported(baud) || count < 0) return -1;
  return samples_for_half_cycles(count * frame_bits * (1200 / baud) * half_cycles_per_slot);
}

int32_t seconds_to_samples(int32_t seconds) {
  int64_t samples = int64_t{seconds} * wav_sample_rate;
  if (samples > std::numeric_limits<int32_t>::max() || samples < std::numeric_limits<int32_t>::min())
    return -1;
  return static_cast<int32_t>(samples);
}

int32_t modulate_silence(std::vector<uint8_t>& out, int32_t seconds) {
  if (seconds <= 0) return 0;
  int32_t count = seconds_to_samples(seconds);
  if (count < 0) return -1;
  out.insert(out.end(), static_cast<size_t>(count), level_low);
  return count;
}

// The samples are made and appended a piece at a time: the worst-case buffer for a whole input
// would be 1760 bytes per byte at 300 baud. Before anything is modulated, the exact length of
// the whole input's samples is checked against what the WAV's 32-bit sizes can hold, so an
// input that does not fit leaves the WAV untouched rather than half appended.
int32_t bin_to_wav(const std::string& path, int32_t baud, std::span<const uint8_t> bytes) {
  if (!baud_supported(baud)) return -1;
  int32_t slots = 1200 / baud;
  if (!wav_has_room(path, modulated_samples(baud, static_cast<int64_t>(bytes.size())))) return -1;

  size_t piece = std::min(bytes.size(), bin_piece_bytes);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(
      static_cast<size_t>(modulated_size(baud, static_cast<int64_t>(piece))));
  int64_t appended = 0;
  do {
    std::span<const uint8_t> part = bytes.first(piece);
    bytes = bytes.subspan(piece);
    int64_t n_samples = put_bytes(buffer.get(), slots, part);
    std::span<const uint8_t> samples(buffer.get(), static_cast<size_t>(n_samples));
    int32_t result = wav_append(path, samples);
    if (result < 0) return result;
    appended += n_samples;
    piece = std::min(bytes.size(), bin_piece_bytes);
  } while (!bytes.empty());
  return static_cast<int32_t>(appended);
}
