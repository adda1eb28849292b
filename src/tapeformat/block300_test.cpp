#include "tapeformat/block300.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "srecord/srecord.hpp"
#include "tapeformat/test_tapes.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;
using namespace test_tapes;

const tape_name hello_b = name_of("HELLO .B");

std::vector<uint8_t> block(const tape_name& name, int32_t type, int32_t sequence,
                           int32_t number, int32_t address, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  build_block300(out, name, type, sequence, number, address, data,
                 static_cast<int32_t>(data.size()));
  return out;
}

// A binary file as composition lays it out: blocks of up to 256 bytes of type 1, sequence 1,
// numbered from 1, then the block without data with the last block's number and address.
void append_binary_file(std::vector<uint8_t>& tape, const tape_name& name, int32_t address,
                        const std::vector<uint8_t>& data) {
  int32_t number = 0;
  int32_t last_address = address;
  for (size_t offset = 0; offset < data.size(); offset += 256) {
    std::vector<uint8_t> part(data.begin() + static_cast<std::ptrdiff_t>(offset),
                              data.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(data.size(), offset + 256)));
    last_address = address + static_cast<int32_t>(offset);
    append(tape, block(name, 1, 1, ++number, last_address, part));
  }
  build_block300(tape, name, 1, 1, number, last_address, {}, 0);
}

// A text file as composition lays it out: per chunk a text block (block number 1, a running
// sequence byte) and a type-0 block of its first byte, then the end chunk the same way.
void append_text_file(std::vector<uint8_t>& tape, const tape_name& name,
                      const std::vector<std::vector<uint8_t>>& chunks) {
  int32_t sequence = 0;
  auto chunk_blocks = [&](const std::vector<uint8_t>& chunk) {
    ++sequence;
    append(tape, block(name, 0x10, sequence, 1, 0x0600, chunk));
    append(tape, block(name, 0, sequence, 1, 0x0600, {chunk[0]}));
  };
  for (const std::vector<uint8_t>& chunk : chunks) chunk_blocks(chunk);
  chunk_blocks({0xFF, 0xFF});
}

extracted extract(const std::vector<uint8_t>& image) {
  return extract_exact([](std::span<const uint8_t> exact) { return extract_300(exact); }, image);
}

struct build_case {
  const char* why;
  int32_t type;
  int32_t length;
  int32_t result;
  std::string after_leader;  // every byte from the sync byte on
};
const build_case build_cases[] = {
    {"one data byte", 1, 1, 83, "01 01 01 48 45 4C 4C 4F 20 2E 42 01 01 06 00 F2 41 BF"},
    {"no data: type 0, length 0, data sum 0", 1, 0, 82,
     "01 00 01 48 45 4C 4C 4F 20 2E 42 01 00 06 00 F4 00"},
    {"negative length is no data", 1, -5, 82,
     "01 00 01 48 45 4C 4C 4F 20 2E 42 01 00 06 00 F4 00"},
    {"length past the data: zeros", 1, 2, 84,
     "01 01 01 48 45 4C 4C 4F 20 2E 42 01 02 06 00 F1 41 00 BF"},
};

TEST(BuildBlock300, ExactBytes) {
  const std::vector<uint8_t> data{0x41};
  for (const build_case& c : build_cases) {
    std::vector<uint8_t> out{0x99};  // the block goes after what is there
    EXPECT_EQ(c.result, build_block300(out, hello_b, c.type, 1, 1, 0x0600, data, c.length))
        << c.why;
    ASSERT_EQ(static_cast<size_t>(1 + c.result), out.size()) << c.why;
    EXPECT_EQ(0x99, out[0]);
    EXPECT_EQ(std::vector<uint8_t>(65, 0xFF), std::vector<uint8_t>(out.begin() + 1, out.begin() + 66))
        << c.why;
    EXPECT_EQ(c.after_leader, hex(std::vector<uint8_t>(out.begin() + 66, out.end()))) << c.why;
  }
}

TEST(BuildBlock300, LengthAbove256TakesTheFirst256) {
  std::vector<uint8_t> data = counting(300);
  std::vector<uint8_t> out;
  EXPECT_EQ(338, build_block300(out, hello_b, 1, 0x39, 0x102, 0x12345, data, 300));
  ASSERT_EQ(338u, out.size());
  // Sequence and block number keep their low 8 bits, the address its low 16.
  EXPECT_EQ("01 01 39 48 45 4C 4C 4F 20 2E 42 02 00 23 45", hex({out.begin() + 65, out.begin() + 80}));
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 256),
            std::vector<uint8_t>(out.begin() + 81, out.begin() + 337));
  EXPECT_EQ(0x80, out[337]);  // 0 + 1 + ... + 255 = 0x7F80
}

