// The whole WAV conversion of a 10-minute worn recording with -best, beside -matched and the
// standard decoder, side by side in one run, each as its own process (its peak memory the
// peak_rss_kb counter, from wait4). The target: -best within twice the time of -matched on a
// machine of 4 cores or more; -best reads a mono recording three ways and a stereo one seven,
// the matched readings each in a thread of its own.
//
// The recordings are composed by the program's own code (at 300 baud 45 blocks of 256 bytes,
// each after its second of silence; at 1200 baud one record of 64 KiB), worn by the cassette
// chain of tests/cassette.hpp (12 dB of white noise, 1% wow; for stereo a right channel 3 dB
// weaker and a quarter of a millisecond late) and written as 16-bit PCM at 44100 Hz;
// FSKTAPE_BENCH_DIR=dir keeps them in dir. The time is wall time, since the work is done by the
// child processes; compare the rows of one run, as the machine may be shared.
#include <algorithm>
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

// state.range(0): baud; range(1): 1 for stereo.
void convert(benchmark::State& state, const char* option) {
  const int32_t baud = static_cast<int32_t>(state.range(0));
  const std::string& wav = recording(baud, state.range(1) != 0);
  std::vector<std::string> args{FSKTAPE_BIN, "-" + std::to_string(baud)};
  if (*option) args.push_back(option);
  args.push_back(wav);
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, bench_support::run_quietly(args, scratch.path()));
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
