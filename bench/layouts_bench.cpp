// The whole WAV conversion of a 10-minute recording in each common layout, side by side in one
// run: fsktape with its default decoder, fsktape -matched, `cat` of the same file (the cost of
// reading it at all) and minimodem --rx, each as its own process, so that its peak memory is
// its own (the peak_rss_kb counter, from wait4). The layouts: 8-bit mono and 16-bit mono at
// 44100 Hz, 16-bit stereo at 44100 and 48000 Hz, 16-bit mono at 96000 Hz, and the archival ones:
// 24-bit and 32-bit float stereo at 48000 Hz, and 16-bit stereo at 44100 Hz as FLAC (made by
// the flac tool; skipped without it). The baseline rows skip the archival layouts.
//
// The recording is composed by the program's own code (45 blocks of 256 bytes at 300 baud, each
// after its second of silence: about 10 minutes), lightly filtered and given a little noise,
// then written in each layout (other rates by linear interpolation; the right channel with noise
// of its own). FSKTAPE_BENCH_MINUTES=60 makes an hour of it instead; FSKTAPE_BENCH_BURST=1 makes
// it one continuous burst of the same length; FSKTAPE_BENCH_DIR=dir keeps the recordings in dir.
// The time is wall time, since the work is done by the child processes; compare the rows of one
// run, as the machine may be shared.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "modulator/modulator.hpp"
#include "test_support.hpp"

namespace {

struct layout {
  const char* name;
  int32_t rate, channels, bits;
  bool is_float = false;  // 32-bit IEEE float (format tag 3)
  bool flac = false;      // the 16-bit WAV made into a FLAC file
  bool archival = false;  // a layout the first versions did not read
};

const layout layouts[] = {
    {"mono8_44100", 44100, 1, 8},    {"mono16_44100", 44100, 1, 16},
    {"stereo16_44100", 44100, 2, 16}, {"stereo16_48000", 48000, 2, 16},
    {"mono16_96000", 96000, 1, 16},
    {"stereo24_48000", 48000, 2, 24, false, false, true},
    {"stereofloat_48000", 48000, 2, 32, true, false, true},
    {"stereo16_44100_flac", 44100, 2, 16, false, true, true},
};

const bench_support::scratch_space scratch("layouts-bench");

// FSKTAPE_BENCH_BURST=1: the tape is one continuous burst, as most of a real 300-baud tape is.
bool one_burst() {
  const char* b = std::getenv("FSKTAPE_BENCH_BURST");
  return b && std::atoi(b) > 0;
}

// The tape as audio at 44100 Hz, -1 .. 1, made once.
const std::vector<float>& tape_audio() {
  static const std::vector<float> audio = [] {
    const size_t image_size = static_cast<size_t>(45 * 256 * bench_support::minutes() / 10);
    std::vector<uint8_t> samples;
    if (one_burst()) {
      // As long a tape, its bytes framed without a gap, a second of silence on either side.
      const size_t count = static_cast<size_t>(300 * 60 * bench_support::minutes() / 11);
      if (modulate_silence(samples, 1) < 0 ||
          modulate_bytes(samples, 300, test_support::random_bytes(count, 5)) < 0 ||
          modulate_silence(samples, 1) < 0)
        std::abort();
    } else {
      samples = test_support::program_samples(scratch.file("clean.wav"), 300,
                                              bench_support::bench_name,
                                              test_support::random_bytes(image_size, 5));
    }
    if (samples.empty()) std::abort();
    std::mt19937 gen(5);
    gen.discard(image_size);  // the noise comes after the image's bytes in the one sequence
    std::vector<float> a;
    a.reserve(samples.size());
    std::normal_distribution<float> noise(0.0f, 0.03f);
    float smooth = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      smooth += 0.5f * ((samples[i] - 127.5f) / 127.5f - smooth);  // a gentle band limit
      a.push_back(0.6f * smooth + noise(gen));
    }
    return a;
  }();
  return audio;
}

// The recording in layout l, written once.
const std::string& recording(const layout& l) {
  static std::string paths[std::size(layouts)];
  std::string& path = paths[&l - layouts];
  if (!path.empty()) return path;
  const std::vector<float>& a = tape_audio();
  std::mt19937 gen(9);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const int64_t frames = static_cast<int64_t>(a.size()) * l.rate / 44100;
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(frames * l.channels * l.bits / 8));
  for (int64_t k = 0; k < frames; ++k) {
    const double t = static_cast<double>(k) * 44100 / l.rate;
    const size_t i = static_cast<size_t>(t);
    const double f = t - static_cast<double>(i);
    const float v = static_cast<float>(a[i] * (1 - f) + a[std::min(i + 1, a.size() - 1)] * f);
    for (int c = 0; c < l.channels; ++c) {
      const float s = std::clamp(v + (c == 1 ? noise(gen) : 0.0f), -1.0f, 1.0f);
      if (l.bits == 8) {
        data.push_back(static_cast<uint8_t>(std::lround(127.5f + 127.5f * s)));
      } else if (l.is_float) {
        uint32_t u;
        std::memcpy(&u, &s, sizeof u);
        test_support::put_le(data, u, 4);
      } else if (l.bits == 24) {
        test_support::put_le(data, static_cast<uint32_t>(std::lround(8388607.0f * s)), 3);
      } else {
        test_support::put_le(data, static_cast<uint16_t>(std::lround(32767.0f * s)), 2);
      }
    }
  }
  std::vector<uint8_t> wav = test_support::riff(
      {test_support::fmt_chunk(static_cast<uint32_t>(l.channels), static_cast<uint32_t>(l.rate),
                               static_cast<uint32_t>(l.bits), l.is_float ? 3 : 1),
       test_support::chunk("data", data)});
  const std::string wav_path = scratch.file(std::string(l.name) + ".wav");
  bench_support::write_or_abort(wav_path, wav);
  if (!l.flac) return path = wav_path;
  if (!test_support::tool_on_path("flac")) return path;  // empty: skipped
  const std::string flac_path = scratch.file(std::string(l.name) + ".flac");
  bench_support::run_quietly({"flac", "-s", "-f", "-o", flac_path, wav_path}, scratch.path());
  return path = flac_path;
}