// What parse_300 reports for each block of a tape, without writing anything: a binary file of
// two blocks and its empty end block, a block with a broken data byte, then one cut short.
TEST(Parse300, BlocksAsValues) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape;
  append_binary_file(tape, hello_b, 0x0600, counting(300));  // blocks of 338, 126 and 82 bytes
  std::vector<uint8_t> damaged = block(name_of("OTHER .S"), 0x10, 7, 1, 0x0600, {'A', '\r'});
  damaged[65 + 16] = 'B';  // the data sum no longer holds
  append(tape, damaged);
  append(tape, block(hello_b, 1, 1, 9, 0x2000, counting(40)));
  tape.resize(tape.size() - 10);
  const parsed300 found = parse_300(tape);
  struct expected_block {
    size_t at, end;
    uint8_t type, number;
    uint16_t address;
    uint32_t declared;
    size_t data_size;
    bool empty_end, cut, header_ok, data_ok;
  };
  const expected_block expected[] = {
      {65, 338, 1, 1, 0x0600, 256, 256, false, false, true, true},
      {338 + 65, 338 + 126, 1, 2, 0x0700, 44, 44, false, false, true, true},
      {464 + 65, 464 + 82, 0, 2, 0x0700, 256, 0, true, false, true, true},
      {546 + 65, 546 + 84, 0x10, 1, 0x0600, 2, 2, false, false, true, false},
      // 112 of its 122 bytes: 31 of the 40 data bytes, no data sum
      {630 + 65, 742, 1, 9, 0x2000, 40, 31, false, true, true, false},
  };
  ASSERT_EQ(std::size(expected), found.blocks.size());
  for (size_t i = 0; i < found.blocks.size(); ++i) {
    const block300& b = found.blocks[i];
    const expected_block& e = expected[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.at, b.at);
    EXPECT_EQ(e.end, b.end);
    EXPECT_EQ(e.type, b.type);
    EXPECT_EQ(e.number, b.number);
    EXPECT_EQ(e.address, b.address);
    EXPECT_EQ(e.declared, b.declared_length);
    EXPECT_EQ(e.data_size, b.data.size());
    EXPECT_EQ(e.empty_end, b.empty_end_block);
    EXPECT_EQ(e.cut, b.cut_short);
    EXPECT_EQ(e.header_ok, b.header_sum_holds());
    EXPECT_EQ(e.data_ok, b.data_sum_holds());
    if (!b.data.empty()) {
      EXPECT_EQ(&tape[b.at + 16], b.data.data());  // a view into the image
    }
  }
  EXPECT_EQ(hello_b, found.blocks[0].name);
  EXPECT_EQ(7, found.blocks[3].sequence);
  // 'A' made 'B': the computed sum is one less than the stored one.
  EXPECT_EQ(static_cast<uint8_t>(found.blocks[3].data_sum - 1), found.blocks[3].data_sum_computed);
  EXPECT_EQ(tape.size(), found.end);
  EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator("."),
                             std::filesystem::directory_iterator()));
}

TEST(Extract300, OneBinaryBlock) {
  scoped_temp_dir dir;
  std::vector<uint8_t> data = counting(256, 7);
  extracted r = extract(block(hello_b, 1, 1, 1, 0x0600, data));
  EXPECT_LE(0, r.result);
  EXPECT_EQ("HELLO .B.1\t0600 256\n", r.err);
  EXPECT_EQ(srecord_file({{0x0600, data}}), read_text("HELLO.B"));
}

TEST(Extract300, FileOverSeveralBlocks) {
  scoped_temp_dir dir;
  std::vector<uint8_t> data = counting(600, 3);
  std::vector<uint8_t> tape;
  append_binary_file(tape, hello_b, 0x1000, data);
  extracted r = extract(tape);
  EXPECT_LE(0, r.result);
  EXPECT_EQ("HELLO .B.1\t1000 256\nHELLO .B.2\t1100 256\nHELLO .B.3\t1200 88\n", r.err);
  EXPECT_EQ(srecord_file({{0x1000, {data.begin(), data.begin() + 256}},
                          {0x1100, {data.begin() + 256, data.begin() + 512}},
                          {0x1200, {data.begin() + 512, data.end()}}}),
            read_text("HELLO.B"));
}

