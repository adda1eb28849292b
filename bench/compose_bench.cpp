// Composition speed, and the memory the WAV of a file takes while it is written. The 300-baud
// WAV is made one block at a time, so its peak memory must stay flat as the image grows (the
// peak_rss_kb counter); the 1200-baud record is modulated and appended in pieces for the same
// reason. Benchmarks run smallest image first, so a rising peak shows growth with the input.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tapeformat/compose.hpp"

namespace {

const tape_name bench_name = {'B', 'E', 'N', 'C', 'H', ' ', '.', 'B'};

std::vector<uint8_t> random_image(size_t n) {
  std::mt19937 gen(7);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = uint8_t(gen());
  return b;
}

// Lines of 20 to 99 printable bytes, each ending in LF.
std::vector<uint8_t> random_text(size_t n) {
  std::mt19937 gen(11);
  std::vector<uint8_t> t;
  while (t.size() < n) {
    size_t len = 20 + gen() % 80;
    for (size_t i = 0; i < len && t.size() < n; ++i) t.push_back(uint8_t(' ' + gen() % 95));
    if (t.size() < n) t.push_back('\n');
  }
  return t;
}

std::string scratch_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/fsktape-bench-" + std::to_string(::getpid()) +
         "-" + name;
}

double peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss);
}

// compose_binary of a 1 MiB image (the driver's largest) into a growing vector.
void compose_binary_1m(benchmark::State& state) {
  int32_t baud = int32_t(state.range(0));
  std::vector<uint8_t> image = random_image(1 << 20);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    out.shrink_to_fit();
    benchmark::DoNotOptimize(compose_binary(out, baud, bench_name, 0x0600, image));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
  state.counters["tape_bytes"] = double(out.size());
}
BENCHMARK(compose_binary_1m)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond);

// compose_text of 1 MiB of lines (argument 0), or of one line without a line end (1), which the
// splitter cuts into chunks without walking the rest of the line again for each.
void compose_text_1m(benchmark::State& state) {
  std::vector<uint8_t> text = random_text(1 << 20);
  if (state.range(0) == 1) std::replace(text.begin(), text.end(), uint8_t{'\n'}, uint8_t{'x'});
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(compose_text(out, 300, bench_name, text));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["tape_bytes"] = double(out.size());
}
BENCHMARK(compose_text_1m)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// image_to_wav into a fresh file, as the driver does for one input; the argument is the image
// size in bytes.
void image_to_wav_300(benchmark::State& state) {
  std::vector<uint8_t> image = random_image(size_t(state.range(0)));
  std::string path = scratch_path("image300.wav");
  for (auto _ : state) {
    ::unlink(path.c_str());
    if (image_to_wav(path, 300, bench_name, 0x0600, image) < 0)
      state.SkipWithError("image_to_wav failed");
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
  state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(image_to_wav_300)->Arg(1 << 12)->Arg(1 << 14)->Arg(1 << 16)
    ->Unit(benchmark::kMillisecond);

void image_to_wav_1200(benchmark::State& state) {
  std::vector<uint8_t> image = random_image(size_t(state.range(0)));
  std::string path = scratch_path("image1200.wav");
  for (auto _ : state) {
    ::unlink(path.c_str());
    if (image_to_wav(path, 1200, bench_name, 0x0600, image) < 0)
      state.SkipWithError("image_to_wav failed");
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
  state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(image_to_wav_1200)->Arg(1 << 14)->Arg(1 << 16)->Arg(1 << 18)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
