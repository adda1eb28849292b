// A stereo bank reads both channels in one pass where the processor has the lanes for it: each
// channel's correlations must be, to the bit, those of a bank that reads that channel alone.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "matched/stages.hpp"

namespace {

using namespace matched;

// Two channels of tone, noise, hum and offset, unlike each other, as stored (8 or 16 bits).
pcm_recording stereo(int32_t rate, int32_t bits, int64_t frames) {
  pcm_recording r;
  r.rate = rate;
  r.channels = 2;
  r.bits = bits;
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, 0.15);
  for (int64_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double f = (n / 400) % 2 ? 2400.0 : 1200.0;
    const double v[2] = {0.5 * std::sin(2 * std::numbers::pi * f * t) + noise(gen) + 0.1,
                         0.3 * std::sin(2 * std::numbers::pi * f * t + 1.0) + 0.2 * std::sin(2 * std::numbers::pi * 50 * t) +
                             noise(gen)};
    for (double x : v) {
      const double c = std::clamp(x, -1.0, 1.0);
      if (bits == 16) {
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(c * 32000)));
        r.data.push_back(static_cast<uint8_t>(s & 0xFF));
        r.data.push_back(static_cast<uint8_t>(s >> 8));
      } else {
        r.data.push_back(static_cast<uint8_t>(std::lround(128 + c * 120)));
      }
    }
  }
  return r;
}

TEST(ToneBank, StereoReadsEachChannelAsItsOwnBankDoes) {
  struct layout {
    int32_t rate, bits;
    int window, harmonics, stride;
  };
  // Windows of every remainder by four, the fundamentals alone and with harmonics (some of them
  // above what a low rate holds), every frame and every other one.
  const layout cases[] = {{44100, 16, 37, 3, 1}, {44100, 16, 147, 3, 1}, {44100, 16, 18, 1, 2},
                          {44100, 8, 74, 1, 2},  {44100, 8, 36, 3, 1},   {8000, 16, 7, 3, 1},
                          {48000, 16, 41, 1, 1}, {11025, 8, 9, 3, 1}};
  for (const layout& l : cases) {
    SCOPED_TRACE(testing::Message() << l.rate << " Hz " << l.bits << " bits, window " << l.window
                                    << ", harmonics " << l.harmonics << ", stride " << l.stride);
    const pcm_recording rec = stereo(l.rate, l.bits, 20000);
    const frame_supply both(rec);
    tone_bank b = make_bank(both, 1.01, l.window, l.harmonics, l.stride);
    std::vector<tone_bank> alone;
    std::vector<frame_supply> one(2, both);
    for (int c = 0; c < 2; ++c) {
      one[static_cast<size_t>(c)].channels = 1;
      one[static_cast<size_t>(c)].first_channel = c;
      alone.push_back(make_bank(one[static_cast<size_t>(c)], 1.01, l.window, l.harmonics, l.stride));
    }
    const int64_t start = 3, origin = 1;
    bank_begin(b, both, start, origin);
    for (int c = 0; c < 2; ++c) bank_begin(alone[static_cast<size_t>(c)], one[static_cast<size_t>(c)], start, origin);
    const int64_t end = (static_cast<int64_t>(rec.data.size()) / (2 * (l.bits / 8))) / l.stride + 2 * l.window;
    int64_t checked = 0;
    for (int64_t n = start + l.window; n < end; n += 1 + n % 7) {
      bank_advance(b, both, n);
      for (int c = 0; c < 2; ++c) bank_advance(alone[static_cast<size_t>(c)], one[static_cast<size_t>(c)], n);
      // The amplitudes the first pass reads, as the fundamentals give them.
      float amplitudes[4];
      bank_fundamentals(b, amplitudes);
      for (int c = 0; c < 2; ++c) {
        float own[2];
        bank_fundamentals(alone[static_cast<size_t>(c)], own);
        ASSERT_EQ(std::memcmp(&amplitudes[2 * c], own, sizeof own), 0) << "channel " << c << " at frame " << n;
      }
      for (const bool all : {false, true}) {
        bank_evaluate(b, all);
        for (int c = 0; c < 2; ++c) {
          tone_bank& a = alone[static_cast<size_t>(c)];
          bank_evaluate(a, all);
          const size_t per = static_cast<size_t>(2 * l.harmonics);
          ASSERT_EQ(std::memcmp(&b.sum[static_cast<size_t>(c) * per], a.sum.data(), per * sizeof(cdouble)), 0)
              << "channel " << c << " at frame " << n << (all ? ", all streams" : ", fundamentals");
          for (int t = 0; t < 2 && !all; ++t)
            ASSERT_EQ(amplitudes[c * 2 + t], fundamental(b, c, t)) << "channel " << c << " tone " << t;
        }
      }
      ++checked;
    }
    EXPECT_GT(checked, 100);
  }
}

// A pass over the hops reads them a run at a time (two at once where the lanes allow): each
// hop's amplitudes as a bank pushed on to it alone reads them.
TEST(ToneBank, RunOfHopsReadsEachHopAsItsOwnRead) {
  struct layout {
    int32_t rate, bits, channels;
    int window, hop, stride;
  };
  const layout cases[] = {{44100, 16, 2, 18, 9, 2}, {44100, 16, 2, 74, 37, 2}, {8000, 8, 2, 7, 3, 1},
                          {44100, 16, 1, 18, 9, 2}, {48000, 8, 2, 20, 10, 2}};
  for (const layout& l : cases) {
    SCOPED_TRACE(testing::Message() << l.rate << " Hz " << l.bits << " bits, " << l.channels
                                    << " channels, window " << l.window << ", hop " << l.hop);
    pcm_recording rec = stereo(l.rate, l.bits, 30000);
    if (l.channels == 1) {
      // The first channel alone.
      const size_t width = static_cast<size_t>(l.bits / 8);
      std::vector<uint8_t> one;
      for (size_t i = 0; i < rec.data.size(); i += 2 * width)
        one.insert(one.end(), rec.data.begin() + static_cast<std::ptrdiff_t>(i),
                   rec.data.begin() + static_cast<std::ptrdiff_t>(i + width));
      rec.data = one;
      rec.channels = 1;
    }
    const frame_supply r(rec);
    const size_t per = static_cast<size_t>(2 * l.channels);
    const int64_t frames = static_cast<int64_t>(rec.data.size() / (per / 2 * static_cast<size_t>(l.bits / 8))) / l.stride;
    const size_t hops = static_cast<size_t>(frames / l.hop);
    // Runs of every length up to 5, and odd ones, as a pass hands them over.
    tone_bank runs = make_bank(r, 1.0, l.window, 1, l.stride);
    bank_begin(runs, r, 0, 0);
    std::vector<float> got(hops * per);
    for (size_t k = 0, n = 1; k < hops; k += n, n = n % 5 + 1) {
      n = std::min(n, hops - k);
      bank_hop_amplitudes(runs, r, static_cast<int64_t>(k + 1) * l.hop - 1, l.hop, n, &got[k * per]);
    }
    tone_bank one = make_bank(r, 1.0, l.window, 1, l.stride);
    bank_begin(one, r, 0, 0);
    for (size_t k = 0; k < hops; ++k) {
      bank_advance(one, r, static_cast<int64_t>(k + 1) * l.hop - 1);
      bank_evaluate(one, false);
      for (int c = 0; c < l.channels; ++c)
        for (int t = 0; t < 2; ++t)
          ASSERT_EQ(got[k * per + static_cast<size_t>(c * 2 + t)], fundamental(one, c, t))
              << "hop " << k << ", channel " << c << ", tone " << t;
    }
  }
}

}  // namespace
