// The cost of reading a recording live (-live) against reading it whole: the standard decoder on
// a recording of FSKTAPE_BENCH_MINUTES (10) minutes of 300-baud blocks with a second of silence
// before each, as image_to_wav makes it, read from a file both ways. The live reading reads the
// samples after the last burst anew every quarter of a second of audio, so it costs more; what
// matters is that it stays far faster than the audio plays.
//
// And the peak memory of the built program reading that recording from a pipe as a capture
// gives it (16-bit stereo, sizes unstated): without -live the whole pipe is held for the
// decoder's passes; with -live it is let go of as it is read.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "standard/standard.hpp"
#include "standard/live.hpp"
#include "tapeformat/compose.hpp"

namespace {

const bench_support::scratch_space scratch("live");

// The recording, made once: about 27 bytes a second of tape, less the silences.
const std::string& recording() {
  static std::string path;
  if (path.empty()) {
    path = scratch.file("blocks300.wav");
    std::mt19937 random(1);
    std::vector<uint8_t> image(
        static_cast<size_t>(std::min(bench_support::minutes() * 60 * 24, 0xE000)));
    for (uint8_t& b : image) b = static_cast<uint8_t>(random());
    if (image_to_wav(path, 300, bench_support::bench_name, 0x1000, image) < 0) std::abort();
  }
  return path;
}

// The recording as 16-bit stereo with the sizes a program writing into a pipe states, made once
// into a file a piece at a time: the process that starts the program stays small, since a
// child's peak memory counts what it shared with its parent before it became the program.
const std::string& capture() {
  static std::string path;
  if (path.empty()) {
    path = scratch.file("capture.wav");
    std::FILE* in = std::fopen(recording().c_str(), "rb");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!in || !out) std::abort();
    const std::vector<uint8_t> header = test_support::riff(
        {test_support::fmt_chunk(2, 44100, 16), test_support::chunk("data", {}, 0xFFFFFFFF)},
        0xFFFFFFFF);
    std::fwrite(header.data(), 1, header.size(), out);
    std::vector<uint8_t> piece(65536), wide;
    std::fseek(in, 44, SEEK_SET);
    for (size_t n; (n = std::fread(piece.data(), 1, piece.size(), in)) > 0;) {
      wide.clear();
      for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 2; ++c)
          test_support::put_le(wide, static_cast<uint32_t>((piece[i] - 128) * 256) & 0xFFFF, 2);
      std::fwrite(wide.data(), 1, wide.size(), out);
    }
    std::fclose(in);
    if (std::fclose(out) != 0) std::abort();
  }
  return path;
}

// fsktape with the options on the capture from a pipe, fed a piece at a time; its peak memory in
// KiB.
long capture_peak_kib(const std::vector<std::string>& options) {
  std::FILE* in = std::fopen(capture().c_str(), "rb");
  int ends[2];
  if (!in || ::pipe(ends) != 0) std::abort();
  std::vector<std::string> args{FSKTAPE_BIN};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("/dev/stdin");
  const int read_end = ends[0], write_end = ends[1];
  const pid_t pid = test_support::start_command(args, -1, -1, [=] {
    ::close(write_end);
    return ::chdir(scratch.path().c_str()) == 0 && ::dup2(read_end, 0) == 0;
  });
  ::close(read_end);
  std::vector<uint8_t> piece(65536);
  for (size_t n; (n = std::fread(piece.data(), 1, piece.size(), in)) > 0;)
    if (::write(write_end, piece.data(), n) != static_cast<ssize_t>(n)) break;
  std::fclose(in);
  ::close(write_end);
  rusage usage{};
  test_support::wait_for(pid, &usage);
  return usage.ru_maxrss;
}

void BM_capture_memory(benchmark::State& state, std::vector<std::string> options) {
  long peak = 0;
  for (auto _ : state) peak = capture_peak_kib(options);
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["capture_MiB"] =
      static_cast<double>(std::filesystem::file_size(capture())) / (1 << 20);
}
// First, while this process is small.
BENCHMARK_CAPTURE(BM_capture_memory, standard, std::vector<std::string>{})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_capture_memory, live, std::vector<std::string>{"-live"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void report(benchmark::State& state, const tape_reading& reading) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * reading.frames);
  state.counters["bursts"] = static_cast<double>(reading.bursts.size());
}

void BM_read_whole(benchmark::State& state) {
  const std::string& path = recording();
  tape_reading reading;
  for (auto _ : state) benchmark::DoNotOptimize(read_wav(reading, path, 300, 3, 1400, -1, false));
  report(state, reading);
}
BENCHMARK(BM_read_whole)->Unit(benchmark::kMillisecond);

void BM_read_live(benchmark::State& state) {
  const std::string& path = recording();
  tape_reading reading;
  for (auto _ : state) {
    input_file in = open_input(path);
    benchmark::DoNotOptimize(
        read_live(reading, in, 300, 3, 1400, -1, [](const burst_reading&) { return true; }));
  }
  report(state, reading);
}
BENCHMARK(BM_read_live)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
