// The whole program, run as its users run it: the built fsktape in a fresh temporary directory,
// checked by exit status, the exact standard error and the bytes of every output file.
//
// Where an output's exact bytes belong to another subsystem (the modulator's samples, the
// composed blocks), the expected file is made by that subsystem's own functions in this process,
// or by a second run of fsktape on an equivalent input: what is tested here is that the driver
// feeds the right inputs, in the right order, with the right names, into the right outputs. Each
// TEST is its own process, so the modulator's phase starts at 0 here as in the program.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.hpp"
#include "srecord/srecord.hpp"
#include "tapeformat/compose.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An S-record file with one S1 record per 16 bytes of each range, CR LF line ends, S9 last.
std::string srec_text(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& ranges) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  auto put = [&](uint8_t b, uint8_t& sum) {
    text += digits[b >> 4];
    text += digits[b & 15];
    sum = static_cast<uint8_t>(sum + b);
  };
  for (const auto& [address, data] : ranges) {
    for (size_t at = 0; at < data.size(); at += 16) {
      const size_t n = std::min<size_t>(16, data.size() - at);
      const uint16_t a = static_cast<uint16_t>(address + at);
      uint8_t sum = 0;
      text += "S1";
      put(static_cast<uint8_t>(n + 3), sum);
      put(static_cast<uint8_t>(a >> 8), sum);
      put(static_cast<uint8_t>(a & 0xFF), sum);
      for (size_t i = 0; i < n; ++i) put(data[at + i], sum);
      uint8_t ignored = 0;
      put(static_cast<uint8_t>(~sum), ignored);
      text += "\r\n";
    }
  }
  return text + "S9030000FC\r\n";
}

std::string tape_name_string(const tape_name& name) { return std::string(name.begin(), name.end()); }

// The output files a run left in the working directory, by name.
std::vector<std::string> files_here() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fsktape in a fresh subdirectory on a copy of one input and returns the file it wrote.
std::vector<uint8_t> output_of_fresh_run(const std::vector<std::string>& options,
                                         const std::string& input,
                                         const std::vector<uint8_t>& content,
                                         const std::string& output) {
  const std::filesystem::path here = std::filesystem::current_path();
  const std::string dir = "fresh-" + std::to_string(::getpid()) + "-" + output;
  std::filesystem::create_directory(dir);
  std::filesystem::current_path(dir);
  write_file(input, content);
  std::vector<std::string> args = options;
  args.push_back(input);
  run_result r = run_cli(args);
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<uint8_t> got = read_file(output);
  std::filesystem::current_path(here);
  std::filesystem::remove_all(dir);
  return got;
}

