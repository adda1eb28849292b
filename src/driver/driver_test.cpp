// The driver's own helpers, called directly: the option phase, base names and tape names.
#include "driver/driver.hpp"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the option phase on the arguments after a program name, with stderr captured.
struct parsed {
  int first;
  run_settings settings;
  std::string err;
};

parsed parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"fsktape"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);  // as the system hands it over; must never be read as an argument
  parsed p{0, {}, {}};
  testing::internal::CaptureStderr();
  p.first = parse_options(static_cast<int>(argv.size()) - 1, argv.data(), p.settings);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

struct value_case {
  const char* text;
  int32_t value;
};
const value_case value_cases[] = {
    {"12", 12},         {" \t\n\v\f\r12", 12},  // every white-space byte is skipped before
    {"+5", 5},          {"-1", -1},             // "-t -1" restores the derived threshold
    {"12abc", 12},      {"3.9", 3},             // digits end at the first non-digit
    {"abc", 0},         {"", 0},                // no digits: 0, not an error
    {"-display", 0},    {"- 5", 0},             // a sign must be followed by a digit at once
    {"+-5", 0},         {"0009", 9},
    {"2147483647", INT32_MAX},                  // the ends of the range are kept ...
    {"-2147483648", INT32_MIN},
    {"2147483648", INT32_MAX},                  // ... and beyond them the value stops there
    {"-2147483649", INT32_MIN},                 // instead of wrapping round to the other sign
    {"99999999999999999999999", INT32_MAX},
};

TEST(ParseOptions, ValueIsReadLikeAtoi) {
  for (const value_case& c : value_cases) {
    parsed p = parse({"-t", c.text, "-s", c.text, "-m", c.text, "rec.wav"});
    EXPECT_EQ(7, p.first) << c.text;
    EXPECT_EQ(c.value, p.settings.threshold) << c.text;
    EXPECT_EQ(c.value, p.settings.smoothing) << c.text;
    EXPECT_EQ(c.value, p.settings.mid) << c.text;
  }
}

TEST(ParseOptions, SettingsAndTheFirstFile) {
  parsed defaults = parse({"x"});
  EXPECT_EQ(1, defaults.first);
  EXPECT_EQ(300, defaults.settings.baud);
  EXPECT_EQ(3, defaults.settings.smoothing);
  EXPECT_EQ(1400, defaults.settings.mid);
  EXPECT_EQ(-1, defaults.settings.threshold);
  EXPECT_FALSE(defaults.settings.display);
  EXPECT_FALSE(defaults.settings.matched);

  // The last of repeated options wins; everything after the first file is left alone.
  parsed p = parse({"-1200", "-600", "-display", "-matched", "-s", "5", "-s", "7", "f", "-300"});
  EXPECT_EQ(9, p.first);
  EXPECT_EQ(600, p.settings.baud);
  EXPECT_EQ(7, p.settings.smoothing);
  EXPECT_TRUE(p.settings.display);
  EXPECT_TRUE(p.settings.matched);
  EXPECT_EQ("", p.err);

  // An empty argument is a file name, not the end of the options.
  EXPECT_EQ(2, parse({"-300", "", "x"}).first);
  // A value option takes an option name as its value.
  parsed taken = parse({"-s", "-display", "f"});
  EXPECT_EQ(3, taken.first);
  EXPECT_EQ(0, taken.settings.smoothing);
  EXPECT_FALSE(taken.settings.display);
}

TEST(ParseOptions, ArgumentsRunningOutGiveZero) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-300"}, {"-s"}, {"-300", "-t"}, {"-m", "1", "-m"}, {"-t", "x.wav"},
  };
  for (const auto& args : cases) {
    parsed p = parse(args);
    EXPECT_EQ(0, p.first) << testing::PrintToString(args);
    EXPECT_EQ("", p.err) << testing::PrintToString(args);
  }
}

// "--help" and "--version" end the option phase where they stand; after the first file, or as
// the value of an option, they are no options.
struct request_case {
  std::vector<std::string> args;
  int first;
};
const request_case request_cases[] = {
    {{"--help"}, options_want_help},
    {{"--version"}, options_want_version},
    {{"-300", "--help", "rec.wav"}, options_want_help},
    {{"--version", "--help"}, options_want_version},  // the first one counts
    {{"--help", "-x"}, options_want_help},            // nothing after it is looked at
    {{"-x", "--help"}, -1},
    {{"-t", "--help", "rec.wav"}, 3},
    {{"rec.wav", "--version"}, 1},
};

TEST(ParseOptions, HelpAndVersionEndTheOptions) {
  for (const request_case& c : request_cases) {
    parsed p = parse(c.args);
    EXPECT_EQ(c.first, p.first) << testing::PrintToString(c.args);
  }
}

TEST(ParseOptions, UnknownOptionIsReported) {
  const char* const wrong[] = {"-", "-s3", "--300", "-DISPLAY", "-300 ", "-matched=1", "-2400",
                               "-help", "--HELP", "--version ", "-version"};
  for (const char* arg : wrong) {
    parsed p = parse({"-300", arg, "x.bin"});
    EXPECT_EQ(-1, p.first) << arg;
    EXPECT_EQ(std::string("Wrong option ") + arg + "\n", p.err);
  }
}

struct base_case {
  const char* path;
  const char* base;
};
const base_case base_cases[] = {
    {"tape.bin", "tape.bin"},          {"dir/sub/tape.bin", "tape.bin"},
    {"C:\\tapes\\x.wav", "x.wav"},     {"a\\b/c", "c"},  // both separators, the last one counts
    {"a/b\\c", "c"},                   {"/abs/p.s19", "p.s19"},
    {"dir/", ""},                      {"", ""},
    {".hidden", ".hidden"},            {"./x", "x"},
};

TEST(PathBaseName, PartAfterTheLastSeparator) {
  for (const base_case& c : base_cases) EXPECT_EQ(c.base, path_base_name(c.path)) << c.path;
}

struct tape_name_case {
  const char* base;
  char type;
  const char* name;  // the 8 bytes
};
const tape_name_case tape_name_cases[] = {
    {"hello.txt", 'S', "HELLO .S"},
    {"program.s19", 'S', "PROGRA.S"},  // six characters at most
    {"a.b.c", 'S', "A.B   .S"},        // the name ends at the last '.' only
    {".hidden", 'S', ".HIDDE.S"},      // a leading '.' starts no extension
    {"noext", 'S', "NOEXT .S"},
    {"", 'S', "      .S"},
    {"basic.bas", 'B', "BASIC .B"},
    {"x.", 'B', "X     .B"},
    {"..", 'S', ".     .S"},           // the second '.' is not the first character
    {"Mix_9-z{", 'S', "MIX_9-.S"},     // only a..z change
    {"\xe4\xf6.txt", 'S', "\xe4\xf6    .S"},
};

TEST(MakeTapeName, TableOfBaseNames) {
  for (const tape_name_case& c : tape_name_cases) {
    tape_name got = make_tape_name(c.base, c.type);
    EXPECT_EQ(std::string(c.name), std::string(got.begin(), got.end())) << c.base;
  }
}

TEST(ExtractTapeFiles, OtherRatesDoNothing) {
  const uint8_t image[] = {0xFF, 0x01, 0x01};
  for (int32_t baud : {600, 0, 2400, -300}) EXPECT_EQ(-1, extract_tape_files(baud, image));
}

}  // namespace
