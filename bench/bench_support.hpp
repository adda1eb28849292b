// What the benchmarks that run the built program and outside tools as processes share: a
// directory for their recordings, the length of recording asked for, a runner that measures a
// child's peak memory, and minimodem's command line for the tape's framing.
//
//   FSKTAPE_BENCH_DIR=dir      the recordings are made in dir and kept there, for other
//                              measurements (else in a directory of the run's own, removed at
//                              exit)
//   FSKTAPE_BENCH_MINUTES=n    recordings of n minutes where a benchmark offers it (else 10)
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tapeformat/tape_name.hpp"
#include "test_support.hpp"

namespace bench_support {

inline const tape_name bench_name = {'B', 'E', 'N', 'C', 'H', ' ', '.', 'B'};

// The directory for one benchmark program's files, made when it is constructed: FSKTAPE_BENCH_DIR
// when that is set, else $TMPDIR (or /tmp)/fsktape-<name>-<pid>, removed with everything in it
// when the program ends.
class scratch_space {
 public:
  explicit scratch_space(const std::string& name) {
    const char* kept = std::getenv("FSKTAPE_BENCH_DIR");
    kept_ = kept && *kept;
    if (kept_) {
      path_ = kept;
    } else {
      const char* tmp = std::getenv("TMPDIR");
      path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fsktape-" + name + "-" +
              std::to_string(::getpid());
    }
    ::mkdir(path_.c_str(), 0755);
  }
  scratch_space(const scratch_space&) = delete;
  scratch_space& operator=(const scratch_space&) = delete;
  ~scratch_space() {
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool kept_ = false;
};

// FSKTAPE_BENCH_MINUTES, or 10.
inline int minutes() {
  const char* m = std::getenv("FSKTAPE_BENCH_MINUTES");
  return m && std::atoi(m) > 0 ? std::atoi(m) : 10;
}

// Runs args[0] (looked up on PATH) in dir with its output thrown away; returns the child's peak
// memory in KiB.
inline long run_quietly(const std::vector<std::string>& args, const std::string& dir) {
  rusage usage{};
  test_support::wait_for(
      test_support::start_command(args, -1, -1, [&dir] { return ::chdir(dir.c_str()) == 0; }),
      &usage);
  return usage.ru_maxrss;
}

// minimodem reading the recording at baud as the machine frames its bytes: 1200 Hz for 0,
// 2400 Hz for 1, one start bit, eight data bits, two stop bits; the bytes on standard output.
inline std::vector<std::string> minimodem_rx(const std::string& wav, int32_t baud) {
  return {"minimodem", "--rx", "-q", "-f", wav, std::to_string(baud), "-M", "2400", "-S",
          "1200", "--startbits", "1", "--stopbits", "2", "-8"};
}

// Writes the bytes as the whole file at path, or ends the program: a benchmark of a recording
// that was not written measures nothing.
inline void write_or_abort(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    std::abort();
}

}  // namespace bench_support
