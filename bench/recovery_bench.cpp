// The whole WAV conversion of a 10-minute worn recording with -best, beside -matched and the
// standard decoder, side by side in one run, each as its own process: its peak memory the
// peak_rss_kb counter (from wait4), and how many times over it read the recording the
// file_reads counter (the bytes it read, from /proc, over the recording's size). The targets:
// -best within 1.3 times the time of -matched on 4 cores (taskset -c 0-3), under 64 MiB for an
// hour of 16-bit stereo, and the recording read at most three times; -best reads a mono
// recording three ways and a stereo one seven, the readings side by side.
//
// The recordings are composed by the program's own code (at 300 baud 45 blocks of 256 bytes,
// each after its second of silence; at 1200 baud one record of 64 KiB), worn by the cassette
// chain of tests/cassette.hpp (12 dB of white noise, 1% wow; for stereo a right channel 3 dB
// weaker and a quarter of a millisecond late) and written as 16-bit PCM at 44100 Hz;
// FSKTAPE_BENCH_DIR=dir keeps them in dir. The time is wall time, since the work is done by the
// child processes; compare the rows of one run, as the machine may be shared.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "cassette.hpp"
#include "test_support.hpp"

namespace {

const bench_support::scratch_space scratch("recovery-bench");

// The worn 10-minute recording at baud, mono or stereo, made once per process.
const std::string& recording(int32_t baud, bool stereo) {
  static std::string paths[4];
  std::string& path = paths[(baud == 1200 ? 2 : 0) + (stereo ? 1 : 0)];
  if (!path.empty()) return path;
  const std::vector<uint8_t> samples = test_support::program_samples(
      scratch.file("clean.wav"), baud, bench_support::bench_name,
      test_support::random_bytes(baud == 1200 ? 65536 : 45 * 256, 3));
  if (samples.empty()) std::abort();
  cassette::wear w{.wow_depth = 0.01, .wow_hz = 1.0, .snr_db = 12.0, .seed = 7};
  if (stereo) {
    w.stereo = true;
    w.right_gain = 0.7;
    w.right_delay_ms = 0.25;
  }
  path = scratch.file("worn" + std::to_string(baud) + (stereo ? "s" : "m") + ".wav");
  bench_support::write_or_abort(path, cassette::wear_out(samples, w));
  return path;
}

// What one run of a child cost: its peak memory in KiB and the bytes it read.
struct child_cost {
  long peak_kb = 0;
  long long read = 0;
};

// Runs args in dir with its output thrown away. The child is looked at once it has ended and
// before it is reaped, when /proc still holds the bytes it read (every read and pread of it).
child_cost run_counting(const std::vector<std::string>& args, const std::string& dir) {
  child_cost cost;
  const pid_t pid =
      test_support::start_command(args, -1, -1, [&dir] { return ::chdir(dir.c_str()) == 0; });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  if (std::FILE* io = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, io))
      if (std::sscanf(line, "rchar: %lld", &cost.read) == 1) break;
    std::fclose(io);
  }
  rusage usage{};
  test_support::wait_for(pid, &usage);
  cost.peak_kb = usage.ru_maxrss;
  return cost;
}

// state.range(0): baud; range(1): 1 for stereo.
void convert(benchmark::State& state, const char* option) {
  const int32_t baud = static_cast<int32_t>(state.range(0));
  const std::string& wav = recording(baud, state.range(1) != 0);
  std::vector<std::string> args{FSKTAPE_BIN, "-" + std::to_string(baud)};
  if (*option) args.push_back(option);
  args.push_back(wav);
  child_cost most;
  for (auto _ : state) {
    const child_cost cost = run_counting(args, scratch.path());
    most.peak_kb = std::max(most.peak_kb, cost.peak_kb);
    most.read = std::max(most.read, cost.read);
  }
  struct stat st{};
  const double size = ::stat(wav.c_str(), &st) == 0 && st.st_size > 0 ? st.st_size : 1.0;
  state.counters["peak_rss_kb"] = static_cast<double>(most.peak_kb);
  state.counters["file_reads"] = static_cast<double>(most.read) / size;
}

void fsktape_default(benchmark::State& state) { convert(state, ""); }
void fsktape_matched(benchmark::State& state) { convert(state, "-matched"); }
void fsktape_best(benchmark::State& state) { convert(state, "-best"); }

// Makes the recordings before the first timed run.
void make_recordings(benchmark::State& state) {
  for (auto _ : state)
    for (int32_t baud : {300, 1200})
      for (bool stereo : {false, true}) benchmark::DoNotOptimize(recording(baud, stereo).size());
}

#define FSK_RECOVERY_ARGS \
  ArgsProduct({{300, 1200}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
BENCHMARK(make_recordings)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(fsktape_default)->FSK_RECOVERY_ARGS;
BENCHMARK(fsktape_matched)->FSK_RECOVERY_ARGS;
BENCHMARK(fsktape_best)->FSK_RECOVERY_ARGS;

}  // namespace

BENCHMARK_MAIN();
