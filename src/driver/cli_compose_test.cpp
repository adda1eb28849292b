// The whole program's file-to-tape conversion: text files and S-record files composed into one
// tape image and its WAV, and the rates that compose nothing. See test_cli.hpp for how these
// tests run.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.hpp"
#include "driver/test_cli.hpp"
#include "tapeformat/compose.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;
using namespace test_cli;

TEST(Cli, TextFilesShareOneTapeUnderTheirOwnNames) {
  scoped_temp_dir dir;
  const std::vector<uint8_t> a = bytes_of("AB\nC\n"), b = bytes_of("LAST LINE\n");
  write_file("a.txt", a);
  write_file("b.txt", b);
  run_result r = run_cli({"a.txt", "b.txt"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);

  const tape_name name_a = make_tape_name("a.txt", 'S'), name_b = make_tape_name("b.txt", 'S');
  EXPECT_EQ("A     .S", tape_name_string(name_a));
  EXPECT_EQ("B     .S", tape_name_string(name_b));
  std::vector<uint8_t> blocks;
  ASSERT_GT(compose_text(blocks, 300, name_a, a), 0);
  ASSERT_GT(compose_text(blocks, 300, name_b, b), 0);
  const std::vector<uint8_t> tape = read_file("a.txt.bin");
  EXPECT_EQ(blocks, tape);
  ASSERT_GT(tape.size(), 76u);
  EXPECT_EQ("A     .S", std::string(tape.begin() + 68, tape.begin() + 76));

  ASSERT_GE(text_to_wav("expected.wav", 300, name_a, a), 0);
  ASSERT_GE(text_to_wav("expected.wav", 300, name_b, b), 0);
  EXPECT_EQ(read_file("expected.wav"), read_file("a.txt.wav"));
  EXPECT_FALSE(file_exists("b.txt.bin"));
}

TEST(Cli, NothingToSendIsReported) {
  struct nothing_case {
    const char* why;
    std::vector<uint8_t> content;
  };
  const nothing_case cases[] = {
      {"empty file", {}},
      {"text ends at once at 0x1A", {0x1A, 'A', 'B', '\n'}},
  };
  for (const nothing_case& c : cases) {
    scoped_temp_dir dir;
    write_file("x.txt", c.content);
    run_result r = run_cli({"x.txt"});
    EXPECT_EQ(1, r.status) << c.why;
    EXPECT_EQ("Cannot read x.txt\n", r.err) << c.why;
  }
  scoped_temp_dir dir;
  std::filesystem::create_directory("folder");
  run_result r = run_cli({"folder"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot read folder\n", r.err);
}

// An S-record input is a BASIC program when its lowest address is 0x70 (its work area), else a
// binary program; the audio carries the memory image as a binary program either way.
struct srec_case {
  int32_t baud;
  uint16_t lowest;
  bool basic;
  char type;
};
const srec_case srec_cases[] = {
    {300, 0x0600, false, 'B'},
    {300, 0x0070, true, 'B'},
    {1200, 0x0070, true, 'S'},   // a BASIC program's type at 1200 baud
    {1200, 0x0071, false, 'B'},  // one above the work area is a binary program
};

void PrintTo(const srec_case& c, std::ostream* os) {
  *os << c.baud << " baud, lowest " << c.lowest;
}

// One TEST per row: the expected audio is modulated in this process, whose phase must start
// at 0 as the program's does.
class CliSRecord : public testing::TestWithParam<srec_case> {};

TEST_P(CliSRecord, ComposedByItsLowestAddress) {
  const srec_case& c = GetParam();
  // A work area whose words name two short ranges inside the image: 0x80..0x87 and 0x88..0x8F.
  std::vector<uint8_t> image = counting(0x30, 0x11);
  const uint8_t work_area[] = {0, 0, 0x00, 0x80, 0x00, 0x88, 0x00, 0x87, 0x00, 0x8E};
  std::copy(std::begin(work_area), std::end(work_area), image.begin());
  scoped_temp_dir dir;
  write_text("prog.s19", srec_text({{c.lowest, image}}));
  run_result r = run_cli({c.baud == 300 ? "-300" : "-1200", "prog.s19"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);

  const tape_name name = make_tape_name("prog.s19", c.type);
  std::vector<uint8_t> blocks;
  if (c.basic) {
    ASSERT_GT(compose_basic(blocks, c.baud, name, c.lowest, image), 0);
  } else {
    ASSERT_GT(compose_binary(blocks, c.baud, name, c.lowest, image), 0);
  }
  EXPECT_EQ(blocks, read_file("prog.s19.bin"));
  ASSERT_GE(image_to_wav("expected.wav", c.baud, name, c.lowest, image), 0);
  EXPECT_EQ(read_file("expected.wav"), read_file("prog.s19.wav"));
}

INSTANTIATE_TEST_SUITE_P(Cli, CliSRecord, testing::ValuesIn(srec_cases),
                         [](const testing::TestParamInfo<srec_case>& info) {
                           return std::to_string(info.param.baud) + "_lowest_" +
                                  std::to_string(info.param.lowest);
                         });

TEST(Cli, EachInputsImageStartsCleared) {
  scoped_temp_dir dir;
  const std::vector<uint8_t> full(32, 0xAA);
  const std::vector<uint8_t> head(8, 0x11), tail(8, 0x22);
  // The second image's bytes 0x1008..0x1017 come from no record: they must be 0, not the 0xAA
  // the first input left in the buffer. The same run with the zeros spelt out is the reference.
  std::vector<uint8_t> gap_image(32, 0);
  std::copy(head.begin(), head.end(), gap_image.begin());
  std::copy(tail.begin(), tail.end(), gap_image.begin() + 24);
  std::filesystem::create_directories("reference/z");
  write_text("reference/full.s19", srec_text({{0x1000, full}}));
  write_text("reference/z/gap.s19", srec_text({{0x1000, gap_image}}));
  std::filesystem::current_path("reference");
  ASSERT_EQ(0, run_cli({"full.s19", "z/gap.s19"}).status);
  std::filesystem::current_path("..");

  write_text("full.s19", srec_text({{0x1000, full}}));
  write_text("gap.s19", srec_text({{0x1000, head}, {0x1018, tail}}));
  run_result r = run_cli({"full.s19", "gap.s19"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::vector<uint8_t> tape = read_file("full.s19.bin");
  EXPECT_EQ(read_file("reference/full.s19.bin"), tape);
  EXPECT_EQ(read_file("reference/full.s19.wav"), read_file("full.s19.wav"));
  // The gap's bytes in the second input's first block (after the first input's two blocks).
  const size_t gap_at = (82 + 32) + 82 + 81 + 8;
  ASSERT_GE(tape.size(), gap_at + 16);
  EXPECT_EQ(std::vector<uint8_t>(16, 0),
            std::vector<uint8_t>(tape.begin() + gap_at, tape.begin() + gap_at + 16));
}

// Rates the composition does not offer: nothing is appended to the tape image, and the WAV step
// fails at the same rate and names the WAV.
struct unsupported_case {
  const char* rate;
  const char* input;
  std::string content;
  std::string err;
};
const unsupported_case unsupported_cases[] = {
    {"-600", "x.s19", srec_text({{0x0600, {1, 2, 3}}}), "Cannot write x.s19.wav\n"},
    {"-600", "x.txt", "TEXT\n", "Cannot write x.txt.wav\n"},
    // Both the composition and the WAV step say so for text at 1200 baud.
    {"-1200", "x.txt", "TEXT\n",
     "Sorry. Not implemented.\nSorry. Not implemented.\nCannot write x.txt.wav\n"},
};

TEST(Cli, UnsupportedRateEndsWithTheWavName) {
  for (const unsupported_case& c : unsupported_cases) {
    scoped_temp_dir dir;
    write_text(c.input, c.content);
    write_text("more.txt", "NEVER READ\n");
    run_result r = run_cli({c.rate, c.input, "more.txt"});
    EXPECT_EQ(1, r.status) << c.rate << " " << c.input;
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ((std::vector<std::string>{"more.txt", c.input}), files_here());
  }
}

}  // namespace
