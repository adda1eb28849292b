// The whole WAV conversion of a 10-minute 44100 Hz recording, side by side in one run: fsktape
// with -matched, fsktape with its default decoder, and minimodem --rx on the same file, each as
// its own process (so that its peak memory is its own: the peak_rss_kb counter, from wait4).
// The recordings are composed by the program's own code: at 300 baud 45 blocks of 256 bytes,
// each after its second of silence; at 1200 baud one record of 64 KiB. Both carry white noise
// at 12 dB SNR, near the most the default decoder reads through. FSKTAPE_BENCH_MINUTES=60 makes
// an hour of each (270 blocks; six records one after the other, each after its second of
// silence); FSKTAPE_BENCH_DIR=dir keeps the recordings in dir. The time is wall time, since the
// work is done by the child processes; compare the rows of one run, as the machine may be
// shared.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "tapeformat/compose.hpp"
#include "test_support.hpp"
#include "wavfile/wavfile.hpp"

namespace {

const tape_name bench_name = {'B', 'E', 'N', 'C', 'H', ' ', '.', 'B'};

// FSKTAPE_BENCH_DIR keeps the recordings there, for other measurements.
const char* kept_dir() {
  const char* kept = std::getenv("FSKTAPE_BENCH_DIR");
  return kept && *kept ? kept : nullptr;
}

std::string scratch_dir() {
  if (kept_dir()) return kept_dir();
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/fsktape-matched-bench-" +
         std::to_string(::getpid());
}

// Removes the recordings when the program ends, unless they are to be kept.
struct scratch_cleanup {
  ~scratch_cleanup() {
    if (kept_dir()) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
  }
} cleanup_at_exit;

int minutes() {
  const char* m = std::getenv("FSKTAPE_BENCH_MINUTES");
  return m && std::atoi(m) > 0 ? std::atoi(m) : 10;
}

// The noisy recording at baud (10 minutes, or FSKTAPE_BENCH_MINUTES), made once per process.
const std::string& recording(int32_t baud) {
  static std::string paths[2];
  std::string& path = paths[baud == 1200 ? 1 : 0];
  if (!path.empty()) return path;
  const std::string dir = scratch_dir();
  ::mkdir(dir.c_str(), 0755);
  path = dir + "/tape" + std::to_string(baud) + ".wav";
  const std::string clean = dir + "/clean" + std::to_string(baud) + ".wav";
  std::mt19937 gen(3);
  ::unlink(clean.c_str());
  // A 1200-baud record of 64 KiB plays for 10 minutes: longer recordings hold more records.
  const int tapes = baud == 1200 ? std::max(1, minutes() / 10) : 1;
  for (int t = 0; t < tapes; ++t) {
    std::vector<uint8_t> image(baud == 1200 ? 65536 : static_cast<size_t>(45 * 256 * minutes() / 10));
    for (uint8_t& b : image) b = static_cast<uint8_t>(gen() >> 24);
    if (image_to_wav(clean, baud, bench_name, 0x1000, image) < 0) std::abort();
  }
  std::vector<uint8_t> samples = test_support::read_file(clean);
  samples.erase(samples.begin(), samples.begin() + 44);
  const double amplitude = 48.0, sigma = amplitude / std::pow(10.0, 12.0 / 20.0);
  std::normal_distribution<double> noise(0.0, sigma);
  for (uint8_t& s : samples) {
    const double v = 128.0 + (s - 127.5) / 127.5 * amplitude + noise(gen);
    s = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
  }
  if (wav_create(path, samples) < 0) std::abort();
  ::unlink(clean.c_str());
  return path;
}

void convert(benchmark::State& state, const std::vector<std::string>& args) {
  const std::string dir = scratch_dir();
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, bench_support::run_quietly(args, dir));
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

void fsktape_matched(benchmark::State& state) {
  const int32_t baud = static_cast<int32_t>(state.range(0));
  const std::string& wav = recording(baud);
  convert(state, {FSKTAPE_BIN, "-matched", "-" + std::to_string(baud), wav});
}

void fsktape_default(benchmark::State& state) {
  const int32_t baud = static_cast<int32_t>(state.range(0));
  const std::string& wav = recording(baud);
  convert(state, {FSKTAPE_BIN, "-" + std::to_string(baud), wav});
}

void minimodem_rx(benchmark::State& state) {
  if (!test_support::tool_on_path("minimodem")) {
    state.SkipWithError("minimodem is not installed");
    return;
  }
  const int32_t baud = static_cast<int32_t>(state.range(0));
  const std::string& wav = recording(baud);
  convert(state, {"minimodem", "--rx", "-q", "-f", wav, std::to_string(baud), "-M", "2400", "-S",
                  "1200", "--startbits", "1", "--stopbits", "2", "-8"});
}

// The WAV's data size, for the memory target (peak about twice this at most).
void wav_data_size(benchmark::State& state) {
  const int32_t baud = static_cast<int32_t>(state.range(0));
  const std::string& wav = recording(baud);
  for (auto _ : state) benchmark::DoNotOptimize(wav.size());
  state.counters["data_kb"] = static_cast<double>(test_support::read_file(wav).size() - 44) / 1024;
}

BENCHMARK(wav_data_size)->Arg(300)->Arg(1200)->Iterations(1);
// Wall time: the work is done by the child processes.
BENCHMARK(fsktape_matched)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(fsktape_default)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(minimodem_rx)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