// The block without data that ends a binary file must not hide the first block of the file
// after it, whichever kind that file is.
TEST(Extract300, EmptyEndBlockDoesNotHideTheNextFile) {
  scoped_temp_dir dir;
  const tape_name other = name_of("OTHER .B");
  std::vector<uint8_t> tape;
  append_binary_file(tape, hello_b, 0x0600, counting(300));
  append_binary_file(tape, other, 0x2000, counting(20, 0x80));
  extracted r = extract(tape);
  EXPECT_LE(0, r.result);
  EXPECT_EQ("HELLO .B.1\t0600 256\nHELLO .B.2\t0700 44\nOTHER .B.1\t2000 20\n", r.err);
  EXPECT_EQ(srecord_file({{0x2000, counting(20, 0x80)}}), read_text("OTHER.B"));

  std::vector<uint8_t> with_text;
  append_binary_file(with_text, hello_b, 0x0600, {0x41});
  append_text_file(with_text, name_of("NOTES .S"), {{'H', 'I', '\r'}});
  r = extract(with_text);
  EXPECT_LE(0, r.result);
  EXPECT_EQ("HELLO .B.1\t0600 1\nNOTES .S.1\t0600 3\n", r.err);
  EXPECT_EQ("HI\r\n", read_text("NOTES.S"));
}

// Everything else keeps the reading of length 0 as 256 bytes: a type-0 block that really
// carries 256 bytes, with a whole block inside its data, hides that block.
TEST(Extract300, LengthZeroIsOtherwise256Bytes) {
  const struct {
    const char* why;
    uint8_t first, second;  // the first two data bytes
  } cases[] = {
      {"data sum 0 not followed by a leader byte", 0x00, 0x00},
      {"leader byte after a nonzero byte", 0x01, 0xFF},
  };
  std::vector<uint8_t> inner = block(name_of("INNER .B"), 1, 1, 1, 0x0300, {0x00, 0x55});
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    std::vector<uint8_t> carried(256, 0x00);
    carried[0] = c.first;
    carried[1] = c.second;
    std::copy(inner.begin(), inner.end(), carried.begin() + 10);
    std::vector<uint8_t> tape = block(hello_b, 0, 1, 1, 0x0600, carried);
    append(tape, block(hello_b, 1, 1, 2, 0x0700, {0x41}));
    extracted r = extract(tape);
    EXPECT_EQ("HELLO .B.2\t0700 1\n", r.err) << c.why;
    EXPECT_FALSE(file_exists("INNER.B")) << c.why;
  }
}

struct damage_case {
  const char* why;
  size_t at;      // offset from the sync byte
  uint8_t value;  // stored there
  std::string err;
  bool written;
};
// A good block of 4 bytes (11 22 33 44, data sum 0x56, header sum 0xEF) at 0x0600; each row
// breaks one byte.
const damage_case damage_cases[] = {
    {"data byte", 16, 0x10,
     "DATA SUM ERROR AT HELLO .B.1 0600-0603 (H:56 A:57)\nHELLO .B.1\t0600 4\n", true},
    {"stored data sum 0x12 for 0x56", 20, 0x12,
     "DATA SUM ERROR AT HELLO .B.1 0600-0603 (H:12 A:56)\nHELLO .B.1\t0600 4\n", true},
    {"header sum", 15, 0x00,
     "HEADER SUM ERROR AT HELLO .B.1 0600-0603 (H:00 A:ef)\nHELLO .B.1\t0600 4\n", true},
    {"block number, header sum left", 11, 0x07,
     "HEADER SUM ERROR AT HELLO .B.7 0600-0603 (H:ef A:e9)\nHELLO .B.7\t0600 4\n", true},
    // Every report shows the name's control bytes, NUL included.
    {"control byte in the name", 4, 0x09,
     "HEADER SUM ERROR AT H^ILLO .B.1 0600-0603 (H:ef A:2b)\nNAME ERROR AT H^ILLO .B.1 0600-0603\n",
     false},
    {"NUL in the name", 5, 0x00,
     "HEADER SUM ERROR AT HE^@LO .B.1 0600-0603 (H:ef A:3b)\nNAME ERROR AT HE^@LO .B.1 0600-0603\n",
     false},
    {"block type 0 is passed over", 1, 0x00,
     "HEADER SUM ERROR AT HELLO .B.1 0600-0603 (H:ef A:f0)\n", false},
    {"block type 2 is passed over", 1, 0x02,
     "HEADER SUM ERROR AT HELLO .B.1 0600-0603 (H:ef A:ee)\n", false},
    // Any 0x01 is taken for a sync byte: here the block type, and the header read from there
    // (name "ELLO .B" and 0x01, 6 bytes at 0x00EF) runs past the end.
    {"sync byte lost", 0, 0xFF,
     "HEADER SUM ERROR AT ELLO .B^A.4 00ef-00f4 (H:11 A:01)\n"
     "BLOCK CUT SHORT AT ELLO .B^A.4 00ef-00f4\n", false},
};

