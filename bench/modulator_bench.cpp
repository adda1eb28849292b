// Modulation throughput, and the whole conversion of a 64 KiB tape image into a 300-baud WAV
// against plainly writing a file of the same size. Input bytes per second are reported, so the
// 300- and 1200-baud figures compare what a user waits for per byte of tape image.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "modulator/modulator.hpp"
#include "wavfile/wavfile.hpp"

namespace {

std::vector<uint8_t> tape_image(size_t n) {
  std::mt19937 gen(42);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = uint8_t(gen());
  return b;
}

std::string scratch_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/fsktape-bench-" + std::to_string(::getpid()) +
         "-" + name;
}

void modulate_throughput(benchmark::State& state) {
  int32_t baud = int32_t(state.range(0));
  std::vector<uint8_t> input = tape_image(4096);
  std::vector<uint8_t> out;
  out.reserve(size_t(modulated_size(baud, int64_t(input.size()))));
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(modulate_bytes(out, baud, input));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
  state.counters["samples/s"] = benchmark::Counter(
      double(out.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(modulate_throughput)->Arg(300)->Arg(1200)->Unit(benchmark::kMicrosecond);

// bin_to_wav of 64 KiB at 300 baud into a fresh file, as the driver does for one input.
void bin_to_wav_64k_300(benchmark::State& state) {
  std::vector<uint8_t> input = tape_image(65536);
  std::string path = scratch_path("bin.wav");
  for (auto _ : state) {
    ::unlink(path.c_str());
    if (bin_to_wav(path, 300, input) < 0) state.SkipWithError("bin_to_wav failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
  state.counters["wav_bytes"] = double(file_size(path));
  ::unlink(path.c_str());
}
BENCHMARK(bin_to_wav_64k_300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: write as many zero bytes as that WAV holds, 64 KiB at a time.
void write_same_size(benchmark::State& state) {
  std::vector<uint8_t> input = tape_image(65536);
  std::string path = scratch_path("zero.out");
  ::unlink(path.c_str());
  if (bin_to_wav(path, 300, input) < 0) state.SkipWithError("bin_to_wav failed");
  int64_t total = file_size(path);
  std::vector<uint8_t> zeros(65536, 0);
  for (auto _ : state) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) {
      state.SkipWithError("cannot open");
      break;
    }
    for (int64_t left = total; left > 0;) {
      ssize_t w = ::write(fd, zeros.data(), size_t(std::min<int64_t>(left, int64_t(zeros.size()))));
      if (w <= 0) break;
      left -= w;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
  state.counters["wav_bytes"] = double(total);
  ::unlink(path.c_str());
}
BENCHMARK(write_same_size)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
