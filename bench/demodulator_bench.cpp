// Decoding throughput, in samples per second of 44100 Hz audio made by the modulator: the whole
// decoder (conditioning, crossing list, calibration, bursts, bytes), streamed over one long burst
// of 10 and 60 minutes, its conditioning alone (on clean tone and on tone as a recording gives
// it), the plain conditioning that keeps the baseline, and each way of the comparison with the
// moving mean, on one minute of tone at 300 and 1200 baud.
//
// The whole-process comparison is a hyperfine run on 10-minute recordings that fsktape makes of
// random tape images (16364 bytes at 300 baud, 65455 at 1200), side by side in one run:
//
//   hyperfine -N --warmup 2 "fsktape -300 rec300.wav" "fsktape -1200 rec1200.wav"
//     "minimodem --rx -q -f rec300.wav -M 2400 -S 1200 300"
//     "minimodem --rx -q -f rec1200.wav -M 2400 -S 1200 1200" "cat rec300.wav"   (one line)
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "standard/standard.hpp"
#include "standard/kernels.hpp"
#include "modulator/modulator.hpp"

namespace {

// About a minute of audio: random bytes, after one second of silence.
const std::vector<uint8_t>& minute_of_audio(int32_t baud) {
  static std::vector<uint8_t> audio[2];
  std::vector<uint8_t>& a = audio[baud == 300 ? 0 : 1];
  if (a.empty()) {
    std::mt19937 random(1);
    std::vector<uint8_t> bytes(static_cast<size_t>(baud == 300 ? 1636 : 6545));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    modulate_silence(a, 1);
    modulate_bytes(a, baud, bytes);
  }
  return a;
}

void count_samples(benchmark::State& state, size_t samples) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples));
}

void decode_whole(benchmark::State& state) {
  int32_t baud = static_cast<int32_t>(state.range(0));
  const std::vector<uint8_t>& audio = minute_of_audio(baud);
  std::vector<uint8_t> samples;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    samples = audio;  // decoding smooths in place; the copy is part of the figure
    out.clear();
    benchmark::DoNotOptimize(decode_samples(out, samples, 44100, baud, 3, 1400, -1, nullptr));
  }
  count_samples(state, audio.size());
}
BENCHMARK(decode_whole)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond);

// About a minute of bursts at 300 baud as sox leaves them when it reduces a recording to 8 bits
// at -6 dB: levels 64 and 191, and a step of dither now and then, which in each second of
// silence between the bursts crosses the baseline one way only: the edge choice's walk runs
// through these runs of crossings one at a time.
void decode_dithered(benchmark::State& state) {
  std::vector<uint8_t> audio;
  std::mt19937 random(2);
  for (int burst = 0; burst < 10; ++burst) {
    std::vector<uint8_t> bytes(150);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    modulate_silence(audio, 1);
    modulate_bytes(audio, 300, bytes);
  }
  for (uint8_t& v : audio) {
    int step = static_cast<int>(random() % 8 == 0) - static_cast<int>(random() % 8 == 0);
    v = static_cast<uint8_t>(64 + v / 2 + step);
  }
  std::vector<uint8_t> samples;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    samples = audio;
    out.clear();
    benchmark::DoNotOptimize(decode_samples(out, samples, 44100, 300, 3, 1400, -1, nullptr));
  }
  count_samples(state, audio.size());
}
BENCHMARK(decode_dithered)->Unit(benchmark::kMillisecond);

