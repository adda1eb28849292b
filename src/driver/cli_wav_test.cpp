// The whole program's WAV conversion: recordings fsktape made give their tape image and tape
// files back, through either decoder, one by one into one tape image, with -display and -600.
// See test_cli.hpp for how these tests run.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/test_cli.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;
using namespace test_cli;

// A recording fsktape made of a binary program gives the program back, through either decoder.
void expect_program_read_back(const std::vector<std::string>& options) {
  scoped_temp_dir dir;
  record_program("p", program_p, options.front(), "rec.wav");
  std::vector<std::string> args = options;
  args.push_back("rec.wav");
  run_result r = run_cli(args);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(file_exists("rec.wav.bin"));
  int32_t lowest = -1;
  EXPECT_EQ(program_p, load_srec("P.B", lowest));
  EXPECT_EQ(0x0600, lowest);
}

TEST(Cli, RecordingGivesItsTapeImageAndTapeFiles) {
  for (const char* rate : {"-300", "-1200"}) {
    SCOPED_TRACE(rate);
    expect_program_read_back({rate});
  }
}

TEST(Cli, MatchedDecoderReadsRecordingsToo) {
  for (const char* rate : {"-300", "-1200"}) {
    SCOPED_TRACE(rate);
    expect_program_read_back({rate, "-matched"});
  }
}

TEST(Cli, WavIsRecognisedByContentBeforeName) {
  scoped_temp_dir dir;
  record_program("p", program_p, "-300", "rec.bin");
  run_result r = run_cli({"rec.bin"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(file_exists("rec.bin.bin"));
  EXPECT_FALSE(file_exists("rec.bin.wav"));
  int32_t lowest = -1;
  EXPECT_EQ(program_p, load_srec("P.B", lowest));
}

TEST(Cli, RecordingsAccumulateInOneTapeImageAndAreSplitOneByOne) {
  scoped_temp_dir dir;
  record_program("p", program_p, "-300", "r1.wav");
  record_program("q", program_q, "-300", "r2.wav");
  run_result one = run_cli({"r1.wav"});
  ASSERT_EQ(0, one.status);
  const std::vector<uint8_t> tape1 = read_file("r1.wav.bin");
  run_result two = run_cli({"r2.wav"});
  ASSERT_EQ(0, two.status);
  const std::vector<uint8_t> tape2 = read_file("r2.wav.bin");
  ASSERT_FALSE(tape1.empty());

  run_result both = run_cli({"r1.wav", "r2.wav"});
  EXPECT_EQ(0, both.status);
  EXPECT_EQ(concat(tape1, tape2), read_file("r1.wav.bin"));
  // Each recording's bytes are split on their own: its listing once, nothing of the other's.
  EXPECT_EQ(one.err + two.err, both.err);
}

TEST(Cli, SecondRecordingThatFailsEndsTheRunWithoutLineEnd) {
  const char* const seconds[] = {"-display", "t.bin", "absent.wav"};
  for (const char* second : seconds) {
    scoped_temp_dir dir;
    record_program("p", program_p, "-300", "rec.wav");
    write_file("t.bin", {0xFF, 0x01});
    run_result alone = run_cli({"rec.wav"});
    ASSERT_EQ(0, alone.status);
    const std::vector<uint8_t> tape = read_file("rec.wav.bin");

    run_result r = run_cli({"rec.wav", second});
    EXPECT_EQ(1, r.status) << second;
    EXPECT_EQ(alone.err + "Cannot open " + second + "\nCannot read " + second, r.err);
    EXPECT_EQ("", r.out);  // "-display" here is a file name, not the option
    EXPECT_EQ(tape, read_file("rec.wav.bin"));
  }
}

TEST(Cli, DisplayPrintsUnlessItIsAValue) {
  scoped_temp_dir dir;
  record_program("p", program_p, "-300", "rec.wav");
  run_result plain = run_cli({"rec.wav"});
  const std::vector<uint8_t> tape = read_file("rec.wav.bin");
  run_result shown = run_cli({"-display", "rec.wav"});
  EXPECT_EQ(0, shown.status);
  EXPECT_NE("", shown.out);
  EXPECT_EQ(plain.err, shown.err);
  EXPECT_EQ(tape, read_file("rec.wav.bin"));  // the picture changes nothing
  // "-display" as the value of "-t" gives threshold 0, which means "derive it", as by default.
  run_result taken = run_cli({"-t", "-display", "rec.wav"});
  EXPECT_EQ(0, taken.status);
  EXPECT_EQ("", taken.out);
  EXPECT_EQ(tape, read_file("rec.wav.bin"));
}

// The picture piped into a reader that stops early (head): the conversion goes on without it,
// writes the tape image and the tape files, and ends with status 0.
TEST(Cli, DisplayIntoAClosedPipeStillConverts) {
  for (const char* rate : {"-300", "-1200"}) {
    SCOPED_TRACE(rate);
    scoped_temp_dir dir;
    record_program("p", program_p, rate, "rec.wav");
    ASSERT_EQ(0, run_cli({rate, "rec.wav"}).status);
    const std::vector<uint8_t> tape = read_file("rec.wav.bin");
    std::filesystem::remove("rec.wav.bin");
    std::filesystem::remove("P.B");
    run_result r = run_command(
        {"bash", "-c", "\"$0\" \"$1\" -display rec.wav | head -n 20 >/dev/null; "
                       "echo \"${PIPESTATUS[0]}\" >status",
         FSKTAPE_BIN, rate});
    EXPECT_EQ("0\n", read_text("status"));
    EXPECT_EQ(tape, read_file("rec.wav.bin"));
    int32_t lowest = -1;
    EXPECT_EQ(program_p, load_srec("P.B", lowest));
  }
}

TEST(Cli, Rate600WritesTheFirstTapeImageThenStopsSilently) {
  scoped_temp_dir dir;
  write_file("t.bin", {0xFF, 0xFF, 0x55, 0x01, 0x02, 0x03});
  ASSERT_EQ(0, run_cli({"-600", "t.bin"}).status);
  run_result r = run_cli({"-600", "t.bin.wav", "absent.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);  // the second input is never tried
  EXPECT_TRUE(file_exists("t.bin.wav.bin"));
  EXPECT_FALSE(read_file("t.bin.wav.bin").empty());
}

}  // namespace
