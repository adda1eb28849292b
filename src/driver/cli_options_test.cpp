// The whole program's option phase: the usage line, --help and --version, wrong options, and
// what the options before the first file set. See test_cli.hpp for how these tests run.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/test_cli.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;
using namespace test_cli;

TEST(Cli, UsageWhenNoFileArgumentComes) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-300"},
      {"-display", "-1200", "-matched"},
      {"-s"},                  // a value option with nothing to take ends the options too
      {"-300", "-t"},
      {"-s", "3", "-m"},
      {"-t", "rec.wav"},       // the would-be file is the value
  };
  for (const auto& args : cases) {
    scoped_temp_dir dir;
    run_result r = run_cli(args);
    EXPECT_EQ(0, r.status) << testing::PrintToString(args);
    EXPECT_EQ(usage, r.err) << testing::PrintToString(args);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(files_here().empty());
  }
}

TEST(Cli, UsageNamesTheProgramByTheBaseNameOfItsPath) {
  scoped_temp_dir dir;
  std::filesystem::create_directories("bin/sub");
  std::filesystem::create_symlink(FSKTAPE_BIN, "bin/sub/tape-tool");
  run_result r = run_command({"./bin/sub/tape-tool", "-1200"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("tape-tool [-300|-1200] [-s smoothing] [-m mid] [-t threshold] [-display] "
            "filename ...\n",
            r.err);
}

// --help: the usage line with every option, then one line for each option, on standard output;
// --version: the name and the version of the build. Both end the run at once with status 0.
TEST(Cli, HelpNamesEveryOptionAndVersionTheBuild) {
  scoped_temp_dir dir;
  const run_result help = run_cli({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = help.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(help.out.substr(at, end - at));
  const char* const options[] = {"-300",   "-600",         "-1200",    "-s smoothing",
                                 "-m mid", "-t threshold", "-display", "-matched",
                                 "-best",  "-merge",       "-picture", "-report file",
                                 "-live",  "-o dir",       "--help",   "--version"};
  ASSERT_EQ(1 + std::size(options), lines.size()) << help.out;
  EXPECT_EQ("fsktape [-300|-600|-1200] [-s smoothing] [-m mid] [-t threshold] [-display] "
            "[-matched] [-best] [-merge] [-picture] [-report file] [-live] [-o dir] filename ...",
            lines[0]);
  for (size_t i = 0; i < std::size(options); ++i) {
    const std::string start = std::string("  ") + options[i] + " ";
    EXPECT_EQ(start, lines[i + 1].substr(0, start.size()));
    EXPECT_GT(lines[i + 1].size(), 20u) << options[i];  // and says what it does
  }

  const run_result version = run_cli({"-1200", "--version", "-x"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("", version.err);
  EXPECT_EQ("fsktape " FSKTAPE_VERSION "\n", version.out);
  EXPECT_TRUE(files_here().empty());
}

// Standard output that cannot take the help or the version (a full disk, /dev/full) fails the
// run with a message on standard error, rather than ending as if they had been read.
TEST(Cli, HelpOrVersionThatCannotBeWrittenFailsTheRun) {
  scoped_temp_dir dir;
  for (const char* option : {"--help", "--version"}) {
    const run_result r = run_cli({option}, [] {
      const int full = ::open("/dev/full", O_WRONLY);
      return full >= 0 && ::dup2(full, 1) == 1;
    });
    EXPECT_EQ(1, r.status) << option;
    EXPECT_EQ("Cannot write standard output\n", r.err) << option;
  }
}

struct wrong_case {
  std::vector<std::string> args;
  std::string wrong;
};
const wrong_case wrong_cases[] = {
    {{"-", "a.bin"}, "-"},                  // a lone hyphen is an option, and an unknown one
    {{"-s3", "a.bin"}, "-s3"},              // the value must be the next argument
    {{"-DISPLAY", "a.bin"}, "-DISPLAY"},    // names are case-sensitive
    {{"-300", "--1200", "a.bin"}, "--1200"},
    {{"-1200", "-x"}, "-x"},                // also when no file follows
    {{"-x", "--help"}, "-x"},               // before a --help
    {{"-help", "a.bin"}, "-help"},          // the long options take two hyphens
    {{"--version=1", "a.bin"}, "--version=1"},
};

TEST(Cli, WrongOptionEndsTheRunBeforeAnyOutput) {
  for (const wrong_case& c : wrong_cases) {
    scoped_temp_dir dir;
    write_file("a.bin", {0x55});
    run_result r = run_cli(c.args);
    EXPECT_EQ(1, r.status) << c.wrong;
    EXPECT_EQ("Wrong option " + c.wrong + "\n", r.err);
    EXPECT_EQ(std::vector<std::string>{"a.bin"}, files_here()) << c.wrong;
  }
}

// Option lists that must give the same WAV as a reference list, for a tape image that the two
// rates modulate differently. Value options take their next argument whatever it is, the last
// rate wins, and the settings of the WAV conversion change nothing here.
struct same_wav_case {
  std::vector<std::string> options;
  std::vector<std::string> reference;
};
const same_wav_case same_wav_cases[] = {
    {{"-300", "-1200"}, {"-1200"}},
    {{"-1200", "-300"}, {}},
    {{"-1200", "-s", "-300"}, {"-1200"}},   // "-300" is the smoothing value, not a rate
    {{"-s", "-wrong"}, {}},                  // a value is never taken for an option
    {{"-t", "-1", "-m", "x", "-display"}, {}},
    {{"-matched", "-600", "-300"}, {}},
};

TEST(Cli, OptionsSetTheRateOfATapeImage) {
  const std::vector<uint8_t> tape = {0xFF, 0x00, 0x01, 0xAA};
  std::vector<uint8_t> at300, at1200;
  {
    scoped_temp_dir dir;
    at300 = output_of_fresh_run({}, "t.bin", tape, "t.bin.wav");
    at1200 = output_of_fresh_run({"-1200"}, "t.bin", tape, "t.bin.wav");
    ASSERT_FALSE(at300.empty());
    ASSERT_NE(at300, at1200);
  }
  for (const same_wav_case& c : same_wav_cases) {
    scoped_temp_dir dir;
    EXPECT_EQ(c.reference.empty() ? at300 : at1200,
              output_of_fresh_run(c.options, "t.bin", tape, "t.bin.wav"))
        << testing::PrintToString(c.options);
  }
}

TEST(Cli, OptionsCountOnlyBeforeTheFirstFile) {
  scoped_temp_dir dir;
  const std::vector<uint8_t> tape = {0xFF, 0x01};
  const std::vector<uint8_t> expected = output_of_fresh_run({}, "x.bin", tape, "x.bin.wav");
  write_file("x.bin", tape);
  run_result r = run_cli({"x.bin", "-1200"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot read -1200\n", r.err);  // a second input, not an option
  EXPECT_EQ(expected, read_file("x.bin.wav"));
}

}  // namespace

namespace {

// A smoothing at the top of the 32-bit range: the reading -best smooths further does not wrap
// round into no smoothing at all, but smooths as much as any value that large (more than any
// recording holds), so that only the matched reading reads the tape.
TEST(Cli, BestWithTheLargestSmoothingSmoothsItsSmoothedReadingNoLess) {
  scoped_temp_dir dir;
  record_program("p", program_p, "-300", "rec.wav");
  const run_result top = run_cli({"-best", "-s", "2147483647", "rec.wav"});
  const run_result below = run_cli({"-best", "-s", "2147483641", "rec.wav"});
  EXPECT_EQ(0, top.status);
  EXPECT_EQ(below.err, top.err);
  EXPECT_NE(std::string::npos, top.err.find("\tmatched\trec.wav\tread right by 1 of 3 readings\n"))
      << top.err;
}

}  // namespace