// Half-waves of 6, 6, 30 and 30 samples for the given minutes: every 72 samples a burst opens
// whose edge choice looks to the end of the recording. The time must grow with the length, not
// with its square.
void decode_short_pairs(benchmark::State& state) {
  const size_t count = size_t{44100} * 60 * static_cast<size_t>(state.range(0));
  std::vector<uint8_t> audio;
  audio.reserve(count + 72);
  while (audio.size() < count) {
    for (int32_t half : {6, 6, 30, 30}) {
      bool high = audio.size() % 72 == 0 || audio.size() % 72 == 12;
      audio.insert(audio.end(), static_cast<size_t>(half), high ? 220 : 35);
    }
  }
  audio.resize(count);
  std::vector<uint8_t> samples;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    samples = audio;
    out.clear();
    benchmark::DoNotOptimize(decode_samples(out, samples, 44100, 1200, 3, 1400, -1, nullptr));
  }
  count_samples(state, audio.size());
}
BENCHMARK(decode_short_pairs)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// Long recordings streamed from a reader, as decode_wav streams a file: a minute of tone said
// again and again for the given minutes, one burst from end to end (the hardest case for the
// windows: the edge choice looks to the end of the recording at its start). The peak resident
// size of the process is reported beside the time; run one length at a time to read it, e.g.
// --benchmark_filter='decode_streamed/60'.
struct repeating_reader final : sample_reader {
  const std::vector<uint8_t>& minute;
  size_t at = 0;
  explicit repeating_reader(const std::vector<uint8_t>& m) : minute(m) {}
  bool read(uint8_t* into, size_t n) override {
    while (n > 0) {
      size_t from = at % minute.size();
      size_t piece = std::min(n, minute.size() - from);
      std::memcpy(into, minute.data() + from, piece);
      into += piece;
      at += piece;
      n -= piece;
    }
    return true;
  }
  bool restart() override {
    at = 0;
    return true;
  }
};

void decode_streamed(benchmark::State& state) {
  const std::vector<uint8_t>& minute = minute_of_audio(1200);
  const int64_t count = static_cast<int64_t>(minute.size()) * state.range(0);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    repeating_reader reader(minute);
    out.clear();
    benchmark::DoNotOptimize(
        decode_reader(out, nullptr, reader, count, 44100, 1200, 3, 1400, -1));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
  count_samples(state, static_cast<size_t>(count));
}
BENCHMARK(decode_streamed)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(2);

// One continuous burst of the given minutes at the given baud rate, streamed from a reader: a
// minute of bytes without silence said again and again (the joins jump in phase but leave no
// gap), so that the edge choice at its start looks to the end of the recording and the list
// outgrows the window from about 14 minutes on. The time should grow with the length alone. The
// second variant conditions the samples again rather than spilling the codes past the window, for
// the comparison.
const std::vector<uint8_t>& minute_of_tone(int32_t baud) {
  static std::vector<uint8_t> tone[2];
  std::vector<uint8_t>& t = tone[baud == 300 ? 0 : 1];
  if (t.empty()) {
    std::mt19937 random(2);
    std::vector<uint8_t> bytes(static_cast<size_t>(baud == 300 ? 1636 : 6545));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    modulate_bytes(t, baud, bytes);
  }
  return t;
}

void one_burst(benchmark::State& state, bool spill) {
  const auto baud = static_cast<int32_t>(state.range(1));
  const std::vector<uint8_t>& minute = minute_of_tone(baud);
  const int64_t count = static_cast<int64_t>(minute.size()) * state.range(0);
  std::vector<uint8_t> out;
  stream_limits limits;
  limits.spill = spill;
  for (auto _ : state) {
    repeating_reader reader(minute);
    out.clear();
    benchmark::DoNotOptimize(
        decode_reader(out, nullptr, reader, count, 44100, baud, 3, 1400, -1, limits));
  }
  count_samples(state, static_cast<size_t>(count));
}
void each_burst(benchmark::internal::Benchmark* b) {
  b->ArgNames({"minutes", "baud"})->ArgsProduct({{10, 60}, {300, 1200}});
  b->Unit(benchmark::kMillisecond)->Iterations(5);
}
BENCHMARK_CAPTURE(one_burst, spilled, true)->Apply(each_burst);
BENCHMARK_CAPTURE(one_burst, conditioned_again, false)->Apply(each_burst);