TEST(Extract300, DamagedBlocks) {
  for (const damage_case& c : damage_cases) {
    scoped_temp_dir dir;
    std::vector<uint8_t> image = block(hello_b, 1, 1, 1, 0x0600, {0x11, 0x22, 0x33, 0x44});
    image[65 + c.at] = c.value;
    extracted r = extract(image);
    EXPECT_LE(0, r.result) << c.why;
    EXPECT_EQ(c.err, r.err) << c.why;
    EXPECT_EQ(c.written, file_exists("HELLO.B")) << c.why;
  }
}

// Rebuilding a broken block's sums separates the framing from the sum checks: a name with a
// control byte is reported and passed over even with good sums; NUL padding is no exception.
TEST(Extract300, ControlByteInNameIsReportedAndPassedOver) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = block({'H', 'I', 0x1F, ' ', ' ', ' ', '.', 'B'}, 1, 1, 1, 0x0600, {1});
  append(tape, block({'H', 'I', 0, 0, 0, 0, 0, 0}, 0x10, 3, 1, 0x0600, {'A', '\r'}));
  append(tape, block({'H', 'I', 0, 0, 0, 0, 0, 0}, 0, 3, 1, 0x0600, {'A'}));  // no file data
  extracted r = extract(tape);
  EXPECT_EQ("NAME ERROR AT HI^_   .B.1 0600-0600\nNAME ERROR AT HI^@^@^@^@^@^@.1 0600-0601\n",
            r.err);
  EXPECT_EQ(std::vector<std::string>{}, [] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path());
    return names;
  }());
}

// A tape must not drive the terminal: every line that prints a name shows its control bytes (C0,
// DEL and the C1 controls, raw or in UTF-8) as the name report does, and no other byte.
struct shown_name_case {
  const char* why;
  tape_name name;
  size_t at;      // offset from the sync byte of a one-byte block at 0x0600 ...
  uint8_t value;  // ... changed to this (at 0: nothing changed)
  size_t cut;     // bytes cut off the block's end
  std::string err;
};
const shown_name_case shown_name_cases[] = {
    {"ESC, CR and BEL in a header sum report", {0x1B, '[', '2', 'J', '\r', 0x07, '.', 'B'}, 15,
     0x00, 0,
     "HEADER SUM ERROR AT ^[[2J^M^G.B.1 0600-0600 (H:00 A:80)\n"
     "NAME ERROR AT ^[[2J^M^G.B.1 0600-0600\n"},
    {"a line end forges no line of a data sum report", {'\n', 'O', 'W', 'N', 'E', 'D', '.', 'B'},
     16, 0x00, 0,
     "DATA SUM ERROR AT ^JOWNED.B.1 0600-0600 (H:bf A:00)\nNAME ERROR AT ^JOWNED.B.1 0600-0600\n"},
    {"C1 control in a cut-short report", {'G', 'A', 'M', 0x9B, ' ', ' ', '.', 'B'}, 0, 0, 1,
     "BLOCK CUT SHORT AT GAM\\x9b  .B.1 0600-0600\n"},
    {"C1 control in UTF-8 in the listing", {'G', 0xC2, 0x9B, ' ', ' ', ' ', '.', 'B'}, 0, 0, 0,
     "G\\xc2\\x9b   .B.1\t0600 1\n"},
    {"DEL in the listing", {'G', 0x7F, ' ', ' ', ' ', ' ', '.', 'B'}, 0, 0, 0,
     "G^?    .B.1\t0600 1\n"},
    {"other high bytes as stored (Latin-1, UTF-8, C2 A0)",
     {'C', 0xC3, 0xA9, 0xE9, 0xC2, 0xA0, '.', 'B'},
     0, 0, 0, "C\xC3\xA9\xE9\xC2\xA0.B.1\t0600 1\n"},
};

TEST(Extract300, NamesPrintedWithTheirControlBytesShown) {
  for (const shown_name_case& c : shown_name_cases) {
    scoped_temp_dir dir;
    std::vector<uint8_t> image = block(c.name, 1, 1, 1, 0x0600, {0x41});
    if (c.at != 0) image[65 + c.at] = c.value;
    image.resize(image.size() - c.cut);
    extracted r = extract(image);
    EXPECT_LE(0, r.result) << c.why;
    EXPECT_EQ(c.err, r.err) << c.why;
  }
}

struct cut_case {
  const char* why;
  size_t keep;  // bytes of the image kept from the sync byte on
  std::string err;
};
// One block of 256 bytes at 0x0600, cut after keep bytes from its sync byte.
const cut_case cut_cases[] = {
    {"sync byte alone", 1, ""},
    {"header without its sum", 15, ""},
    {"header whole, no data", 16, "BLOCK CUT SHORT AT HELLO .B.1 0600-06ff\n"},
    {"data half there", 140, "BLOCK CUT SHORT AT HELLO .B.1 0600-06ff\n"},
    {"data whole, no data sum", 272, "BLOCK CUT SHORT AT HELLO .B.1 0600-06ff\n"},
    {"data sum there, nothing after", 273, "HELLO .B.1\t0600 256\n"},
};

