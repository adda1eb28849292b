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
//
// Extraction is two steps, as at 300 baud: parse_1200 reads the records into values and touches
// nothing, write_1200 writes their files and prints the listing; extract_1200 does both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/file_identity.hpp"
#include "tapeformat/tape_name.hpp"

inline constexpr int32_t record1200_overhead = 273;

// Appends one record: the main range main_start..main_end from main_data, and, when extra_data is
// given, the extra range extra_first..extra_last from it (bytes past the end of a span are taken
// as 0). Returns 273 + v + m, or -1 with nothing appended when that would not fit an int32_t.
int32_t build_record1200(std::vector<uint8_t>& out, const tape_name& name, int32_t main_start,
                         int32_t main_end, std::span<const uint8_t> main_data, int32_t extra_first,
                         int32_t extra_last, std::optional<std::span<const uint8_t>> extra_data);

// One record as parse_1200 found it. Its data are views into the parsed image, valid as long as
// that image is.
struct record1200 {
  size_t at = 0;   // offset of the sync byte in the image
  size_t end = 0;  // one past the last byte of the record (its end mark), at most the image's
                   // size; just past the header when a length is negative
  tape_name name{};
  uint16_t main_start = 0;
  uint16_t main_end = 0;
  uint16_t extra_start_field = 0;  // extra first - 1, as stored (0: no extra range)
  uint16_t extra_end = 0;          // 0: no extra range
  int32_t main_length = 0;   // v = main end - main start + 1; negative when end < start - 1
  int32_t extra_first = 0;   // l = extra start field + 1, or 0 when that field is 0
  int32_t extra_length = 0;  // m = extra end - l + 1, or 0 when extra end is 0; may be negative
  // The main and the extra range's bytes, each when it lies wholly inside the image (empty when
  // its length is 0 or less, or when it does not).
  std::span<const uint8_t> main_data;
  std::span<const uint8_t> extra_data;
  bool main_whole = false;   // main_length >= 0 and its bytes lie inside the image
  bool extra_whole = false;  // extra_length >= 0 and its bytes lie inside the image

  bool lengths_valid() const { return main_length >= 0 && extra_length >= 0; }
  // A range's bytes run past the image's end.
  bool cut_short() const { return lengths_valid() && !(main_whole && extra_whole); }
};

// What parse_1200 finds in a tape image.
struct parsed1200 {
  std::vector<record1200> records;  // in image order
  // Where the search ended: at least the image's size; past it when the last record's declared
  // data runs past the end.
  size_t end = 0;
};

// Finds the records of a tape image decoded at 1200 baud: every 0xAA byte outside a record's data
// is taken for a sync byte. A record with a control byte in its name, or with a negative length,
// is followed by a search from the start of its data; one cut short by the end of the image by a
// search from the first run of 16 leader bytes and a sync byte inside its data, if there is
// one; any other by one after its data. The
// search ends at a sync byte without a whole header after it (not a record: nothing of it is
// returned). Reads nothing outside the image, writes nothing, prints nothing.
parsed1200 parse_1200(std::span<const uint8_t> image);

// Prints a listing line on standard error for each record and writes each record's ranges (and,
// for a BASIC program, its rebuilt work area at 0x70) into an S-record file named after its tape
// name in the current directory. A record with a negative length is reported with "RECORD RANGE
// ERROR AT", one whose data runs past the image's end with "RECORD CUT SHORT AT" (the name, the
// main range and any extra range as first-last, e.g. "RECORD CUT SHORT AT HELLO .B 0600-06ff");
// neither is listed nor touches its file. Nor is a record whose name holds a byte below 0x20 or
// is spaces alone: "NAME ERROR AT" and the same fields, control bytes in caret notation.
// Returns >= 0, or -1 after "Cannot write %s\n" when a file cannot be written, or would replace
// one of inputs (the files of the run, by device and inode): the records after it are neither
// written nor listed. Also -1, after all the other records, when a name is spaces alone: that
// file is lost. Without listing, the listing lines are left out (a report lists every record).
int32_t write_1200(std::span<const record1200> records,
                   std::span<const file_identity> inputs = {}, bool listing = true);

// write_1200 for records that come a few at a time: -1 only when a file cannot be written; a
// lost file (a name of spaces alone) sets lost, for the caller to fail on after the last record.
int32_t write_1200_more(std::span<const record1200> records, bool& lost,
                        std::span<const file_identity> inputs = {}, bool listing = true);

// parse_1200, then write_1200. Returns where the search ended (>= 0), or -1 when write_1200
// fails.
int32_t extract_1200(std::span<const uint8_t> image, std::span<const file_identity> inputs = {},
                     bool listing = true);
