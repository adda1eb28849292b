// The 300-baud block format: building one block, finding the blocks of a tape image, and writing
// the files they hold.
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
//
// Extraction is two steps: parse_300 reads the blocks into values and touches nothing, and
// write_300 writes the files they hold and prints the listing and the reports. A caller that
// only wants to know what is on a tape (a report, a picture, a choice between several readings
// of one tape) parses; extract_300 does both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/file_identity.hpp"
#include "tapeformat/tape_name.hpp"

inline constexpr int32_t block300_overhead = 82;
inline constexpr int32_t block300_max_size = block300_overhead + 256;

inline constexpr uint8_t block300_type_binary = 0x01;
inline constexpr uint8_t block300_type_text = 0x10;

// Appends one block of d data bytes, d = 0 when length <= 0, 256 when length > 256, else length,
// taken from the start of data (bytes past the end of data are taken as 0). Returns 82 + d.
int32_t build_block300(std::vector<uint8_t>& out, const tape_name& name, int32_t block_type,
                       int32_t sequence, int32_t block_number, int32_t address,
                       std::span<const uint8_t> data, int32_t length);

// One block as parse_300 found it. Its data is a view into the parsed image, valid as long as
// that image is.
struct block300 {
  size_t at = 0;   // offset of the sync byte in the image
  size_t end = 0;  // one past the last byte of the block (its data sum); the image's size when
                   // the block is cut short
  uint8_t type = 0;
  uint8_t sequence = 0;
  tape_name name{};
  uint8_t number = 0;
  uint8_t length_byte = 0;
  uint16_t address = 0;
  // The data length the header declares: the length byte, or 256 for 0. Reports name the range
  // address .. address + declared_length - 1, also for the empty end block.
  uint32_t declared_length = 0;
  // A type-0 block with length byte 0, an empty data sum and a leader (or the image's end) after
  // it: the block without data that ends a binary file, read as holding no data.
  bool empty_end_block = false;
  // The header is whole, but the data or the data sum lies past the image's end.
  bool cut_short = false;
  uint8_t header_sum = 0;           // as stored
  uint8_t header_sum_computed = 0;  // over the 14 header bytes
  uint8_t data_sum = 0;             // as stored; 0 when cut short
  uint8_t data_sum_computed = 0;    // over data; 0 when cut short
  // The data bytes: declared_length of them, none for the empty end block, and only those the
  // image holds when cut short.
  std::span<const uint8_t> data;

  bool header_sum_holds() const { return header_sum == header_sum_computed; }
  bool data_sum_holds() const { return !cut_short && data_sum == data_sum_computed; }
  bool is_file_block() const {
    return type == block300_type_binary || type == block300_type_text;
  }
};

// What parse_300 finds in a tape image.
struct parsed300 {
  std::vector<block300> blocks;  // in image order; a cut-short block can only be the last
  // Where the search ended: the image's size, or one past it when the last block's data sum
  // is the image's last byte.
  size_t end = 0;
};

// Finds the blocks of a tape image decoded at 300 baud: every 0x01 byte outside a block is taken
// for a sync byte. The search ends at the first block cut short by the image's end, and at a
// sync byte without a whole header after it (not a block: nothing of it is returned). Reads
// nothing outside the image, writes nothing, prints nothing.
parsed300 parse_300(std::span<const uint8_t> image);

// Blocks lost from a saved file: where the numbers of one save's blocks skip (a dropout took a
// whole block, its sync byte or its header), the blocks between. Binary blocks (and a BASIC
// program's) count by their block number, text blocks by their sequence byte; both wrap at 256.
struct missing300 {
  size_t before = 0;  // index of the block after the gap in the blocks searched
  size_t after = 0;   // ... and of the one before it
  tape_name name{};
  uint8_t first = 0;  // the first and the last number missing
  uint8_t last = 0;
  bool text = false;
  // Binary: the addresses the neighbours imply, the previous block's end .. the next one's
  // address - 1. Text: from = the bytes of the text before the gap (as the listing counts them).
  uint32_t from = 0;
  uint32_t to = 0;
};

// Finds the gaps between the blocks of each save, as write_300 tells saves apart. Only blocks
// whose header sum holds are compared, and a block whose header sum fails between two ends the
// comparison (it may be the one that seems missing); a number that starts again at 1 is a new
// save, and a gap whose addresses do not rise (a BASIC program's second range below its first)
// is not taken for one. Prints nothing.
std::vector<missing300> find_missing_300(std::span<const block300> blocks);

// The missing blocks as messages and reports name them: "GAME  .B.7" or "GAME  .B.7-8".
std::string missing300_blocks(const missing300& m);
// Where they lay: "0c00-0cff", or for a text "after 490 bytes of text".
std::string missing300_place(const missing300& m);

// Writes the files the blocks hold into the current directory (binary blocks as S-record files,
// text blocks as text files), printing on standard error, block by block, the report of the
// blocks missing before it ("BLOCK MISSING AT GAME  .B.7 0c00-0cff", "BLOCKS MISSING AT
// GAME  .B.7-8 0c00-0dff", "BLOCK MISSING AT NOTES .S.3 after 490 bytes of text"; see
// find_missing_300), the header sum report, the cut-short report or the data sum report, and the
// listing line of each written block. A
// block whose name holds a byte below 0x20, or is spaces alone, is not written; it is reported
// with "NAME ERROR AT %s.%d %04x-%04x\n" (control bytes in caret notation) when it would have
// gone into a file.
// Returns >= 0, or -1 after "Cannot write %s\n" when a file cannot be written, or would be one
// of inputs (the files of the run, by device and inode): the blocks after it are neither written
// nor reported. Also -1, after all the other blocks, when a file's name is spaces alone: that
// file is lost. Without listing, the listing lines are left out (a report lists every block).
int32_t write_300(std::span<const block300> blocks, std::span<const file_identity> inputs = {},
                  bool listing = true);

// What write_300 carries from block to block: the save being written, its name and whether it is
// a program (binary blocks), none before the first file block and after the block that ends a
// save; and whether a file was lost (a name of spaces alone).
struct write300_state {
  std::optional<tape_name> save;
  bool save_is_program = false;
  bool lost = false;
};

// write_300 for a tape whose blocks come a few at a time: blocks are all found so far, and those
// from `from` on follow the ones written before with the same state (the earlier ones are there
// so that a block missing before the first new one is told). -1 only when a file cannot be
// written; a lost file is left in state.lost for the caller to fail on once the last block is
// written.
int32_t write_300_more(std::span<const block300> blocks, size_t from, write300_state& state,
                       std::span<const file_identity> inputs = {}, bool listing = true);

// parse_300, then write_300. Returns where the search ended (>= 0), or -1 when write_300 fails.
int32_t extract_300(std::span<const uint8_t> image, std::span<const file_identity> inputs = {},
                    bool listing = true);