TEST(Extract300, BlockCutShortIsNotWritten) {
  for (const cut_case& c : cut_cases) {
    scoped_temp_dir dir;
    std::vector<uint8_t> image = block(hello_b, 1, 1, 1, 0x0600, counting(256));
    image.resize(65 + c.keep);
    extracted r = extract(image);
    EXPECT_LE(0, r.result) << c.why;
    EXPECT_EQ(c.err, r.err) << c.why;
    EXPECT_EQ(c.err.starts_with("HELLO"), file_exists("HELLO.B")) << c.why;
  }
}

TEST(Extract300, CutShortEndsTheSearchAfterEarlierBlocks) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = block(hello_b, 1, 1, 1, 0x0600, {0x41});
  append(tape, block(hello_b, 1, 1, 2, 0x0601, counting(100)));
  tape.resize(tape.size() - 50);
  extracted r = extract(tape);
  EXPECT_EQ("HELLO .B.1\t0600 1\nBLOCK CUT SHORT AT HELLO .B.2 0601-0664\n", r.err);
  EXPECT_EQ(srecord_file({{0x0600, {0x41}}}), read_text("HELLO.B"));
}

TEST(Extract300, EmptyEndBlockAtTheEndOfTheImage) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape;
  append_binary_file(tape, hello_b, 0x0600, {0x41});
  extracted r = extract(tape);
  EXPECT_LE(0, r.result);
  EXPECT_EQ("HELLO .B.1\t0600 1\n", r.err);
}

TEST(Extract300, SameNameExtendsOtherNameReplaces) {
  scoped_temp_dir dir;
  const tape_name other = name_of("OTHER .B");
  // Blocks of one name go into one file, also across a type-0 block of another name.
  std::vector<uint8_t> tape = block(hello_b, 1, 1, 1, 0x0600, {0x01});
  append(tape, block(other, 0, 1, 1, 0x0600, {0x09}));
  append(tape, block(hello_b, 1, 1, 2, 0x0700, {0x02}));
  extracted r = extract(tape);
  EXPECT_EQ(srecord_file({{0x0600, {0x01}}, {0x0700, {0x02}}}), read_text("HELLO.B"));

  append(tape, block(other, 1, 1, 1, 0x0800, {0x03}));
  append(tape, block(hello_b, 1, 1, 1, 0x0900, {0x04}));  // after another name: replaces
  r = extract(tape);
  EXPECT_EQ("HELLO .B.1\t0600 1\nHELLO .B.2\t0700 1\nOTHER .B.1\t0800 1\nHELLO .B.1\t0900 1\n",
            r.err);
  EXPECT_EQ(srecord_file({{0x0900, {0x04}}}), read_text("HELLO.B"));
}

// A file saved twice in a row under one name (the second time shorter) comes back as its last
// save: the block that ends a save (a program's type-0 block, a text's end chunk) makes the next
// block of that name start the file afresh. A damaged end block ends nothing, so that a type
// byte turned from 1 into 0 cannot cut a program in two.
TEST(Extract300, SecondSaveOfTheSameNameReplacesTheFirst) {
  scoped_temp_dir expected_files;  // where srecord_file makes the expected files
  const tape_name prog = name_of("PROG  .B");
  const std::vector<uint8_t> work_area(16, 0x50);
  auto basic = [&](std::vector<uint8_t>& tape, uint8_t fill) {
    append(tape, block(prog, 1, 0x39, 1, 0x0400, std::vector<uint8_t>(3, fill)));
    append(tape, block(prog, 1, 0x39, 1, 0x0070, work_area));
    append(tape, block(prog, 0, 0x39, 1, 0x0070, {0x50}));
  };
  const struct {
    const char* why;
    std::function<std::vector<uint8_t>()> tape;
    const char* file;
    std::string expected;
  } cases[] = {
      {"binary program",
       [] {
         std::vector<uint8_t> tape;
         append_binary_file(tape, hello_b, 0x0600, counting(300));
         append_binary_file(tape, hello_b, 0x0600, counting(20, 0x80));
         return tape;
       },
       "HELLO.B", srecord_file({{0x0600, counting(20, 0x80)}})},
      {"BASIC program",
       [&] {
         std::vector<uint8_t> tape;
         basic(tape, 0x11);
         basic(tape, 0x22);
         return tape;
       },
       "PROG.B", srecord_file({{0x0400, {0x22, 0x22, 0x22}}, {0x0070, work_area}})},
      {"text",
       [] {
         std::vector<uint8_t> tape;
         append_text_file(tape, name_of("NOTES .S"), {{'O', 'N', 'E', '\r'}, {'T', 'W', 'O', '\r'}});
         append_text_file(tape, name_of("NOTES .S"), {{'N', 'E', 'W', '\r'}});
         return tape;
       },
       "NOTES.S", "NEW\r\n"},
      {"end block with a broken header sum",
       [] {
         std::vector<uint8_t> tape;
         append_binary_file(tape, hello_b, 0x0600, {0x41});
         tape[tape.size() - 2] ^= 0x01;  // the header sum of the end block
         append_binary_file(tape, hello_b, 0x0700, {0x42});
         return tape;
       },
       "HELLO.B", srecord_file({{0x0600, {0x41}}, {0x0700, {0x42}}})},
  };
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    const std::string expected = c.expected;
    extracted r = extract(c.tape());
    EXPECT_LE(0, r.result) << c.why;
    EXPECT_EQ(expected, read_text(c.file)) << c.why;
  }
}