// The processes are started by a launcher forked before this program holds any recording: a
// child forked from here would count the pages it shares with this program in its own peak.
// Requests go down one pipe (the directory and the arguments, each ended by a NUL, after their
// total length) and peaks come back up the other.
struct launcher {
  int requests = -1, replies = -1;
  pid_t pid = -1;
} the_launcher;

bool read_all(int fd, void* into, size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void write_all_or_abort(int fd, const void* from, size_t n) {
  const auto* p = static_cast<const char*>(from);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void start_launcher() {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
  the_launcher.pid = ::fork();
  if (the_launcher.pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    for (uint32_t length; read_all(down[0], &length, sizeof length);) {
      std::string request(length, '\0');
      if (!read_all(down[0], request.data(), length)) break;
      std::vector<std::string> parts;
      for (size_t at = 0; at < request.size();) {
        const size_t end = request.find('\0', at);
        parts.push_back(request.substr(at, end - at));
        at = end + 1;
      }
      const std::string dir = parts.front();
      parts.erase(parts.begin());
      const long peak = bench_support::run_quietly(parts, dir);
      write_all_or_abort(up[1], &peak, sizeof peak);
    }
    std::_Exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  the_launcher.requests = down[1];
  the_launcher.replies = up[0];
}

void stop_launcher() {
  ::close(the_launcher.requests);
  ::close(the_launcher.replies);
  int status;
  ::waitpid(the_launcher.pid, &status, 0);
}

// Runs argv in dir through the launcher, with its output thrown away; returns the child's peak
// memory in KiB.
long run_launched(const std::vector<std::string>& args, const std::string& dir) {
  std::string request = dir + '\0';
  for (const std::string& a : args) request += a + '\0';
  const auto length = static_cast<uint32_t>(request.size());
  write_all_or_abort(the_launcher.requests, &length, sizeof length);
  write_all_or_abort(the_launcher.requests, request.data(), request.size());
  long peak = 0;
  if (!read_all(the_launcher.replies, &peak, sizeof peak)) std::abort();
  return peak;
}

void convert(benchmark::State& state, const std::vector<std::string>& args) {
  if (args.back().empty()) {
    state.SkipWithError("the flac tool is not installed");
    return;
  }
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, run_launched(args, scratch.path()));
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
  state.SetLabel(layouts[state.range(0)].name);
}

void fsktape_default(benchmark::State& state) {
  convert(state, {FSKTAPE_BIN, recording(layouts[state.range(0)])});
}

// Another build of the program, named by FSKTAPE_BENCH_BASELINE, for a before-and-after in one
// run; skipped without it.
void baseline_default(benchmark::State& state) {
  const char* other = std::getenv("FSKTAPE_BENCH_BASELINE");
  if (!other || !*other) {
    state.SkipWithError("FSKTAPE_BENCH_BASELINE is not set");
    return;
  }
  if (layouts[state.range(0)].archival) {
    state.SkipWithError("a layout the baseline may not read");
    return;
  }
  convert(state, {other, recording(layouts[state.range(0)])});
}

void fsktape_matched(benchmark::State& state) {
  convert(state, {FSKTAPE_BIN, "-matched", recording(layouts[state.range(0)])});
}

// baseline_default's build with -matched.
void baseline_matched(benchmark::State& state) {
  const char* other = std::getenv("FSKTAPE_BENCH_BASELINE");
  if (!other || !*other) {
    state.SkipWithError("FSKTAPE_BENCH_BASELINE is not set");
    return;
  }
  if (layouts[state.range(0)].archival) {
    state.SkipWithError("a layout the baseline may not read");
    return;
  }
  convert(state, {other, "-matched", recording(layouts[state.range(0)])});
}

void cat_file(benchmark::State& state) {
  convert(state, {"cat", recording(layouts[state.range(0)])});
}

void minimodem_rx(benchmark::State& state) {
  if (!test_support::tool_on_path("minimodem")) {
    state.SkipWithError("minimodem is not installed");
    return;
  }
  if (layouts[state.range(0)].channels != 1) {
    state.SkipWithError("minimodem reads mono recordings only");
    return;
  }
  convert(state, bench_support::minimodem_rx(recording(layouts[state.range(0)]), 300));
}

void each_layout(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < std::size(layouts); ++i) b->Arg(static_cast<int64_t>(i));
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(cat_file)->Apply(each_layout)->Iterations(10);
BENCHMARK(fsktape_default)->Apply(each_layout)->Iterations(10);
BENCHMARK(baseline_default)->Apply(each_layout)->Iterations(10);
BENCHMARK(fsktape_matched)->Apply(each_layout)->Iterations(3);
BENCHMARK(baseline_matched)->Apply(each_layout)->Iterations(3);
BENCHMARK(minimodem_rx)->Apply(each_layout)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  start_launcher();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_launcher();
  return 0;
}
