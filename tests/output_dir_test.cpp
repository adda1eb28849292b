// -o DIR: every output of a run goes into DIR, the files read being found where they were named
// from, with the same care as in the current directory: nothing over an input, nothing through a
// link.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace test_support;

using bytes = std::vector<uint8_t>;

const std::string examples = std::string(FSKTAPE_SOURCE_DIR) + "/examples/";

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each conversion, run once in the current directory and once with -o: the same messages, the
// same status, and the same bytes in each output, which lie in the output directory alone.
TEST(OutputDir, EveryConversionWritesItsOutputsThere) {
  scoped_temp_dir dir;
  ASSERT_EQ(0, run_cli({examples + "hello.s19"}).status);
  std::filesystem::create_directories("in/sub");
  std::filesystem::copy_file("hello.s19.wav", "in/sub/rec.wav");
  std::filesystem::copy_file("hello.s19.bin", "in/sub/tape.bin");
  std::filesystem::copy_file(examples + "hello.s19", "in/sub/prog.s19");
  struct conversion {
    std::vector<std::string> options;
    std::string input;  // in in/sub
    std::vector<std::string> outputs;
  };
  const conversion conversions[] = {
      {{}, "rec.wav", {"HELLO.B", "rec.wav.bin"}},
      {{"-picture"}, "rec.wav", {"HELLO.B", "rec.wav.bin", "rec.wav.svg"}},
      {{"-best"}, "rec.wav", {"HELLO.B", "rec.wav.bin"}},
      {{}, "tape.bin", {"tape.bin.wav"}},
      {{}, "prog.s19", {"prog.s19.bin", "prog.s19.wav"}},
  };
  const std::string absolute = std::filesystem::current_path().string() + "/in/sub/";
  for (const conversion& c : conversions) {
    for (const std::string& input : {"in/sub/" + c.input, absolute + c.input}) {
      const std::string where = input + (c.options.empty() ? "" : " " + c.options[0]);
      // The run in place sees the input under the same name, through a link.
      std::filesystem::create_directories("here");
      std::filesystem::create_directory_symlink("../in", "here/in");
      std::filesystem::create_directories("out");
      std::vector<std::string> args = c.options;
      args.push_back(input);
      ASSERT_EQ(0, ::chdir("here"));
      const run_result in_place = run_cli(args);
      ASSERT_EQ(0, ::chdir(".."));
      args.insert(args.end() - 1, {"-o", "out"});
      const run_result into_dir = run_cli(args);
      EXPECT_EQ(0, in_place.status) << where << ": " << in_place.err;
      EXPECT_EQ(in_place.status, into_dir.status) << where;
      EXPECT_EQ(in_place.err, into_dir.err) << where;
      EXPECT_EQ(c.outputs, names_in("out")) << where;
      std::filesystem::remove("here/in");
      EXPECT_EQ(c.outputs, names_in("here")) << where;
      for (const std::string& name : c.outputs)
        EXPECT_EQ(read_file("here/" + name), read_file("out/" + name)) << where << " " << name;
      EXPECT_EQ((std::vector<std::string>{"hello.s19.bin", "hello.s19.wav", "here", "in", "out"}),
                names_in("."))
          << where;
      std::filesystem::remove_all("here");
      std::filesystem::remove_all("out");
    }
  }
}

// A directory that is not there, or not a directory, ends the run before anything is written.
TEST(OutputDir, AMissingDirectoryIsRefused) {
  scoped_temp_dir dir;
  ASSERT_EQ(0, run_cli({examples + "hello.s19"}).status);
  write_file("plain", {1, 2, 3});
  struct refusal {
    std::string dir, err;
  };
  const refusal refusals[] = {
      {"absent", "Cannot write into absent: No such file or directory\n"},
      {"plain", "Cannot write into plain: Not a directory\n"},
      {"", "Cannot write into : No such file or directory\n"},
  };
  for (const refusal& r : refusals) {
    const run_result run = run_cli({"-o", r.dir, "hello.s19.wav"});
    EXPECT_EQ(1, run.status) << r.dir;
    EXPECT_EQ(r.err, run.err) << r.dir;
    EXPECT_EQ((std::vector<std::string>{"hello.s19.bin", "hello.s19.wav", "plain"}), names_in("."));
  }
  // -o as the last argument has no directory to take: the usage line, as for "-s".
  const run_result last = run_cli({"-o"});
  EXPECT_EQ(0, last.status);
  EXPECT_EQ(usage, last.err);
}

// The inputs are still told apart from the outputs in the output directory (by the file, not the
// name), and a tape file's name in it is replaced, never written through.
TEST(OutputDir, InputsAndLinksThereAreSafe) {
  scoped_temp_dir dir;
  ASSERT_EQ(0, run_cli({examples + "hello.s19"}).status);
  std::filesystem::create_directories("out");
  std::filesystem::copy_file("hello.s19.bin", "out/hello.s19.bin.wav");
  run_result r = run_cli({"-o", "out", "hello.s19.bin", "out/hello.s19.bin.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot write hello.s19.bin.wav: it is the input out/hello.s19.bin.wav\n", r.err);
  EXPECT_EQ(read_file("hello.s19.bin"), read_file("out/hello.s19.bin.wav"));

  write_file("victim", {'k', 'e', 'e', 'p'});
  ASSERT_EQ(0, ::symlink("../victim", "out/HELLO.B"));
  r = run_cli({"-o", "out", "hello.s19.wav"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ((bytes{'k', 'e', 'e', 'p'}), read_file("victim"));
  struct stat st;
  ASSERT_EQ(0, ::lstat("out/HELLO.B", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(read_file("out/HELLO.B").empty());
}

}  // namespace