TEST(Extract300, TextBlocks) {
  scoped_temp_dir dir;
  const tape_name notes = name_of("NOTES .S");
  std::vector<uint8_t> tape;
  append_text_file(tape, notes, {{'A', 'B', '\r', 'C', '\r'}, {'D', '\r'}});
  // A one-byte text block is neither written nor listed.
  append(tape, block(notes, 0x10, 9, 1, 0x0600, {'X'}));
  extracted r = extract(tape);
  EXPECT_LE(0, r.result);
  EXPECT_EQ("NOTES .S.1\t0600 5\nNOTES .S.2\t0600 2\n", r.err);
  EXPECT_EQ("AB\r\nC\r\nD\r\n", read_text("NOTES.S"));
}

// A tape as its blocks, so that a row can drop the ones a dropout took.
using block_list = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> without(const block_list& blocks, std::initializer_list<size_t> dropped) {
  std::vector<uint8_t> tape;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (std::find(dropped.begin(), dropped.end(), i) == dropped.end()) append(tape, blocks[i]);
  return tape;
}

// A program of n blocks of 256 bytes from 0x0600, numbered from first, and its closing block.
block_list program_blocks(const tape_name& name, int32_t n, int32_t sequence = 1,
                          int32_t first = 1) {
  block_list blocks;
  for (int32_t i = 0; i < n; ++i)
    blocks.push_back(block(name, 1, sequence, (first + i) & 0xFF, 0x0600 + 256 * i, counting(256)));
  blocks.push_back(block(name, 1, sequence, (first + n - 1) & 0xFF, 0x0600 + 256 * (n - 1), {}));
  return blocks;
}

// A text of n chunks of 4 bytes, each followed by its type-0 block, then the end chunk.
block_list text_blocks(const tape_name& name, int32_t n) {
  block_list blocks;
  for (int32_t i = 1; i <= n + 1; ++i) {
    const std::vector<uint8_t> chunk =
        i <= n ? std::vector<uint8_t>{'L', 'I', static_cast<uint8_t>('0' + i), '\r'}
               : std::vector<uint8_t>{0xFF, 0xFF};
    blocks.push_back(block(name, 0x10, i, 1, 0x0600, chunk));
    blocks.push_back(block(name, 0, i, 1, 0x0600, {chunk[0]}));
  }
  return blocks;
}

const tape_name notes_s = name_of("NOTES .S");

