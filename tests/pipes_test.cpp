// Inputs that can be read only once: a recording, a tape image, an S-record file or a text given
// as a pipe, a FIFO or a process substitution converts exactly as the same bytes in a file do.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/input_file.hpp"
#include "standard/standard.hpp"
#include "matched/matched.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

using bytes = std::vector<uint8_t>;

const std::string examples = std::string(FSKTAPE_SOURCE_DIR) + "/examples/";

// Runs a shell script in the working directory, with $F the built program.
run_result shell(const std::string& script) {
  return run_command({"bash", "-c", "F=\"$0\"; " + script, FSKTAPE_BIN});
}

// The 8-bit mono samples of one of our own WAVs as 16-bit stereo, with the data size a program
// writing to a pipe states (it cannot go back to fill in the true one).
bytes stereo16_streamed(const bytes& own) {
  bytes data;
  for (size_t i = 44; i < own.size(); ++i)
    for (int c = 0; c < 2; ++c) put_le(data, static_cast<uint32_t>((own[i] - 128) * 256) & 0xFFFF, 2);
  return riff({fmt_chunk(2, 44100, 16), chunk("data", data, 0x7FFFF000)}, 0x7FFFF024);
}

// What a run leaves: its status, its messages and the files it wrote (those named).
struct outcome {
  int status;
  std::string err;
  std::vector<bytes> files;
  bool operator==(const outcome&) const = default;
};

outcome outcome_of(const run_result& r, const std::vector<std::string>& names) {
  outcome o{r.status, r.err, {}};
  for (const std::string& name : names) o.files.push_back(read_file(name));
  return o;
}

TEST(Pipes, RecordingsReadFromAPipeAsFromAFile) {
  scoped_temp_dir dir;
  ASSERT_EQ(0, run_cli({examples + "hello.s19"}).status);
  write_file("mono8.wav", read_file("hello.s19.wav"));
  write_file("stereo16.wav", stereo16_streamed(read_file("hello.s19.wav")));
  for (const std::string wav : {"mono8.wav", "stereo16.wav"}) {
    for (const std::string option : {"-300", "-matched"}) {
      const std::string where = wav + " " + option;
      ::mkdir("file", 0755);
      ::mkdir("piped", 0755);
      const outcome from_file = outcome_of(
          shell("cd file && cp ../" + wav + " stdin && \"$F\" " + option + " stdin"),
          {"file/stdin.bin", "file/HELLO.B"});
      const outcome from_pipe =
          outcome_of(shell("cd piped && cat ../" + wav + " | \"$F\" " + option + " /dev/stdin"),
                     {"piped/stdin.bin", "piped/HELLO.B"});
      EXPECT_EQ(0, from_file.status) << where;
      EXPECT_FALSE(from_file.files[1].empty()) << where;
      EXPECT_EQ(from_file, from_pipe) << where << ": " << from_pipe.err;
      std::filesystem::remove_all("file");
      std::filesystem::remove_all("piped");
    }
  }
}

TEST(Pipes, AFifoAndAProcessSubstitutionAreOpenedOnce) {
  scoped_temp_dir dir;
  ASSERT_EQ(0, run_cli({examples + "hello.s19"}).status);
  ASSERT_EQ(0, run_cli({"hello.s19.wav"}).status);
  const bytes program = read_file("HELLO.B");
  ASSERT_FALSE(program.empty());
  std::filesystem::remove("HELLO.B");
  ASSERT_EQ(0, ::mkfifo("fifo.wav", 0644));
  run_result r = shell("cat hello.s19.wav > fifo.wav & \"$F\" fifo.wav; s=$?; wait; exit $s");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(program, read_file("HELLO.B"));
  EXPECT_EQ(read_file("hello.s19.wav.bin"), read_file("fifo.wav.bin"));

  std::filesystem::remove("HELLO.B");
  r = shell("\"$F\" <(cat hello.s19.wav)");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(program, read_file("HELLO.B"));
}

TEST(Pipes, TapeImagesProgramsAndTextsFromAPipeAsFromAFile) {
  scoped_temp_dir dir;
  ASSERT_EQ(0, run_cli({examples + "hello.s19"}).status);
  struct kind {
    const char* why;
    std::string source;  // the bytes to send
    std::string name;    // the input's name: a FIFO of that name, or a file in file/
    std::vector<std::string> outputs;
  };
  const kind kinds[] = {
      {"tape image", "../hello.s19.bin", "tape.bin", {"tape.bin.wav"}},
      {"S-record file", examples + "hello.s19", "prog", {"prog.bin", "prog.wav"}},
      {"BASIC program", examples + "basic.s19", "basic", {"basic.bin", "basic.wav"}},
      {"text", examples + "notes.txt", "notes", {"notes.bin", "notes.wav"}},
  };
  for (const kind& k : kinds) {
    for (const std::string option : {"-300", "-1200"}) {
      ::mkdir("file", 0755);
      ::mkdir("piped", 0755);
      std::vector<std::string> in_file, in_pipe;
      for (const std::string& o : k.outputs) {
        in_file.push_back("file/" + o);
        in_pipe.push_back("piped/" + o);
      }
      const outcome from_file = outcome_of(
          shell("cd file && cp " + k.source + " " + k.name + " && \"$F\" " + option + " " + k.name),
          in_file);
      const outcome from_fifo = outcome_of(
          shell("cd piped && mkfifo " + k.name + " && (cat " + k.source + " > " + k.name +
                " &) && \"$F\" " + option + " " + k.name),
          in_pipe);
      EXPECT_EQ(from_file, from_fifo) << k.why << " " << option << ": " << from_fifo.err;
      if (from_file.status == 0) {
        EXPECT_FALSE(from_file.files[0].empty()) << k.why << " " << option;
      }
      std::filesystem::remove_all("file");
      std::filesystem::remove_all("piped");
    }
  }
}

// A pipe that holds more than a decoder may hold in memory is refused in so many words. The limit
// is lowered here: the real one is 4 GiB.
TEST(Pipes, ARecordingTooBigToHoldIsSaidToBe) {
  std::signal(SIGPIPE, SIG_IGN);
  scoped_temp_dir dir;
  ASSERT_EQ(0, run_cli({examples + "hello.s19"}).status);
  const bytes wav = read_file("hello.s19.wav");
  for (bool matched : {false, true}) {
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    std::thread writer([&] {
      (void)!::write(ends[1], wav.data(), wav.size());
      ::close(ends[1]);
    });
    input_file in = open_input("/dev/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    in.hold_limit = static_cast<int64_t>(wav.size()) - 1000;
    std::vector<uint8_t> out;
    testing::internal::CaptureStderr();
    const int32_t n = matched ? decode_wav_matched(out, in, 300)
                              : decode_wav(out, in, 300, 3, 1400, -1, false);
    EXPECT_EQ(-1, n);
    EXPECT_EQ("Cannot decode " + in.name + ": more than 4 GiB from a pipe or device\n",
              testing::internal::GetCapturedStderr());
    in = input_file{};
    writer.join();
  }
}

}  // namespace
