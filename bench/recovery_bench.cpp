// The whole WAV conversion of a 10-minute worn recording with -best, beside -matched and the
// standard decoder, side by side in one run, each as its own process (its peak memory the
// peak_rss_kb counter, from wait4). The target: -best within twice the time of -matched on a
// machine of 4 cores or more; -best reads a mono recording three ways and a stereo one seven,
// the matched readings each in a thread of its own.
//
// The recordings are composed by the program's own code (at 300 baud 45 blocks of 256 bytes,
// each after its second of silence; at 1200 baud one record of 64 KiB), worn by the cassette
// chain of tests/cassette.hpp (12 dB of white noise, 1% wow; for stereo a right channel 3 dB
// weaker and a quarter of a millisecond late) and written as 16-bit PCM at 44100 Hz. The time is
// wall time, since the work is done by the child processes; compare the rows of one run, as the
// machine may be shared.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cassette.hpp"
#include "tapeformat/compose.hpp"
#include "test_support.hpp"

namespace {

const tape_name bench_name = {'B', 'E', 'N', 'C', 'H', ' ', '.', 'B'};

std::string scratch_dir() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/fsktape-recovery-bench-" +
         std::to_string(::getpid());
}

struct scratch_cleanup {
  ~scratch_cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
  }
} cleanup_at_exit;

// The worn 10-minute recording at baud, mono or stereo, made once per process.
const std::string& recording(int32_t baud, bool stereo) {
  static std::string paths[4];
  std::string& path = paths[(baud == 1200 ? 2 : 0) + (stereo ? 1 : 0)];
  if (!path.empty()) return path;
  const std::string dir = scratch_dir();
  ::mkdir(dir.c_str(), 0755);
  const std::string clean = dir + "/clean" + std::to_string(baud) + ".wav";
  if (!test_support::file_exists(clean)) {
    std::mt19937 gen(3);
    std::vector<uint8_t> image(baud == 1200 ? 65536 : 45 * 256);
    for (uint8_t& b : image) b = static_cast<uint8_t>(gen() >> 24);
    if (image_to_wav(clean, baud, bench_name, 0x1000, image) < 0) std::abort();
  }
  std::vector<uint8_t> samples = test_support::read_file(clean);
  samples.erase(samples.begin(), samples.begin() + 44);
  cassette::wear w{.wow_depth = 0.01, .wow_hz = 1.0, .snr_db = 12.0, .seed = 7};
  if (stereo) {
    w.stereo = true;
    w.right_gain = 0.7;
    w.right_delay_ms = 0.25;
  }
  path = dir + "/worn" + std::to_string(baud) + (stereo ? "s" : "m") + ".wav";
  const std::vector<uint8_t> wav = cassette::wear_out(samples, w);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(wav.data(), 1, wav.size(), f) != wav.size()) std::abort();
  std::fclose(f);
  return path;
}

// Runs argv in dir with its output thrown away; returns the child's peak memory in KiB.
long run_quietly(const std::vector<std::string>& args, const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) std::_Exit(126);
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null) {
      ::dup2(fileno(null), 1);
      ::dup2(fileno(null), 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  return usage.ru_maxrss;
}

// state.range(0): baud; range(1): 1 for stereo.
void convert(benchmark::State& state, const char* option) {
  const int32_t baud = static_cast<int32_t>(state.range(0));
  const std::string& wav = recording(baud, state.range(1) != 0);
  std::vector<std::string> args{FSKTAPE_BIN, "-" + std::to_string(baud)};
  if (*option) args.push_back(option);
  args.push_back(wav);
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, run_quietly(args, scratch_dir()));
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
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