struct missing_case {
  const char* why;
  std::function<std::vector<uint8_t>()> tape;
  std::string err;
};
const missing_case missing_cases[] = {
    {"one block of a program", [] { return without(program_blocks(hello_b, 3), {1}); },
     "HELLO .B.1\t0600 256\nBLOCK MISSING AT HELLO .B.2 0700-07ff\nHELLO .B.3\t0800 256\n"},
    {"two blocks in a row", [] { return without(program_blocks(hello_b, 4), {1, 2}); },
     "HELLO .B.1\t0600 256\nBLOCKS MISSING AT HELLO .B.2-3 0700-08ff\nHELLO .B.4\t0900 256\n"},
    {"block numbers wrap at 256", [] { return without(program_blocks(hello_b, 3, 1, 254), {1}); },
     "HELLO .B.254\t0600 256\nBLOCK MISSING AT HELLO .B.255 0700-07ff\nHELLO .B.0\t0800 256\n"},
    {"no gap across the wrap", [] { return without(program_blocks(hello_b, 2, 1, 255), {}); },
     "HELLO .B.255\t0600 256\nHELLO .B.0\t0700 256\n"},
    {"before a block cut short",
     [] {
       std::vector<uint8_t> tape = without(program_blocks(hello_b, 3), {1, 3});
       tape.resize(tape.size() - 10);
       return tape;
     },
     "HELLO .B.1\t0600 256\nBLOCK MISSING AT HELLO .B.2 0700-07ff\n"
     "BLOCK CUT SHORT AT HELLO .B.3 0800-08ff\n"},
    // A header that fails its sum may be the block that seems missing: nothing is said.
    {"a block with a wrong header sum between",
     [] {
       block_list blocks = program_blocks(hello_b, 3);
       blocks[1][65 + 11] = 0x22;  // block number 2 read as 0x22
       return without(blocks, {});
     },
     "HELLO .B.1\t0600 256\nHEADER SUM ERROR AT HELLO .B.34 0700-07ff (H:f1 A:d1)\n"
     "HELLO .B.34\t0700 256\nHELLO .B.3\t0800 256\n"},
    // The second save's first block is lost: the save starts anew after the closing block.
    {"a second save of the name",
     [] {
       block_list blocks = program_blocks(hello_b, 2);
       for (const auto& b : program_blocks(hello_b, 2)) blocks.push_back(b);
       return without(blocks, {3});
     },
     "HELLO .B.1\t0600 256\nHELLO .B.2\t0700 256\nHELLO .B.2\t0700 256\n"},
    {"another file between", [] {
       block_list blocks = program_blocks(hello_b, 1);
       blocks.pop_back();
       blocks.push_back(block(name_of("OTHER .B"), 1, 1, 1, 0x2000, {0x41}));
       blocks.push_back(block(hello_b, 1, 1, 3, 0x0800, {0x42}));
       return without(blocks, {});
     },
     "HELLO .B.1\t0600 256\nOTHER .B.1\t2000 1\nHELLO .B.3\t0800 1\n"},
    // A BASIC program numbers its blocks on over both ranges, and its work area 1 again.
    {"a BASIC program's blocks",
     [] {
       const tape_name prog = name_of("PROG  .B");
       block_list blocks = {block(prog, 1, 0x39, 1, 0x0400, counting(256)),
                            block(prog, 1, 0x39, 2, 0x0500, counting(256)),
                            block(prog, 1, 0x39, 3, 0x0600, counting(16)),
                            block(prog, 1, 0x39, 1, 0x0070, counting(16)),
                            block(prog, 0, 0x39, 1, 0x0070, {0})};
       return without(blocks, {1});
     },
     "PROG  .B.1\t0400 256\nBLOCK MISSING AT PROG  .B.2 0500-05ff\nPROG  .B.3\t0600 16\n"
     "PROG  .B.1\t0070 16\n"},
    {"a text's chunk", [] { return without(text_blocks(notes_s, 3), {2, 3}); },
     "NOTES .S.1\t0600 4\nBLOCK MISSING AT NOTES .S.2 after 4 bytes of text\nNOTES .S.3\t0600 4\n"},
    // The end chunk carries the next number: a lost last chunk shows.
    {"a text's last chunk", [] { return without(text_blocks(notes_s, 2), {2}); },
     "NOTES .S.1\t0600 4\nBLOCK MISSING AT NOTES .S.2 after 4 bytes of text\n"},
    {"a whole text, nothing missing", [] { return without(text_blocks(notes_s, 2), {}); },
     "NOTES .S.1\t0600 4\nNOTES .S.2\t0600 4\n"},
};

TEST(Extract300, BlocksMissingFromAFileAreReported) {
  for (const missing_case& c : missing_cases) {
    scoped_temp_dir dir;
    extracted r = extract(c.tape());
    EXPECT_LE(0, r.result) << c.why;
    EXPECT_EQ(c.err, r.err) << c.why;
  }
}

TEST(Extract300, BasicProgramIntoOneFile) {
  scoped_temp_dir dir;
  const tape_name prog = name_of("PROG  .B");
  std::vector<uint8_t> work_area = {0x50, 0x0B, 0x04, 0x00, 0x05, 0x00, 0x04, 0xFF,
                                    0x05, 0x0F, 0xAF, 0xFF, 0x05, 0x0F, 0x04, 0x55};
  std::vector<uint8_t> extra = counting(256, 0x10);
  std::vector<uint8_t> main = counting(16, 0xA0);
  std::vector<uint8_t> tape = block(prog, 1, 0x39, 1, 0x0400, extra);
  append(tape, block(prog, 1, 0x39, 2, 0x0500, main));
  append(tape, block(prog, 1, 0x39, 1, 0x0070, work_area));
  append(tape, block(prog, 0, 0x39, 1, 0x0070, {0x50}));
  extracted r = extract(tape);
  EXPECT_EQ("PROG  .B.1\t0400 256\nPROG  .B.2\t0500 16\nPROG  .B.1\t0070 16\n", r.err);
  EXPECT_EQ(srecord_file({{0x0400, extra}, {0x0500, main}, {0x0070, work_area}}),
            read_text("PROG.B"));
}

