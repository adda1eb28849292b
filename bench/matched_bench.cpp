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
//
// A real tape is mostly one continuous carrier: the burst_* benchmarks read one burst that plays
// for the whole length (random bytes framed without a gap, a second of silence on either side),
// 16-bit at 44100 Hz, gently band-limited, with noise at 12 dB SNR; in mono and in stereo (the
// right channel with noise of its own). Each runs on 4 cores and on 1 (taskset, the second
// argument; the decoder takes as many threads as it is given cores), minimodem on mono.
// burst_bare_bank is the yardstick of what -matched costs over its filters: in this process, on
// one thread, the recording read from its file a piece at a time into the tone bank alone, its
// filters (both tones and their 3rd and 5th harmonics, per channel: 12 of them for stereo) read
// once a bit.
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
#include "common/input_file.hpp"
#include "matched/stages.hpp"
#include "modulator/modulator.hpp"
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

// One continuous burst of minutes() minutes at baud, 16-bit mono or stereo, made once per process.
const std::string& burst_recording(int32_t baud, int channels) {
  static std::string paths[2][2];
  std::string& path = paths[baud == 1200 ? 1 : 0][channels - 1];
  if (!path.empty()) return path;
  const std::string dir = scratch_dir();
  ::mkdir(dir.c_str(), 0755);
  path = dir + "/burst" + std::to_string(baud) + (channels == 2 ? "_stereo" : "_mono") + ".wav";
  const size_t count = static_cast<size_t>(baud) * 60 * static_cast<size_t>(minutes()) / 11;
  std::vector<uint8_t> square;
  if (modulate_silence(square, 1) < 0) std::abort();
  if (modulate_bytes(square, baud, test_support::random_bytes(count, 7)) < 0) std::abort();
  if (modulate_silence(square, 1) < 0) std::abort();
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, 0.6f / std::pow(10.0f, 12.0f / 20.0f));
  std::vector<uint8_t> data;
  data.reserve(square.size() * 2 * static_cast<size_t>(channels));
  float smooth = 0.0f;
  for (const uint8_t s : square) {
    smooth += 0.5f * ((s - 127.5f) / 127.5f - smooth);
    for (int c = 0; c < channels; ++c) {
      const float v = std::clamp(0.6f * smooth + noise(gen), -1.0f, 1.0f);
      test_support::put_le(data, static_cast<uint16_t>(std::lround(32767.0f * v)), 2);
    }
  }
  std::vector<uint8_t>().swap(square);
  bench_support::write_or_abort(
      path, test_support::riff({test_support::fmt_chunk(static_cast<uint32_t>(channels), 44100, 16),
                                test_support::chunk("data", data)}));
  return path;
}

// args run on the first `cores` cores (all of them when taskset is missing).
std::vector<std::string> on_cores(int64_t cores, std::vector<std::string> args) {
  if (!test_support::tool_on_path("taskset")) return args;
  args.insert(args.begin(), {"taskset", "-c", cores == 1 ? "0" : "0-" + std::to_string(cores - 1)});
  return args;
}

void burst_matched_mono(benchmark::State& state) {
  const int32_t baud = static_cast<int32_t>(state.range(0));
  convert(state, on_cores(state.range(1), {FSKTAPE_BIN, "-matched", "-" + std::to_string(baud),
                                           burst_recording(baud, 1)}));
}

void burst_matched_stereo(benchmark::State& state) {
  const int32_t baud = static_cast<int32_t>(state.range(0));
  convert(state, on_cores(state.range(1), {FSKTAPE_BIN, "-matched", "-" + std::to_string(baud),
                                           burst_recording(baud, 2)}));
}

void burst_minimodem_mono(benchmark::State& state) {
  if (!test_support::tool_on_path("minimodem")) {
    state.SkipWithError("minimodem is not installed");
    return;
  }
  const int32_t baud = static_cast<int32_t>(state.range(0));
  convert(state, on_cores(state.range(1), bench_support::minimodem_rx(burst_recording(baud, 1), baud)));
}

void burst_bare_bank(benchmark::State& state) {
  const int32_t baud = static_cast<int32_t>(state.range(0));
  const std::string& wav = burst_recording(baud, static_cast<int>(state.range(1)));
  double sum = 0.0;
  for (auto _ : state) {
    input_file input = open_input(wav);
    pcm_source source;
    if (!pcm_open(input, source)) std::abort();
    matched::frame_supply r;
    r.rate = static_cast<int32_t>(source.rate);
    r.channels = r.stored_channels = source.channels;
    r.bits = source.bits;
    r.frames = source.frames;
    r.source = &source;
    const double bit = static_cast<double>(r.rate) / baud;
    matched::tone_bank b = matched::make_bank(r, 1.0, static_cast<int>(std::lround(bit)), matched::max_harmonics);
    matched::bank_begin(b, r, 0);
    for (double at = bit; at < static_cast<double>(r.frames); at += bit) {
      matched::bank_advance(b, r, std::llround(at));
      matched::bank_evaluate(b, true);
      sum += b.sum[0].real();
    }
  }
  benchmark::DoNotOptimize(sum);
}

void burst_arguments(benchmark::internal::Benchmark* b) {
  for (int64_t baud : {300, 1200})
    for (int64_t cores : {4, 1}) b->Args({baud, cores});
  b->ArgNames({"baud", "cores"})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

BENCHMARK(wav_data_size)->Arg(300)->Arg(1200)->Iterations(1);
// Wall time: the work is done by the child processes.
BENCHMARK(fsktape_matched)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(fsktape_default)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(minimodem_rx)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(burst_matched_mono)->Apply(burst_arguments);
BENCHMARK(burst_matched_stereo)->Apply(burst_arguments);
BENCHMARK(burst_minimodem_mono)->Apply(burst_arguments);
// The second argument here is the channels.
BENCHMARK(burst_bare_bank)
    ->Args({300, 1})->Args({300, 2})->Args({1200, 1})->Args({1200, 2})
    ->ArgNames({"baud", "channels"})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
