// The 300-baud block format: building one block, and extracting the files a tape image holds.
//
//   offset  size  field (offsets from the first leader byte)
//        0    65  leader, 0xFF
//       65     1  sync byte 0x01
//       66     1  block type: 1 binary, 0x10 text, 0 other (0 whenever there is no data)
//       67     1  sequence byte
//       68     8  tape name
//       76     1  block number
//       77     1  data length n (0 stands for 256, and for a block without data)
//       78     2  address, big-endian
//       80     1  header sum: negated 8-bit sum of the 14 bytes at 66..79
//       81     n  data
//     81+n     1  data sum: negated 8-bit sum of the data
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tapeformat/tape_name.hpp"

inline constexpr int32_t block300_overhead = 82;
inline constexpr int32_t block300_max_size = block300_overhead + 256;

// Appends one block of d data bytes, d = 0 when length <= 0, 256 when length > 256, else length,
// taken from the start of data (bytes past the end of data are taken as 0). Returns 82 + d.
int32_t build_block300(std::vector<uint8_t>& out, const tape_name& name, int32_t block_type,
                       int32_t sequence, int32_t block_number, int32_t address,
                       std::span<const uint8_t> data, int32_t length);

// Finds the blocks of a tape image decoded at 300 baud and writes their files into the current
// directory: binary blocks as S-record files, text blocks as text files. Prints a listing line
// per written block and the sum reports on standard error. Returns >= 0 (where the search
// ended), or -1 after "Cannot write %s\n" when a binary file cannot be written.
int32_t extract_300(std::span<const uint8_t> image);
