// Where the whole program's outputs go and what stops them: the tape image's WAV, outputs under
// the base name in the current directory, old outputs removed, a missing input, an output that
// is an input, and outputs that cannot be written or removed. See test_cli.hpp for how these
// tests run.
#include <grp.h>
#include <sys/stat.h>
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
