// S-record files and tape extraction at the sizes the driver works with: a 1 MiB memory image
// written and loaded back, and a tape image of a 64 KiB binary program (256 blocks, each one
// S-record append) or of one 64 KiB 1200-baud record, extracted into files. Input bytes per
// second are reported; plainly writing a file of the same size is the yardstick.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "srecord/srecord.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"

namespace {

std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// A fresh working directory for the extractors, which write into the current directory.
struct scratch_dir {
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::path path;
  scratch_dir() {
    const char* base = std::getenv("TMPDIR");
    path = std::filesystem::path(base && *base ? base : "/tmp") /
           ("fsktape-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    std::filesystem::current_path(path);
  }
  ~scratch_dir() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(path);
  }
};

const tape_name bench_name = {'B', 'E', 'N', 'C', 'H', ' ', '.', 'B'};

void plain_write(benchmark::State& state) {
  scratch_dir dir;
  std::vector<uint8_t> data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int fd = ::open("plain", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    benchmark::DoNotOptimize(::write(fd, data.data(), data.size()));
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(plain_write)->Arg(1 << 20);

void srecord_create(benchmark::State& state) {
  scratch_dir dir;
  std::vector<uint8_t> data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(srec_create("image.s28", data, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(srecord_create)->Arg(1 << 20);

void srecord_load(benchmark::State& state) {
  scratch_dir dir;
  std::vector<uint8_t> data = random_bytes(static_cast<size_t>(state.range(0)));
  if (srec_create("image.s28", data, 0) < 0) state.SkipWithError("cannot write the file");
  std::vector<uint8_t> image(0x100000);
  for (auto _ : state) {
    int32_t lowest = 0;
    benchmark::DoNotOptimize(srec_load("image.s28", image, lowest, true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(srecord_load)->Arg(1 << 20);

void extract_blocks_300(benchmark::State& state) {
  scratch_dir dir;
  std::vector<uint8_t> data = random_bytes(64 * 1024);
  std::vector<uint8_t> tape;
  for (int32_t block = 0; block < 256; ++block)
    build_block300(tape, bench_name, 1, 1, block + 1, 0x1000 + block * 256,
                   std::span<const uint8_t>(data).subspan(static_cast<size_t>(block) * 256), 256);
  build_block300(tape, bench_name, 1, 1, 256, 0x1000 + 255 * 256, {}, 0);
  std::fflush(stderr);
  int saved = ::dup(2);  // the listing goes to standard error; keep it off the report
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  for (auto _ : state) benchmark::DoNotOptimize(extract_300(tape));
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tape.size()));
}
BENCHMARK(extract_blocks_300);

void extract_record_1200(benchmark::State& state) {
  scratch_dir dir;
  std::vector<uint8_t> data = random_bytes(64 * 1024);
  std::vector<uint8_t> tape;
  build_record1200(tape, bench_name, 0, 0xFFFF, data, 0, 0, std::nullopt);
  std::fflush(stderr);
  int saved = ::dup(2);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  for (auto _ : state) benchmark::DoNotOptimize(extract_1200(tape));
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tape.size()));
}
BENCHMARK(extract_record_1200);

}  // namespace

BENCHMARK_MAIN();
