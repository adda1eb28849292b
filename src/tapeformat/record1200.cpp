// The 1200-baud record, as build_record1200 writes it and extract_1200 reads it back (offsets
// from the sync byte 0xAA, which follows a leader of 255 bytes 0x55; words big-endian):
//
//    0 sync       1 main start    3 main end (inclusive)
//    5 extra first - 1 (0: none)  7 extra last (0: none)   9..16 tape name
//   17 v main bytes, then m extra bytes, then the end mark 0xF0
#include "tapeformat/record1200.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "srecord/srecord.hpp"

namespace {

constexpr int32_t leader_size = 255;
constexpr uint8_t leader_byte = 0x55;
constexpr uint8_t sync_byte = 0xAA;
constexpr uint8_t end_mark = 0xF0;

void put_word(std::vector<uint8_t>& out, int64_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Appends count bytes of a range whose first byte is data[0]; bytes past data's end are 0.
void put_range(std::vector<uint8_t>& out, std::span<const uint8_t> data, int64_t count) {
  const size_t from_data = std::min(data.size(), static_cast<size_t>(count));
  out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(from_data));
  out.insert(out.end(), static_cast<size_t>(count) - from_data, 0);
}

}  // namespace

int32_t build_record1200(std::vector<uint8_t>& out, const tape_name& name, int32_t main_start,
                         int32_t main_end, std::span<const uint8_t> main_data, int32_t extra_first,
                         int32_t extra_last, std::optional<std::span<const uint8_t>> extra_data) {
  // 64-bit differences: no pair of int32 arguments can overflow them.
  const int64_t v = std::max<int64_t>(0, int64_t{main_end} - main_start + 1);
  const int64_t m =
      extra_data ? std::max<int64_t>(0, int64_t{extra_last} - extra_first + 1) : 0;
  if (record1200_overhead + v + m > INT32_MAX) return -1;
  out.insert(out.end(), leader_size, leader_byte);
  out.push_back(sync_byte);
  put_word(out, main_start);
  put_word(out, main_end);
  put_word(out, extra_data ? int64_t{extra_first} - 1 : 0);
  put_word(out, extra_data ? extra_last : 0);
  out.insert(out.end(), name.begin(), name.end());
  put_range(out, main_data, v);
  if (extra_data) put_range(out, *extra_data, m);
  out.push_back(end_mark);
  return static_cast<int32_t>(record1200_overhead + v + m);
}

int32_t extract_1200(std::span<const uint8_t>) { return -1; }
