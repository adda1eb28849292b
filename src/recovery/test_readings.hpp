// Readings made by hand for the recovery tests: bytes placed one byte apart in bursts, as a
// decoder reports them, which a row then spoils the way worn tapes spoil them (a byte lost, a
// byte read wrong, a stray byte in hiss, a reading out of step).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "demodulator/reading.hpp"
#include "recovery/recovery.hpp"
#include "tapeformat/block300.hpp"
#include "test_support.hpp"

namespace test_readings {

inline constexpr int32_t rate = 44100;
// One byte, 11 bits, in frames at 44100 Hz.
inline constexpr int64_t byte_300 = 1617;
inline constexpr int64_t byte_1200 = 404;

inline int64_t byte_frames(int32_t baud) { return 11 * rate / baud; }

// Where a 300-baud block's data begin, from its leader's first byte.
inline constexpr size_t data = 65 + 16;

inline constexpr reading_way standard = reading_way::standard;
inline constexpr reading_way smoothed = reading_way::smoothed;
inline constexpr reading_way matched = reading_way::matched;

// A burst of bytes one byte apart from first; with confidence (as the matched decoder gives it)
// when sure is not negative.
inline burst_reading burst_of(const std::vector<uint8_t>& bytes, int64_t first, int64_t step,
                              float sure = -1.0f) {
  burst_reading b;
  b.first_frame = first;
  b.bytes = bytes;
  for (size_t i = 0; i < bytes.size(); ++i) {
    b.starts.push_back(first + static_cast<int64_t>(i) * step);
    if (sure >= 0.0f) b.confidence.push_back(sure);
  }
  b.last_frame = first + static_cast<int64_t>(bytes.size()) * step - 1;
  return b;
}

inline way_reading reading_of(reading_way way, std::vector<burst_reading> bursts) {
  way_reading w;
  w.way = way;
  w.reading.rate = rate;
  w.reading.frames = 0;
  for (const burst_reading& b : bursts) w.reading.frames = std::max(w.reading.frames, b.last_frame + 1);
  w.reading.bursts = std::move(bursts);
  return w;
}

inline bool is_matched(reading_way way) {
  return way == reading_way::matched || way == reading_way::matched_left ||
         way == reading_way::matched_right;
}

// The same bursts read by each way, the matched ones sure of every byte.
inline std::vector<way_reading> alike(std::initializer_list<reading_way> ways,
                                      const std::vector<std::vector<uint8_t>>& bursts,
                                      int32_t baud) {
  std::vector<way_reading> all;
  for (reading_way way : ways) {
    std::vector<burst_reading> bs;
    int64_t at = rate;  // a second of silence before each burst
    for (const std::vector<uint8_t>& bytes : bursts) {
      bs.push_back(burst_of(bytes, at, byte_frames(baud), is_matched(way) ? 10.0f : -1.0f));
      at += static_cast<int64_t>(bytes.size()) * byte_frames(baud) + rate;
    }
    all.push_back(reading_of(way, std::move(bs)));
  }
  return all;
}

using test_support::random_bytes;

// A 300-baud block as the tape carries it, leader included.
inline std::vector<uint8_t> block(const tape_name& name, int32_t type, int32_t number,
                                  int32_t address, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b;
  build_block300(b, name, type, 1, number, address, data, static_cast<int32_t>(data.size()));
  return b;
}

// Removes byte i of a reading's burst, keeping where the others lie (a byte a decoder lost).
inline void lose(way_reading& w, size_t burst, size_t i) {
  burst_reading& b = w.reading.bursts[burst];
  b.bytes.erase(b.bytes.begin() + static_cast<std::ptrdiff_t>(i));
  b.starts.erase(b.starts.begin() + static_cast<std::ptrdiff_t>(i));
  if (!b.confidence.empty()) b.confidence.erase(b.confidence.begin() + static_cast<std::ptrdiff_t>(i));
}

// Puts a byte into a reading's burst at frame (a byte out of step with the others).
inline void add_stray(way_reading& w, size_t burst, int64_t frame, uint8_t value,
                      float sure = 0.0f) {
  burst_reading& b = w.reading.bursts[burst];
  size_t i = 0;
  while (i < b.starts.size() && b.starts[i] < frame) ++i;
  b.bytes.insert(b.bytes.begin() + static_cast<std::ptrdiff_t>(i), value);
  b.starts.insert(b.starts.begin() + static_cast<std::ptrdiff_t>(i), frame);
  if (!b.confidence.empty())
    b.confidence.insert(b.confidence.begin() + static_cast<std::ptrdiff_t>(i), sure);
  b.first_frame = std::min(b.first_frame, frame);
  b.last_frame = std::max(b.last_frame, frame);
}

}  // namespace test_readings
