// Test audio and readers shared by the demodulator's unit tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "demodulator/demodulator.hpp"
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

// Slots and bits at 44100 Hz: T 27, gap limit 72.
inline constexpr int32_t gap = 72;
inline constexpr int32_t threshold = 27;

}  // namespace demodulator_test
