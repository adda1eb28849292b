// Small fixtures shared by the unit, end-to-end and benchmark programs: a scoped temporary
// directory, whole-file helpers, a runner for the built fsktape or any other command, the check
// for the outside tools (sox, minimodem) that some tests compare against, and a few makers of
// test data. A test file names them all with `using namespace test_support;`.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapeformat/compose.hpp"
#include "tapeformat/tape_name.hpp"
#include "test_wav.hpp"

namespace test_support {

// Creates a fresh directory under $TMPDIR (or /tmp), makes it the working directory for its
// lifetime, and removes it with everything inside at the end of scope.
class scoped_temp_dir {
 public:
  scoped_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/fsktape-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  scoped_temp_dir(const scoped_temp_dir&) = delete;
  scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;
  ~scoped_temp_dir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::filesystem::path old_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

inline std::string read_text(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f) << path;
  size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  ASSERT_EQ(bytes.size(), written) << path;
}

inline void write_text(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct run_result {
  int status = -1;   // exit status, or 128 + signal number when killed by a signal
  std::string out;   // standard output
  std::string err;   // standard error
};

// Waits for the child pid and returns its exit status, or 128 + the signal number when a
// signal killed it; with usage, what the child used (its peak memory in ru_maxrss).
inline int wait_for(pid_t pid, rusage* usage = nullptr) {
  int wstatus = 0;
  while (::wait4(pid, &wstatus, 0, usage) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Starts args[0] (looked up on PATH) with the given arguments in a child process, with standard
// input from /dev/null and standard output and error on out and err (-1: /dev/null). in_child,
// when given, runs in the child just before the command replaces it (to change its directory,
// limits or user); when it returns false the child ends with status 126. Returns the child's pid.
inline pid_t start_command(const std::vector<std::string>& args, int out, int err,
                           const std::function<bool()>& in_child = {}) {
  // Made before the fork: a child of a process with threads must not allocate.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(err >= 0 ? err : null, 2);
    if (in_child && !in_child()) std::_Exit(126);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  return pid;
}

// Runs args[0] (looked up on PATH) with the given arguments in the working directory, with
// standard input from /dev/null, and collects both output streams through temporary files (so
// large outputs cannot dead-lock a pipe). in_child as for start_command.
inline run_result run_command(const std::vector<std::string>& args,
                              const std::function<bool()>& in_child = {}) {
  run_result r;
  char out_name[] = "/tmp/fsktape-out-XXXXXX";
  char err_name[] = "/tmp/fsktape-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) std::abort();
  r.status = wait_for(start_command(args, out_fd, err_fd, in_child));
  ::close(out_fd);
  ::close(err_fd);
  r.out = read_text(out_name);
  r.err = read_text(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return r;
}

// The usage line the program prints when its command line is wrong, or holds no file.
inline const std::string usage =
    "fsktape [-300|-1200] [-s smoothing] [-m mid] [-t threshold] [-display] filename ...\n";

#ifdef FSKTAPE_BIN
// Runs the built fsktape with the given arguments in the working directory; in_child as for
// start_command.
inline run_result run_cli(const std::vector<std::string>& args,
                          const std::function<bool()>& in_child = {}) {
  std::vector<std::string> all{FSKTAPE_BIN};
  all.insert(all.end(), args.begin(), args.end());
  return run_command(all, in_child);
}
inline run_result run_cli(std::initializer_list<std::string> args) {
  return run_cli(std::vector<std::string>(args));
}
#endif

inline bool tool_on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

inline bool peers_required() {
  const char* v = std::getenv("FSKTAPE_REQUIRE_PEERS");
  return v && std::string(v) == "1";
}

// A tape name from its eight characters, as in name_of("HELLO .B").
inline tape_name name_of(const char (&text)[9]) {
  tape_name name;
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>(text[i]);
  return name;
}

// count bytes counting up from first (wrapping at 256).
inline std::vector<uint8_t> counting(size_t count, uint8_t first = 0) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// count bytes from mt19937 seeded with seed, the high byte of each number (the same with every
// standard library).
inline std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() >> 24);
  return bytes;
}

// The samples of image as the program records it (image_to_wav: a binary program at 0x1000),
// without the WAV header, made through the file path (removed before and after). Empty when the
// recording cannot be made.
inline std::vector<uint8_t> program_samples(const std::string& path, int32_t baud,
                                            const tape_name& name,
                                            const std::vector<uint8_t>& image) {
  ::unlink(path.c_str());
  std::vector<uint8_t> samples;
  if (image_to_wav(path, baud, name, 0x1000, image) >= 0) samples = read_file(path);
  ::unlink(path.c_str());
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min<size_t>(44, samples.size())));
  return samples;
}

// The little-endian 32-bit number at offset of b (which must hold it), as a WAV's size fields.
inline uint32_t le32_at(const std::vector<uint8_t>& b, size_t offset) {
  return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | uint32_t{b[offset + 3]} << 24;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Standard normal numbers from mt19937 by Box-Muller, the same with every standard library.
struct gauss {
  std::mt19937 rng;
  explicit gauss(uint32_t seed) : rng(seed) {}
  double next() {
    const double u1 = (rng() + 1.0) / 4294967297.0, u2 = rng() / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }
};

// What an extractor returns and prints for an image. It runs on an exact-size copy, so that a
// read past the end is caught by the sanitizers.
struct extracted {
  int32_t result;
  std::string err;
};

template <typename Extractor>
extracted extract_exact(Extractor extractor, const std::vector<uint8_t>& image) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[image.size()]);
  std::copy(image.begin(), image.end(), exact.get());
  testing::internal::CaptureStderr();
  int32_t result = extractor(std::span<const uint8_t>(exact.get(), image.size()));
  return {result, testing::internal::GetCapturedStderr()};
}

}  // namespace test_support

// Skips the test when an outside tool is missing, or fails it where FSKTAPE_REQUIRE_PEERS=1
// (as in CI), where a missing peer must not pass for a green run.
#define REQUIRE_PEER(tool)                                                                 \
  do {                                                                                     \
    if (!test_support::tool_on_path(tool)) {                                               \
      if (test_support::peers_required()) FAIL() << "required peer tool missing: " << tool; \
      GTEST_SKIP() << "peer tool " << tool << " is not installed; skipping";               \
    }                                                                                      \
  } while (0)
