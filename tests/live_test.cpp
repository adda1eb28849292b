// Capturing a tape as it plays: a recording that comes in from a pipe as it is made, ended by the
// end of the pipe or by Ctrl-C, gives the tape image and the files of what was read, as the same
// bytes in a file would; with -live the listing and the files come while the pipe still runs.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/test_cli.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

using bytes = std::vector<uint8_t>;

const std::string examples = std::string(FSKTAPE_SOURCE_DIR) + "/examples/";

// The samples of one of our own WAVs after a header as a program writing into a pipe gives it:
// it cannot go back to fill in the sizes, and states the most or nothing.
bytes streamed(const bytes& own, uint32_t size = 0xFFFFFFFF) {
  return riff({fmt_chunk(1, 44100, 8), chunk("data", bytes(own.begin() + 44, own.end()), size)},
              size);
}

// fsktape running with its standard input from a pipe the test writes into, and its standard
// error into a pipe the test reads.
struct piped_run {
  pid_t pid = -1;
  int to = -1;    // the write end of its standard input
  int from = -1;  // the read end of its standard error
  std::string err;

  // Runs fsktape options /dev/stdin after...
  explicit piped_run(const std::vector<std::string>& options,
                     const std::vector<std::string>& after = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    std::vector<std::string> args{FSKTAPE_BIN};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("/dev/stdin");
    args.insert(args.end(), after.begin(), after.end());
    const int read_end = in[0], write_end = in[1], err_read = out[0];
    pid = start_command(args, -1, out[1], [=] {
      ::close(write_end);
      ::close(err_read);
      return ::dup2(read_end, 0) == 0;
    });
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
  }
  piped_run(const piped_run&) = delete;
  piped_run& operator=(const piped_run&) = delete;
  ~piped_run() {
    if (to >= 0) ::close(to);
    if (from >= 0) ::close(from);
  }

  // Writes the bytes and waits until the program has taken them all from the pipe (at most ten
  // seconds): past that point, what it does next is its own.
  void feed(const uint8_t* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(to, data, n);
      if (w <= 0) return;
      data += w;
      n -= static_cast<size_t>(w);
    }
    for (int i = 0; i < 10000; ++i) {
      int unread = 0;
      if (::ioctl(to, FIONREAD, &unread) != 0 || unread == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void feed(const bytes& data) { feed(data.data(), data.size()); }

  // Reads its standard error until it holds text (at most twenty seconds). True when it does.
  bool wait_for_err(const std::string& text) {
    for (int i = 0; i < 200 && err.find(text) == std::string::npos; ++i) {
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t r = ::read(from, buffer, sizeof buffer);
      if (r <= 0) break;
      err.append(buffer, static_cast<size_t>(r));
    }
    return err.find(text) != std::string::npos;
  }

  // Closes the pipe (unless closed already), reads the rest of its messages and waits for it.
  int finish() {
    if (to >= 0) ::close(to);
    to = -1;
    char buffer[4096];
    for (ssize_t r; (r = ::read(from, buffer, sizeof buffer)) > 0;)
      err.append(buffer, static_cast<size_t>(r));
    return wait_for(pid);
  }
};

// The tape of the example program, and what a run on the same bytes in a file leaves.
struct expected_run {
  bytes wav;  // as our modulator wrote it
  int status;
  std::string err;
  bytes image, program;
};

expected_run run_on_file(const std::vector<std::string>& options) {
  expected_run e;
  std::filesystem::create_directories("file");
  EXPECT_EQ(0, ::chdir("file"));
  EXPECT_EQ(0, run_cli({examples + "hello.s19"}).status);
  e.wav = read_file("hello.s19.wav");
  write_file("stdin", e.wav);
  std::vector<std::string> args = options;
  args.push_back("stdin");
  const run_result r = run_cli(args);
  e.status = r.status;
  // The -best report names the recording: the pipe is /dev/stdin.
  e.err = r.err;
  for (size_t at; (at = e.err.find("\tstdin\t")) != std::string::npos;)
    e.err.replace(at, 7, "\t/dev/stdin\t");
  for (size_t at; (at = e.err.find("capture of stdin:")) != std::string::npos;)
    e.err.replace(at, 16, "capture of /dev/stdin");
  e.image = read_file("stdin.bin");
  e.program = read_file("HELLO.B");
  EXPECT_EQ(0, ::chdir(".."));
  std::filesystem::remove_all("file");
  return e;
}

// Ctrl-C (or SIGTERM) while the pipe still runs ends the reading there: the tape image and the
// files of what was read are written, as for a recording that ends there, with success.
TEST(Live, AStopWritesWhatWasRead) {
  scoped_temp_dir dir;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"-matched"}, {"-best"}, {"-live"}}) {
    for (const int signal : {SIGINT, SIGTERM}) {
      const std::string where = (options.empty() ? "" : options[0]) + " " + strsignal(signal);
      const expected_run expected = run_on_file(options);
      ASSERT_EQ(0, expected.status) << where;
      ASSERT_FALSE(expected.program.empty()) << where;
      const bytes wav = streamed(expected.wav);
      piped_run run(options);
      // In two pieces: the second is read once the program reads the recording itself.
      run.feed(wav.data(), 44);
      run.feed(wav.data() + 44, wav.size() - 44);
      ::kill(run.pid, signal);
      EXPECT_EQ(0, run.finish()) << where << ": " << run.err;
      EXPECT_EQ(expected.err, run.err) << where;
      EXPECT_EQ(expected.image, read_file("stdin.bin")) << where;
      EXPECT_EQ(expected.program, read_file("HELLO.B")) << where;
      std::filesystem::remove("stdin.bin");
      std::filesystem::remove("HELLO.B");
    }
  }
}

