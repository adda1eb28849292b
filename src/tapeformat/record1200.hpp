// The 1200-baud record format: building one record, and extracting the files a tape image holds.
//
//   offset  size  field (offsets from the first leader byte; words big-endian)
//        0   255  leader, 0x55
//      255     1  sync byte 0xAA
//      256     2  main start
//      258     2  main end (inclusive)
//      260     2  extra start - 1 (0: no extra range)
//      262     2  extra end (inclusive; 0: no extra range)
//      264     8  tape name
//      272     v  main data, v = main end - main start + 1
//    272+v     m  extra data
//  272+v+m     1  end mark 0xF0
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tapeformat/tape_name.hpp"

inline constexpr int32_t record1200_overhead = 273;

// Appends one record: the main range main_start..main_end from main_data, and, when extra_data is
// given, the extra range extra_first..extra_last from it (bytes past the end of a span are taken
// as 0). Returns 273 + v + m, or -1 with nothing appended when that would not fit an int32_t.
int32_t build_record1200(std::vector<uint8_t>& out, const tape_name& name, int32_t main_start,
                         int32_t main_end, std::span<const uint8_t> main_data, int32_t extra_first,
                         int32_t extra_last, std::optional<std::span<const uint8_t>> extra_data);

// Finds the records of a tape image decoded at 1200 baud, prints a listing line for each on
// standard error, and writes each record's ranges (and, for a BASIC program, its rebuilt work
// area at 0x70) into an S-record file named after its tape name. Returns >= 0.
int32_t extract_1200(std::span<const uint8_t> image);