// minute_of_audio as a recording gives it: band-limited a little and with a little noise, as
// bench/layouts_bench makes its recordings, so that the baseline is crossed as often as there.
const std::vector<uint8_t>& noisy_minute_of_audio() {
  static const std::vector<uint8_t> noisy = [] {
    const std::vector<uint8_t>& clean = minute_of_audio(300);
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<uint8_t> a(clean.size());
    float smooth = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
      smooth += 0.5f * ((clean[i] - 127.5f) / 127.5f - smooth);
      float v = std::clamp(0.6f * smooth + noise(gen), -1.0f, 1.0f);
      a[i] = static_cast<uint8_t>(std::lround(127.5f + 127.5f * v));
    }
    return a;
  }();
  return noisy;
}

void condition_to_list(benchmark::State& state, bool noisy) {
  const std::vector<uint8_t>& audio = noisy ? noisy_minute_of_audio() : minute_of_audio(300);
  std::vector<uint8_t> samples;
  crossing_list list;
  for (auto _ : state) {
    samples = audio;
    benchmark::DoNotOptimize(condition_crossings(samples, 44100, 3, 1400, list));
  }
  count_samples(state, audio.size());
}
BENCHMARK_CAPTURE(condition_to_list, tone, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(condition_to_list, noisy, true)->Unit(benchmark::kMillisecond);

void condition_keeping_baseline(benchmark::State& state) {
  const std::vector<uint8_t>& audio = minute_of_audio(300);
  std::vector<uint8_t> samples;
  std::vector<uint8_t> baseline;
  for (auto _ : state) {
    samples = audio;
    benchmark::DoNotOptimize(condition_signal(samples, 44100, 3, 1400, baseline));
  }
  count_samples(state, audio.size());
}
BENCHMARK(condition_keeping_baseline)->Unit(benchmark::kMillisecond);

// The comparison with the moving mean over a minute of audio, a way at a time.
void compare_way(benchmark::State& state,
                 void (*way)(const uint8_t*, int64_t, int32_t, uint32_t&, uint64_t*, uint64_t*)) {
#if defined(FSKTAPE_X86_KERNELS)
  if ((way == kernel_ways::mean_compare_32 && !kernel_ways::have_32()) ||
      (way == kernel_ways::mean_compare_64 && !kernel_ways::have_64())) {
    state.SkipWithError("this processor lacks the vectors of this way");
    return;
  }
#endif
  const std::vector<uint8_t>& audio = minute_of_audio(300);
  constexpr int32_t window = 31;
  int64_t words = static_cast<int64_t>(audio.size() - window) / 64;
  std::vector<uint64_t> le(static_cast<size_t>(words)), ge(le);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (int32_t k = 0; k < window; ++k) sum += audio[static_cast<size_t>(k)];
    way(audio.data(), words, window, sum, le.data(), ge.data());
    benchmark::DoNotOptimize(le.data());
    benchmark::DoNotOptimize(ge.data());
  }
  count_samples(state, static_cast<size_t>(words) * 64);
}
BENCHMARK_CAPTURE(compare_way, plain, kernel_ways::mean_compare_plain)
    ->Unit(benchmark::kMillisecond);
#if defined(FSKTAPE_X86_KERNELS)
BENCHMARK_CAPTURE(compare_way, 16_bytes, kernel_ways::mean_compare_16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compare_way, 32_bytes, kernel_ways::mean_compare_32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compare_way, 64_bytes, kernel_ways::mean_compare_64)
    ->Unit(benchmark::kMillisecond);
#endif

void copy_only(benchmark::State& state) {
  const std::vector<uint8_t>& audio = minute_of_audio(300);
  std::vector<uint8_t> samples;
  for (auto _ : state) {
    samples = audio;
    benchmark::DoNotOptimize(samples.data());
  }
  count_samples(state, audio.size());
}
BENCHMARK(copy_only)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