// A stop ends the reading of the run: the recordings after the one it stopped are not read, and
// the run says so and fails, once the files of what was read are written.
TEST(Live, AStopLeavesTheLaterRecordingsUnread) {
  scoped_temp_dir dir;
  const expected_run expected = run_on_file({});
  write_file("later.wav", expected.wav);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"-best"}, {"-merge"}, {"-live"}}) {
    const std::string where = options.empty() ? "standard" : options[0];
    const bytes wav = streamed(expected.wav);
    piped_run run(options, {"later.wav"});
    run.feed(wav.data(), 44);
    run.feed(wav.data() + 44, wav.size() - 44);
    ::kill(run.pid, SIGINT);
    EXPECT_EQ(1, run.finish()) << where;
    EXPECT_TRUE(run.err.ends_with("Stopped before later.wav")) << where << ": " << run.err;
    EXPECT_EQ(expected.program, read_file("HELLO.B")) << where;
    std::filesystem::remove("stdin.bin");
    std::filesystem::remove("HELLO.B");
  }
}

// With -live the listing line of each block or record comes once it has been read, while the
// pipe still runs; the files, the image and the messages are at the end those of the standard
// decoder reading the same bytes from a file.
TEST(Live, FilesComeWhileThePipeRuns) {
  scoped_temp_dir dir;
  // Two programs: six 300-baud blocks and three, or two 1200-baud records.
  write_file("prog.s19", test_cli::bytes_of(test_cli::srec_text({{0x1000, counting(1400, 7)}})));
  write_file("tail.s19", test_cli::bytes_of(test_cli::srec_text({{0x2000, counting(600, 1)}})));
  // The data chunk's size as sox and arecord state it into a pipe: the most, or 0.
  const std::pair<std::string, uint32_t> rates[] = {{"-300", 0xFFFFFFFF}, {"-1200", 0}};
  for (const auto& [baud, size] : rates) {
    ASSERT_EQ(0, run_cli({baud, "prog.s19", "tail.s19"}).status);
    const bytes wav = read_file("prog.s19.wav");
    std::filesystem::create_directories("file");
    write_file("file/stdin", wav);
    ASSERT_EQ(0, ::chdir("file"));
    const run_result from_file = run_cli({baud, "stdin"});
    ASSERT_EQ(0, ::chdir(".."));
    ASSERT_EQ(0, from_file.status) << baud << ": " << from_file.err;
    const std::string first_line = from_file.err.substr(0, from_file.err.find('\n') + 1);

    const bytes piped = streamed(wav, size);
    piped_run run({baud, "-live"});
    // A tenth of a second at a time until the first file is listed, which must come before
    // the recording's end; then the rest at once.
    size_t fed = 0;
    bool listed = false;
    while (fed < piped.size() && !listed) {
      const size_t n = std::min<size_t>(4410, piped.size() - fed);
      run.feed(piped.data() + fed, n);
      fed += n;
      pollfd p{run.from, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) listed = run.wait_for_err(first_line);
    }
    EXPECT_TRUE(listed) << baud;
    EXPECT_LT(fed, piped.size() * 9 / 10) << baud << ": listed only near the end";
    run.feed(piped.data() + fed, piped.size() - fed);
    EXPECT_EQ(0, run.finish()) << baud << ": " << run.err;
    EXPECT_EQ(from_file.err, run.err) << baud;
    EXPECT_EQ(read_file("file/stdin.bin"), read_file("stdin.bin")) << baud;
    for (const std::string name : {"PROG.B", "TAIL.B"}) {
      EXPECT_EQ(read_file("file/" + name), read_file(name)) << baud << " " << name;
      EXPECT_FALSE(read_file(name).empty()) << baud << " " << name;
      std::filesystem::remove(name);
    }
    std::filesystem::remove_all("file");
    std::filesystem::remove("stdin.bin");
  }
}

// The picture of a live reading is drawn once the recording has ended, from all of it: the
// bursts and the levels of the same bytes read from a file.
TEST(Live, ThePictureIsThatOfTheWholeRecording) {
  scoped_temp_dir dir;
  const expected_run expected = run_on_file({});
  std::filesystem::create_directories("file");
  write_file("file/stdin", expected.wav);
  ASSERT_EQ(0, ::chdir("file"));
  ASSERT_EQ(0, run_cli({"-picture", "stdin"}).status);
  ASSERT_EQ(0, ::chdir(".."));
  piped_run run({"-live", "-picture"});
  run.feed(streamed(expected.wav));
  EXPECT_EQ(0, run.finish()) << run.err;
  const bytes picture = read_file("stdin.svg");
  std::string drawn(picture.begin(), picture.end());
  for (size_t at; (at = drawn.find("/dev/stdin")) != std::string::npos;) drawn.replace(at, 10, "stdin");
  const bytes from_file = read_file("file/stdin.svg");
  EXPECT_EQ(std::string(from_file.begin(), from_file.end()), drawn);
}

// -live reads with the standard decoder: the options of the others are refused with it.
TEST(Live, OnlyTheStandardDecoderReadsLive) {
  scoped_temp_dir dir;
  for (const std::string option : {"-display", "-matched", "-best", "-merge"}) {
    const run_result r = run_cli({"-live", option, "rec.wav"});
    EXPECT_EQ(1, r.status) << option;
    EXPECT_EQ("-live reads with the standard decoder alone: not with -display, -matched, -best "
              "or -merge\n",
              r.err)
        << option;
  }
}

}  // namespace