// ---- The option phase ----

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
                                 "-best",  "-merge",       "-picture", "--help",
                                 "--version"};
  ASSERT_EQ(1 + std::size(options), lines.size()) << help.out;
  EXPECT_EQ("fsktape [-300|-600|-1200] [-s smoothing] [-m mid] [-t threshold] [-display] "
            "[-matched] [-best] [-merge] [-picture] filename ...",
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

// ---- Tape-image conversion ----

TEST(Cli, EmptyTapeImageGivesAnEmptyWav) {
  scoped_temp_dir dir;
  write_file("empty.bin", {});
  run_result r = run_cli({"empty.bin"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  const std::vector<uint8_t> header = {
      'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0, 1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0,
      1, 0, 8, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(header, read_file("empty.bin.wav"));
}

TEST(Cli, SeveralTapeImagesRunOnInOneWav) {
  scoped_temp_dir dir;
  const std::vector<uint8_t> a = counting(3, 0xFE), b = counting(5, 0x30);
  // The modulator's phase runs on across inputs, so two inputs sound like one joined input.
  const std::vector<uint8_t> joined = output_of_fresh_run({}, "ab.bin", concat(a, b), "ab.bin.wav");
  write_file("a.bin", a);
  write_file("b.bin", b);
  write_file("empty.bin", {});
  run_result r = run_cli({"a.bin", "empty.bin", "b.bin"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  const std::vector<uint8_t> wav = read_file("a.bin.wav");
  EXPECT_EQ(joined, wav);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.size() - 8, le32_at(wav, 4));
  EXPECT_EQ(wav.size() - 44, le32_at(wav, 40));
}

TEST(Cli, OutputsGoToTheCurrentDirectoryUnderTheBaseName) {
  scoped_temp_dir dir;
  const std::vector<uint8_t> tape = {0xFF, 0xFF, 0x01, 0x42};
  const std::vector<uint8_t> expected = output_of_fresh_run({}, "tape.bin", tape, "tape.bin.wav");
  std::filesystem::create_directories("dir/sub");
  write_file("dir/sub/tape.bin", tape);
  run_result r = run_cli({"dir/sub/tape.bin"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(expected, read_file("tape.bin.wav"));
  EXPECT_FALSE(file_exists("dir/sub/tape.bin.wav"));
}

TEST(Cli, UpperCaseBinIsNoTapeImage) {
  scoped_temp_dir dir;
  write_text("T.BIN", "HELLO\n");
  run_result r = run_cli({"T.BIN"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::vector<std::string>{"T.BIN", "T.BIN.bin", "T.BIN.wav"}), files_here());
}

TEST(Cli, OldOutputsAreRemovedNotExtended) {
  scoped_temp_dir dir;
  const std::vector<uint8_t> tape = {0x01, 0x02};
  const std::vector<uint8_t> expected = output_of_fresh_run({}, "t.bin", tape, "t.bin.wav");
  // A WAV of the program's own form, which the run would extend if it were left in place.
  write_file("t.bin.wav", output_of_fresh_run({}, "u.bin", {0x77}, "u.bin.wav"));
  write_file("t.bin", tape);
  run_result r = run_cli({"t.bin"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(expected, read_file("t.bin.wav"));

  write_text("n.txt", "NEW\n");
  write_text("n.txt.bin", "old tape");
  write_text("n.txt.wav", "old audio");
  r = run_cli({"n.txt"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(bytes_of("old tape"), read_file("n.txt.bin"));
  EXPECT_EQ("RIFF", read_text("n.txt.wav").substr(0, 4));
}

// A missing input ends the run; the outputs were removed before it, and those of earlier inputs
// of the same run stay.
struct missing_case {
  std::vector<std::string> args;
  std::vector<std::string> old_outputs;  // present before the run
  std::string err;
  std::vector<std::string> after;        // the directory after the run
};
const missing_case missing_cases[] = {
    {{"absent.bin"}, {"absent.bin.wav"}, "Cannot read absent.bin\n", {"a.bin"}},
    {{"absent.txt"}, {"absent.txt.bin", "absent.txt.wav"}, "Cannot read absent.txt\n", {"a.bin"}},
    {{"-1200", "dir/absent.s19"}, {"absent.s19.bin", "absent.s19.wav"},
     "Cannot read dir/absent.s19\n", {"a.bin"}},
    // An empty name is a file name, but one without a base name to name outputs after: it is
    // refused before the old outputs are removed.
    {{""}, {".bin", ".wav"}, "No file name in \"\"\n", {".bin", ".wav", "a.bin"}},
    {{"a.bin", "absent.bin"}, {}, "Cannot read absent.bin\n", {"a.bin", "a.bin.wav"}},
};

TEST(Cli, MissingInputIsReported) {
  for (const missing_case& c : missing_cases) {
    scoped_temp_dir dir;
    write_file("a.bin", {0x55});
    for (const std::string& name : c.old_outputs) write_text(name, "old");
    run_result r = run_cli(c.args);
    EXPECT_EQ(1, r.status) << c.err;
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.after, files_here()) << c.err;
  }
}

// An output that is also an input (by name, through a link, or by a path through another
// directory) is refused before anything is removed, and every file stays as it was. An input
// that only comes into being as an output is refused when its turn comes.
struct output_input_case {
  std::vector<std::string> args;
  std::vector<std::string> links;  // pairs: a symbolic link and its target ("=" before the link:
                                   // a hard link)
  std::string err;
};
const output_input_case output_input_cases[] = {
    {{"t.bin", "t.bin.wav"}, {}, "Cannot write t.bin.wav: it is the input t.bin.wav\n"},
    {{"n.txt", "n.txt.bin"}, {}, "Cannot write n.txt.bin: it is the input n.txt.bin\n"},
    {{"n.txt", "sub/../n.txt.wav"}, {},
     "Cannot write n.txt.wav: it is the input sub/../n.txt.wav\n"},
    {{"n.txt", "sub/link"}, {"sub/link", "../n.txt.wav"},
     "Cannot write n.txt.wav: it is the input sub/link\n"},
    {{"t.bin", "sub/same.bin"}, {"=sub/same.bin", "t.bin.wav"},
     "Cannot write t.bin.wav: it is the input sub/same.bin\n"},
    // The first input's own output: a tape image that is a link to the WAV it would give.
    {{"u.bin"}, {"u.bin", "u.bin.wav"}, "Cannot write u.bin.wav: it is the input u.bin\n"},
    // The recording run's message has no line end, like its other messages.
    {{"rec.wav", "rec.wav.bin"}, {}, "Cannot write rec.wav.bin: it is the input rec.wav.bin"},
};

TEST(Cli, OutputThatIsAnInputIsRefusedBeforeAnythingIsRemoved) {
  for (const output_input_case& c : output_input_cases) {
    SCOPED_TRACE(c.err);
    scoped_temp_dir dir;
    std::filesystem::create_directory("sub");
    write_file("t.bin", {0x55, 0x01});
    write_text("n.txt", "NOTE\n");
    write_file("rec.wav", output_of_fresh_run({}, "q.bin", {0x55}, "q.bin.wav"));
    for (const char* old : {"t.bin.wav", "u.bin.wav", "n.txt.bin", "n.txt.wav", "rec.wav.bin"})
      write_text(old, std::string("old ") + old);
    for (size_t i = 0; i + 1 < c.links.size(); i += 2) {
      if (c.links[i][0] == '=')
        std::filesystem::create_hard_link(c.links[i + 1], c.links[i].substr(1));
      else
        std::filesystem::create_symlink(c.links[i + 1], c.links[i]);
    }
    const std::vector<std::string> before = files_here();
    run_result r = run_cli(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(before, files_here());
    for (const char* old : {"t.bin.wav", "u.bin.wav", "n.txt.bin", "n.txt.wav", "rec.wav.bin"})
      EXPECT_EQ(std::string("old ") + old, read_text(old)) << old;
  }
}

TEST(Cli, InputThatBecomesAnOutputIsNotReadBack) {
  scoped_temp_dir dir;
  const std::vector<uint8_t> tape = {0x55, 0x01};
  const std::vector<uint8_t> expected = output_of_fresh_run({}, "t.bin", tape, "t.bin.wav");
  write_file("t.bin", tape);
  run_result r = run_cli({"t.bin", "./t.bin.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot read ./t.bin.wav: it is the output t.bin.wav\n", r.err);
  EXPECT_EQ(expected, read_file("t.bin.wav"));  // the first input's audio, and nothing more

  write_text("n.txt", "NOTE\n");
  r = run_cli({"n.txt", "n.txt.bin"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot read n.txt.bin: it is the output n.txt.bin\n", r.err);
}

TEST(Cli, BaseNameTooLongForTheFileSystemCannotBeWritten) {
  scoped_temp_dir dir;
  const std::string input = std::string(251, 'a') + ".bin";  // 255 bytes, the longest name
  write_file(input, {0x55});
  run_result r = run_cli({input});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot write " + input + ".wav\n", r.err);
}

// ---- File-to-tape conversion ----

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

// ---- WAV conversion ----

const std::vector<uint8_t> program_p = counting(40, 0x20);
const std::vector<uint8_t> program_q = counting(20, 0x90);

// Records a binary program with fsktape itself and leaves the recording under wav_name.
void record_program(const std::string& stem, const std::vector<uint8_t>& program,
                    const std::string& rate, const std::string& wav_name) {
  write_text(stem + ".s19", srec_text({{0x0600, program}}));
  run_result r = run_cli({rate, stem + ".s19"});
  ASSERT_EQ(0, r.status) << r.err;
  std::filesystem::rename(stem + ".s19.wav", wav_name);
  std::filesystem::remove(stem + ".s19.bin");
  std::filesystem::remove(stem + ".s19");
}

std::vector<uint8_t> load_srec(const std::string& path, int32_t& lowest) {
  std::vector<uint8_t> image(65536);
  int32_t n = srec_load(path, image, lowest, true);
  image.resize(n > 0 ? n : 0);
  return image;
}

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

// An output that cannot be written ends the run, named in the message of its conversion. A
// directory in an output's place makes any write fail (even for root, unlike permissions), and
// it survives the removal of old outputs.
struct unwritable_case {
  std::vector<std::string> args;
  std::string blocked;  // the directory in the output's place
  std::string err;
};
const unwritable_case unwritable_cases[] = {
    {{"t.bin"}, "t.bin.wav", "Cannot write t.bin.wav\n"},
    {{"n.txt"}, "n.txt.bin", "Cannot write n.txt.bin\n"},
    {{"n.txt"}, "n.txt.wav", "Cannot write n.txt.wav\n"},
    {{"p.s19"}, "p.s19.bin", "Cannot write p.s19.bin\n"},
    {{"-1200", "p.s19"}, "p.s19.wav", "Cannot write p.s19.wav\n"},
    {{"rec.wav"}, "rec.wav.bin", "Cannot write rec.wav.bin"},  // no line end, like "Cannot read"
    {{"rec.wav"}, "Q.B", "Cannot write Q.B\n"},  // the extractor speaks, not the driver
};

TEST(Cli, UnwritableOutputEndsTheRun) {
  for (const unwritable_case& c : unwritable_cases) {
    scoped_temp_dir dir;
    record_program("q", program_p, "-300", "rec.wav");  // a recording of the program Q.B
    write_file("t.bin", {0x55});
    write_text("n.txt", "NOTE\n");
    write_text("p.s19", srec_text({{0x0600, {1, 2, 3}}}));
    std::filesystem::create_directory(c.blocked);
    std::vector<std::string> args = c.args;
    args.push_back("t.bin");  // a later input, never reached
    run_result r = run_cli(args);
    EXPECT_EQ(1, r.status) << c.blocked;
    EXPECT_EQ(c.err, r.err) << c.blocked;
  }
}

// Runs the built fsktape like run_cli, but as an ordinary user: root, whom permission bits do
// not stop, becomes "nobody" (65534) in the child. Status 126 when that cannot be done, or when
// that user cannot reach the program.
run_result run_cli_unprivileged(const std::vector<std::string>& args) {
  return run_cli(args, [] {
    return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 &&
                                ::setuid(65534) == 0 && ::access(FSKTAPE_BIN, X_OK) == 0);
  });
}

// Old outputs that can be written, in a directory that cannot: they cannot be removed, and the
// run must not go on to extend them. Each kind of run names its first output, with the line end
// of its messages.
TEST(Cli, OldOutputThatCannotBeRemovedEndsTheRun) {
  scoped_temp_dir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));  // for "nobody" to reach the inputs
  write_file("t.bin", {0x55, 0x01});
  write_text("n.txt", "NOTE\n");
  write_file("rec.wav", output_of_fresh_run({}, "q.bin", {0x55}, "q.bin.wav"));
  std::filesystem::create_directory("locked");
  const std::vector<uint8_t> old_wav = output_of_fresh_run({}, "o.bin", {0x77}, "o.bin.wav");
  const char* const olds[] = {"t.bin.wav", "n.txt.bin", "n.txt.wav", "rec.wav.bin"};
  for (const char* old : olds) {
    write_file(std::string("locked/") + old, old_wav);  // of the program's own form
    ASSERT_EQ(0, ::chmod((std::string("locked/") + old).c_str(), 0666));
  }
  ASSERT_EQ(0, ::chmod("locked", 0555));
  struct row {
    const char* input;
    const char* err;
  };
  const row rows[] = {
      {"t.bin", "Cannot write t.bin.wav\n"},
      {"n.txt", "Cannot write n.txt.bin\n"},
      {"rec.wav", "Cannot write rec.wav.bin"},
  };
  std::filesystem::current_path("locked");
  for (const row& w : rows) {
    SCOPED_TRACE(w.input);
    run_result r = run_cli_unprivileged({std::string("../") + w.input});
    if (r.status == 126) GTEST_SKIP() << "cannot run as an ordinary user here";
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(w.err, r.err);
    for (const char* old : olds) EXPECT_EQ(old_wav, read_file(old)) << old;
  }
  std::filesystem::current_path("..");
  ASSERT_EQ(0, ::chmod("locked", 0755));  // so that the directory can be cleaned up
}

}  // namespace
