// Test audio, readers and the plain reading of the decoding rules, shared by the demodulator's
// unit tests and the recordings' end-to-end tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "standard/standard.hpp"
#include "wavfile/wavfile.hpp"


namespace demodulator_test {

// n samples of one value.
inline std::vector<uint8_t> repeated(size_t n, uint8_t value) {
  return std::vector<uint8_t>(n, value);
}

// Samples handed over from a vector, for the streamed paths: a read can be made to fail at a
// position (in every pass, or in one), and the reader can be made restartable.
struct vector_reader final : sample_reader {
  const std::vector<uint8_t>& from;
  size_t at = 0;
  size_t fail_at;  // a read reaching this far fails
  bool restartable = false;
  int passes = 1;            // restarts so far, plus one
  int fail_in_pass = 0;      // with fail_at: the pass that fails (0: every one)
  explicit vector_reader(const std::vector<uint8_t>& v, size_t fail = SIZE_MAX)
      : from(v), fail_at(fail) {}
  bool read(uint8_t* into, size_t n) override {
    bool failing = fail_in_pass == 0 || fail_in_pass == passes;
    if (at + n > from.size() || (failing && at + n > fail_at)) return false;
    std::copy(from.begin() + static_cast<ptrdiff_t>(at),
              from.begin() + static_cast<ptrdiff_t>(at + n), into);
    at += n;
    return true;
  }
  bool restart() override {
    if (!restartable) return false;
    if (at > 0) ++passes;
    at = 0;
    return true;
  }
};

// Audio that tests every turn of the burst loop: tone bursts of both frequencies with noise,
// silence and level stretches between them, a signal that hugs the baseline (runs of crossings
// of one kind), and the odd wave past the gap limit.
inline std::vector<uint8_t> rough_audio(size_t n, int32_t rate, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> a;
  a.reserve(n);
  while (a.size() < n) {
    switch (random() % 6) {
      case 0:  // silence, with or without hiss
        a.insert(a.end(), random() % (rate / 4), static_cast<uint8_t>(126 + random() % 4));
        break;
      case 1: {  // hugging the baseline
        size_t k = random() % 3000;
        for (size_t i = 0; i < k; ++i) a.push_back(static_cast<uint8_t>(127 + random() % 3));
        break;
      }
      case 2: {  // one long wave
        size_t k = random() % (rate / 200) + 1;
        a.insert(a.end(), k, 220);
        a.insert(a.end(), k, 40);
        break;
      }
      default: {  // a burst of tone, bit by bit, with noise of some strength
        int noise = static_cast<int>(random() % 90) + 1;
        int32_t baud = random() % 2 ? 300 : 1200;
        size_t bits = random() % 400;
        double phase = 0;
        for (size_t k = 0; k < bits; ++k) {
          double hz = random() % 3 ? 2400 : 1200;
          int64_t length = rate / baud;
          for (int64_t i = 0; i < length; ++i) {
            phase += hz / rate;
            int v = (phase - static_cast<int64_t>(phase)) < 0.5 ? 200 : 55;
            v += static_cast<int>(random() % static_cast<uint32_t>(noise)) - noise / 2;
            a.push_back(static_cast<uint8_t>(std::clamp(v, 0, 255)));
          }
        }
      }
    }
  }
  a.resize(n);
  return a;
}

// Half-waves of the lengths given, alternately high and low.
inline std::vector<uint8_t> half_waves(const std::vector<int32_t>& lengths, size_t n) {
  std::vector<uint8_t> a;
  a.reserve(n + 200);
  for (size_t k = 0; a.size() < n; ++k)
    a.insert(a.end(), static_cast<size_t>(lengths[k % lengths.size()]), k % 2 ? 35 : 220);
  a.resize(n);
  return a;
}

// A clean recording of random bytes at the rate and baud: silence, a leader of 1 bits, 300
// framed bytes, silence.
inline std::vector<uint8_t> fsk_audio(int32_t rate, int32_t baud, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> a(static_cast<size_t>(rate / 10), 128);  // silence first
  auto cycles = [&](int32_t hz, int32_t n) {
    int64_t length = static_cast<int64_t>(n) * rate / hz;
    for (int64_t i = 0; i < length; ++i) {
      int64_t phase = i * hz * 2 / rate;  // half-cycles so far
      a.push_back(static_cast<uint8_t>((phase % 2 ? 60 : 200) + random() % 9));
    }
  };
  auto bit = [&](int b) { b ? cycles(2400, 2400 / baud) : cycles(1200, 1200 / baud); };
  for (int k = 0; k < 200; ++k) bit(1);
  for (int k = 0; k < 300; ++k) {
    bit(0);
    uint32_t value = random() & 0xFF;
    for (int b = 0; b < 8; ++b) bit((value >> b) & 1);
    bit(1);
    bit(1);
  }
  a.insert(a.end(), static_cast<size_t>(rate / 10), 128);
  return a;
}

// The whole decoder as the rules read, through measure_interval on the conditioned streams and
// nothing remembered: the oracle for decode_samples, whose passes all run on found crossings.
inline std::vector<uint8_t> plain_decode(std::vector<uint8_t> samples, int32_t rate,
                                         int32_t baud, int32_t smoothing, int32_t mid,
                                         int32_t threshold_option) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> baseline;
  int32_t length = condition_signal(samples, rate, smoothing, mid, baseline);
  const uint8_t* s = samples.data();
  const uint8_t* b = baseline.data();
  calibration cal;
  if (!calibrate(s, b, length, rate, threshold_option, cal)) return out;
  int32_t position = 0;
  auto measure = [&](int32_t from, int mode, int* flag, bool swapped = false) {
    const uint8_t* x = (swapped ? b : s) + from;
    const uint8_t* y = (swapped ? s : b) + from;
    int32_t remaining = length - from;
    int32_t r = measure_interval(x, y, remaining, mode, flag);
    return std::pair{r, length - remaining};  // the result and the new position
  };
  for (;;) {
    int32_t skip = 0;
    for (;;) {
      int32_t h = measure(position + skip, crossing_any, nullptr).first;
      if (h < 0) return out;
      if (cal.shortest_half < h && h < cal.longest_half) {
        int32_t l = measure(position + skip + h, crossing_any, nullptr).first;
        if (h + l < cal.gap_limit) break;
        skip += h + l;
      } else {
        skip += h;
      }
    }
    position += skip;
    // Edge choice on the swapped streams: a flag of 0 there is a rise of the signal.
    int64_t below = 0, above = 0;
    int flag = 0;
    int32_t p = position;
    auto [previous, after_first] = measure(p, crossing_any, &flag, true);
    int previous_flag = flag;
    p = after_first;
    if (previous >= 0 && previous < cal.gap_limit) {
      for (;;) {
        auto [r, next] = measure(p, crossing_any, &flag, true);
        p = next;
        if (r < 0) break;  // the end of the data: no half-wave, no change
        if (r >= cal.gap_limit) break;  // the gap ends the walk and is not counted
        // A crossing of the kind before it ends no half-wave: no change.
        int64_t d = flag != previous_flag ? std::abs(r - previous) : 0;
        if (flag == 0) below += d;
        else above += d;
        previous = r;
        previous_flag = flag;
      }
    }
    int edge = below <= above ? crossing_rising : crossing_falling;
    if (position > 0) {
      bool fall = s[position - 1] >= b[position - 1] && s[position] < b[position];
      bool rise = s[position - 1] <= b[position - 1] && s[position] > b[position];
      if ((edge == crossing_rising && fall) || (edge == crossing_falling && rise)) {
        auto [r, next] = measure(position, edge, nullptr);
        if (r > cal.threshold && r < cal.gap_limit) position = next;
      }
    }
    int32_t count = 0;
    for (int32_t q = position;;) {
      auto [r, next] = measure(q, edge, nullptr);
      q = next;
      if (r > 0 && r < cal.gap_limit) ++count;
      else break;
    }
    count = std::max(count, 1);
    std::vector<int16_t> waves;
    for (int32_t k = 0; k < count; ++k) {
      auto [r, next] = measure(position, edge, nullptr);
      position = next;
      waves.push_back(static_cast<int16_t>(r));
    }
    waves.resize(waves.size() + 64, 0);
    recover_bytes(out, waves.data(), count, baud, cal.gap_limit, cal.threshold);
  }
}


// Slots and bits at 44100 Hz: T 27, gap limit 72.
inline constexpr int32_t gap = 72;
inline constexpr int32_t threshold = 27;

}  // namespace demodulator_test