TEST(Extract300, UnwritableBinaryFileStopsTheSearch) {
  const struct {
    const char* why;
    tape_name name;
    std::string err;
  } cases[] = {
      {"a directory of that name", hello_b, "Cannot write HELLO.B\n"},
  };
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    ASSERT_EQ(0, ::mkdir("HELLO.B", 0775));
    std::vector<uint8_t> tape = block(c.name, 1, 1, 1, 0x0600, {0x41});
    append(tape, block(name_of("LATER .B"), 1, 1, 1, 0x0600, {0x41}));
    extracted r = extract(tape);
    EXPECT_EQ(-1, r.result) << c.why;
    EXPECT_EQ(c.err, r.err) << c.why;
    EXPECT_FALSE(file_exists("LATER.B")) << c.why;
  }
}

// A name of spaces alone names no file: such a block is reported, and the file in progress goes
// on after it; the lost file makes the result a failure once the rest is written.
TEST(Extract300, NameOfSpacesIsReportedAndPassedOver) {
  scoped_temp_dir dir;
  const tape_name spaces = name_of("        ");
  std::vector<uint8_t> tape = block(hello_b, 1, 1, 1, 0x0600, {0x41});
  append(tape, block(spaces, 1, 1, 5, 0x0700, {0x42, 0x43}));
  append(tape, block(spaces, 0x10, 1, 1, 0x0600, {'A', '\r'}));
  append(tape, block(spaces, 0x10, 2, 1, 0x0600, {0xFF, 0xFF}));  // the end chunk: not reported
  append(tape, block(hello_b, 1, 1, 2, 0x0601, {0x44}));
  extracted r = extract(tape);
  EXPECT_EQ(-1, r.result);
  EXPECT_EQ("HELLO .B.1\t0600 1\nNAME ERROR AT         .5 0700-0701\n"
            "NAME ERROR AT         .1 0600-0601\nHELLO .B.2\t0601 1\n",
            r.err);
  EXPECT_EQ(srecord_file({{0x0600, {0x41}}, {0x0601, {0x44}}}), read_text("HELLO.B"));
}

TEST(Extract300, SlashInNameStaysInTheDirectory) {
  scoped_temp_dir dir;
  extracted r = extract(block(name_of("../X/ .B"), 1, 1, 1, 0x0600, {0x41}));
  EXPECT_EQ("../X/ .B.1\t0600 1\n", r.err);
  EXPECT_TRUE(file_exists("_._X_.B"));
}

// A leading '.' of the file name becomes '_': no dot files, and no "." or "..".
TEST(Extract300, NoDotFiles) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = block(name_of(".PROFI.S"), 0x10, 1, 1, 0x0600, {'A', '\r'});
  append(tape, block(name_of("      . "), 1, 1, 1, 0x0600, {0x41}));
  append(tape, block(name_of(" .    . "), 1, 1, 1, 0x0600, {0x42}));
  extracted r = extract(tape);
  EXPECT_LE(0, r.result);
  EXPECT_EQ(".PROFI.S.1\t0600 2\n      . .1\t0600 1\n .    . .1\t0600 1\n", r.err);
  EXPECT_EQ("A\r\n", read_text("_PROFI.S"));
  EXPECT_EQ(srecord_file({{0x0600, {0x41}}}), read_text("_"));
  EXPECT_EQ(srecord_file({{0x0600, {0x42}}}), read_text("_."));
}

TEST(Extract300, ImageWithoutSyncByte) {
  scoped_temp_dir dir;
  std::vector<uint8_t> image(1000, 0xFF);
  image[500] = 0x00;
  image[501] = 0x55;
  EXPECT_EQ(extracted{}.err, extract(image).err);
  EXPECT_LE(0, extract(image).result);
  EXPECT_LE(0, extract({}).result);
}

// Random bytes, and good tapes cut anywhere or with bytes changed, never read outside the image
// (each image is an exact-size allocation, so the sanitizers catch a read past its end).
TEST(Extract300, RandomAndTruncatedImages) {
  scoped_temp_dir dir;
  std::vector<uint8_t> good;
  append_binary_file(good, hello_b, 0x0600, counting(700));
  append_text_file(good, name_of("NOTES .S"), {{'A', '\r'}});
  // The noise holds many sync and leader bytes.
  const auto images = damaged_images(good, 300, [](std::mt19937& random) {
    return static_cast<uint8_t>(random() % 4 == 0 ? random() % 2 : random());
  });
  for (size_t round = 0; round < images.size(); ++round) {
    extracted r = extract(images[round]);
    EXPECT_GE(r.result, -1) << "round " << round;
  }
}

}  // namespace
