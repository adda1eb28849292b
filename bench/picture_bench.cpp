// -picture over many short recordings, beside the same run without it, each run as its own
// process: the picture's cost a recording must not grow with the recordings before it. The
// recordings are one short program composed by the program's own code, given n times under n
// names (hard links). Compare the time per recording (the per_recording_ms counter) down the
// rows of one run, as the machine may be shared.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "tapeformat/compose.hpp"

namespace {

const bench_support::scratch_space scratch("picture-bench");

// The names of n recordings of one short program, made once per process.
std::vector<std::string> recordings(size_t n) {
  static std::vector<std::string> names;
  if (names.empty() && image_to_wav(scratch.file("r0.wav"), 300, bench_support::bench_name,
                                    0x2000, std::vector<uint8_t>(30, 0x41)) < 0)
    std::abort();
  if (names.empty()) names.push_back(scratch.file("r0.wav"));
  while (names.size() < n) {
    const std::string name = scratch.file("r" + std::to_string(names.size()) + ".wav");
    if (::link(names.front().c_str(), name.c_str()) != 0) std::abort();
    names.push_back(name);
  }
  return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n)};
}

void convert(benchmark::State& state, bool picture) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::string> args{FSKTAPE_BIN};
  if (picture) args.push_back("-picture");
  for (const std::string& r : recordings(n)) args.push_back(r);
  const std::string out = scratch.file("out");
  ::mkdir(out.c_str(), 0755);
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bench_support::run_quietly(args, out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["per_recording_ms"] =
      1000.0 * seconds / static_cast<double>(state.iterations()) / static_cast<double>(n);
}

void fsktape_plain(benchmark::State& state) { convert(state, false); }
void fsktape_picture(benchmark::State& state) { convert(state, true); }

#define FSK_PICTURE_ARGS \
  RangeMultiplier(2)->Range(50, 800)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
BENCHMARK(fsktape_plain)->FSK_PICTURE_ARGS;
BENCHMARK(fsktape_picture)->FSK_PICTURE_ARGS;

}  // namespace

BENCHMARK_MAIN();
