// The matched decoder's stages on their own: the framer on short soft-bit strings written by
// hand, carrier detection on drawn envelopes, and the timing estimate on a synthetic tone.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matched/stages.hpp"
#include "test_support.hpp"

namespace {

using test_support::gauss;

// --- Framing ----------------------------------------------------------------------------------

// Soft bits from a string: '1' and '0' are bits of the tone at +-1 (with a seeded spread of 0.3),
// 'w' a weak 1 (just below the middle), '.' a bit of silence; spaces are ignored. A byte's frame
// is written as its start bit, eight data bits least significant first and its stop bits.
struct soft_string {
  std::vector<float> bits, envelope;
};

soft_string soft_from(const std::string& text) {
  soft_string s;
  gauss noise(7);
  for (char c : text) {
    if (c == ' ') continue;
    const double n = 0.3 * noise.next();
    if (c == '.') {
      s.bits.push_back(static_cast<float>(n));
      s.envelope.push_back(static_cast<float>(0.05 + 0.01 * std::fabs(n)));
      continue;
    }
    const double v = c == '1' ? 1.0 : c == '0' ? -1.0 : -0.1;
    s.bits.push_back(static_cast<float>(v + n));
    s.envelope.push_back(static_cast<float>(1.0 + 0.1 * n));
  }
  return s;
}

// The frame of byte with its stop bits.
std::string frame(uint8_t byte, int stop_bits = 2) {
  std::string f = "0";
  for (int j = 0; j < 8; ++j) f += (byte >> j) & 1 ? '1' : '0';
  return f + std::string(static_cast<size_t>(stop_bits), '1') + " ";
}

std::string silence(int bits) { return std::string(static_cast<size_t>(bits), '.') + " "; }

struct framing_case {
  const char* why;
  std::string bits;
  std::vector<int> bytes;   // the bytes expected
  std::vector<size_t> at;   // the bit where each one's start bit lies
};

std::vector<framing_case> framing_cases() {
  const std::string f4a = frame(0x4A), f12 = frame(0x12), fa5 = frame(0xA5), f3c = frame(0x3C);
  return {
      {"frames after idle bits, and idle bits between them", silence(6) + "1111 " + f4a + "111 " +
       f12 + silence(6), {0x4A, 0x12}, {10, 24}},
      {"silence around a burst: no byte from the silence", silence(12) + fa5 + f3c + fa5 +
       silence(12), {0xA5, 0x3C, 0xA5}, {12, 23, 34}},
      {"no silence at all", "111 " + f3c + fa5 + "11", {0x3C, 0xA5}, {3, 14}},
      {"a turned start bit: the frame holds, its byte still read from its data bits",
       silence(4) + f4a + "1" + f12.substr(1) + fa5 + f3c + silence(4),
       {0x4A, 0x12, 0xA5, 0x3C}, {4, 15, 26, 37}},
      {"a weak stop bit costs nothing", silence(4) + f4a + "0 0100 1000 1w " + fa5 + silence(4),
       {0x4A, 0x12, 0xA5}, {4, 15, 26}},
      {"a frame cut short after its data bits still gives its byte", silence(4) + f4a + fa5 +
       "0 0011 1100", {0x4A, 0xA5, 0x3C}, {4, 15, 26}},
      {"a frame cut short in its data bits gives none", silence(4) + f4a + fa5 + "0 0011 1",
       {0x4A, 0xA5}, {4, 15}},
      {"fewer than nine bits hold no byte", "0 0011 11", {}, {}},
      {"one stop bit per byte: a neighbouring format on the same tones", silence(4) +
       frame(0x4A, 1) + frame(0xA5, 1) + frame(0x12, 1) + frame(0x3C, 1) + frame(0xA5, 1) +
       frame(0x4A, 1) + silence(4), {0x4A, 0xA5, 0x12, 0x3C, 0xA5, 0x4A}, {4, 14, 24, 34, 44, 54}},
      {"a byte that starts a bit early (a short stop bit) costs nothing", silence(4) + f4a +
       frame(0x12, 1) + fa5 + f3c + silence(4), {0x4A, 0x12, 0xA5, 0x3C}, {4, 15, 25, 36}},
      {"a byte that starts a bit late (an idle bit) costs nothing", silence(4) + fa5 + f3c + f4a +
       "1 " + f12 + fa5 + silence(4), {0xA5, 0x3C, 0x4A, 0x12, 0xA5}, {4, 15, 26, 38, 49}},
  };
}

TEST(MatchedFraming, ShortSoftBitStrings) {
  const matched::levels found{0.05, 1.0};
  for (const framing_case& c : framing_cases()) {
    const soft_string s = soft_from(c.bits);
    const std::vector<matched::framed_byte> got = matched::frame_bytes(s.bits, s.envelope, found);
    std::vector<int> bytes;
    std::vector<size_t> at;
    for (const matched::framed_byte& b : got) {
      bytes.push_back(b.value);
      at.push_back(b.bit);
    }
    EXPECT_EQ(c.bytes, bytes) << c.why;
    EXPECT_EQ(c.at, at) << c.why;
  }
}

TEST(MatchedFraming, ConfidenceFallsWithAWeakOrTurnedBit) {
  const matched::levels found{0.05, 1.0};
  const soft_string clean = soft_from(silence(4) + frame(0x4A) + frame(0x12) + silence(4));
  const soft_string weak = soft_from(silence(4) + frame(0x4A) + "0 0100 1000 1w" + silence(4));
  const soft_string turned = soft_from(silence(4) + frame(0x4A) + "1 0100 1000 11" + silence(4));
  const auto a = matched::frame_bytes(clean.bits, clean.envelope, found);
  const auto b = matched::frame_bytes(weak.bits, weak.envelope, found);
  const auto c = matched::frame_bytes(turned.bits, turned.envelope, found);
  ASSERT_EQ(2u, a.size());
  ASSERT_EQ(2u, b.size());
  ASSERT_EQ(2u, c.size());
  EXPECT_GT(a[1].confidence, 3.0f);
  EXPECT_LT(b[1].confidence, a[1].confidence);
  EXPECT_LT(c[1].confidence, 0.0f) << "a start bit that reads 1";
  EXPECT_GT(c[0].confidence, 3.0f) << "the byte before is not doubted";
}

// Bits whose tone reaches into the next bit, as a mono mix of a head out of true reads them:
// each value 0.3 + 0.45 b + 0.25 b' (b the bit, b' the one before it, +-1), so a 0 after a 1
// reads above 0 and a 1 after a 0 hardly more. Framed as they are, the bytes are lost; with the
// share of the bit before taken off, each comes back in place.
TEST(MatchedFraming, BitsThatReachIntoTheNextOne) {
  const matched::levels found{0.05, 1.0};
  const std::vector<uint8_t> bytes = test_support::random_bytes(40, 5);
  std::string text = "1111 1111 1111 1111 ";
  for (uint8_t b : bytes) text += frame(b);
  soft_string s;
  gauss noise(11);
  double before = 1.0;
  for (char c : text + "1111") {
    if (c == ' ') continue;
    const double b = c == '1' ? 1.0 : -1.0;
    s.bits.push_back(static_cast<float>(0.3 + 0.45 * b + 0.25 * before + 0.05 * noise.next()));
    s.envelope.push_back(1.0f);
    before = b;
  }
  auto values = [](const std::vector<matched::framed_byte>& framed) {
    std::vector<uint8_t> v;
    for (const matched::framed_byte& b : framed) v.push_back(b.value);
    return v;
  };
  EXPECT_NE(bytes, values(matched::frame_bytes(s.bits, s.envelope, found)));
  const std::vector<matched::framed_byte> got = matched::frame_bytes(s.bits, s.envelope, found, true);
  ASSERT_EQ(bytes, values(got));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(16 + 11 * i, got[i].bit) << "byte " << i;
}

// --- Carrier detection ------------------------------------------------------------------------

// An envelope of hop-spaced values: hiss at 1 with a seeded spread, tone at `loud` in the runs
// [begin, end) (in hops).
std::vector<float> envelope_of(size_t hops, double loud,
                               const std::vector<std::pair<size_t, size_t>>& runs) {
  std::vector<float> env(hops);
  gauss noise(3);
  for (size_t k = 0; k < hops; ++k) {
    double v = 1.0 + 0.3 * std::fabs(noise.next());
    for (const auto& r : runs)
      if (k >= r.first && k < r.second) v = loud + 0.3 * noise.next();
    env[k] = static_cast<float>(v);
  }
  return env;
}

TEST(MatchedCarrier, FindsTheRunsOfTone) {
  // Two hops a bit (hop 10 frames, 20 frames a bit): runs of 400 and 100 hops, a run of 8 hops
  // (4 bits, less than a byte) and a gap of 4 hops (2 bits) inside the first run.
  std::vector<float> env = envelope_of(2000, 10.0, {{200, 400}, {404, 600}, {1000, 1100},
                                                    {1500, 1508}});
  matched::levels found;
  const std::vector<matched::burst> bursts =
      matched::find_bursts(env, 0.8f, 10, 20.0, 20000, found);
  ASSERT_EQ(2u, bursts.size());
  // A burst begins at the end of the first loud hop's window and ends at its last hop's; the
  // smoothing over 8 bits moves each edge by up to half of that.
  EXPECT_NEAR(2000, bursts[0].begin, 100);
  EXPECT_NEAR(6000, bursts[0].end, 100);
  EXPECT_NEAR(10000, bursts[1].begin, 100);
  EXPECT_NEAR(11000, bursts[1].end, 100);
  EXPECT_NEAR(1.2, found.quiet, 0.3);
  EXPECT_NEAR(10.0, found.loud, 1.5);
}

TEST(MatchedCarrier, OneClassOnlyIsAllToneOrNothing) {
  const std::vector<float> flat = envelope_of(1000, 1.0, {});
  matched::levels found;
  // Noise: neither tone leads (dominance about 0.41).
  EXPECT_TRUE(matched::find_bursts(flat, 0.41f, 10, 20.0, 10000, found).empty());
  // Tone throughout: one tone leads wherever a window lies inside a bit.
  const std::vector<matched::burst> all = matched::find_bursts(flat, 0.8f, 10, 20.0, 10000, found);
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(0, all[0].begin);
  EXPECT_EQ(10000, all[0].end);
  EXPECT_TRUE(matched::find_bursts(std::vector<float>(1000, 0.0f), 0.8f, 10, 20.0, 10000, found)
                  .empty())
      << "digital silence";
}

// --- Timing -----------------------------------------------------------------------------------

// A mono 8-bit recording at 44100 Hz: silence, then the given bits at 1200 baud as square waves
// (one cycle of 1200 Hz for a 0, two of 2400 Hz for a 1), the tape `speed` times fast, starting
// at frame `begin`, then silence again.
pcm_recording tone_of(const std::vector<bool>& bits, double speed, int64_t begin) {
  pcm_recording r;
  r.rate = 44100;
  const double bit_frames = 44100.0 / 1200.0 / speed;
  const int64_t end = begin + static_cast<int64_t>(static_cast<double>(bits.size()) * bit_frames);
  r.data.assign(static_cast<size_t>(end + 2000), 128);
  for (int64_t i = begin; i < end; ++i) {
    const double t = static_cast<double>(i - begin) / bit_frames;  // in bits
    const size_t k = static_cast<size_t>(t);
    const double cycles = (t - static_cast<double>(k)) * (bits[k] ? 2.0 : 1.0);
    r.data[static_cast<size_t>(i)] = cycles - std::floor(cycles) < 0.5 ? 148 : 108;
  }
  return r;
}

// The bits of count frames of seeded random bytes (start bit, data, two stop bits).
std::vector<bool> random_frames(int count) {
  std::mt19937 rng(11);
  std::vector<bool> bits;
  for (int i = 0; i < count; ++i) {
    const unsigned byte = rng() >> 24;
    bits.push_back(false);
    for (int j = 0; j < 8; ++j) bits.push_back((byte >> j) & 1);
    bits.insert(bits.end(), {true, true});
  }
  return bits;
}

// The median by digits against a partial sort of the same sample: levels of one magnitude (the
// usual case), values of either sign across many magnitudes, many equal values, one value, and
// a vector long enough to be sampled.
TEST(MatchedCarrier, MedianIsThatOfAPartialSort) {
  std::mt19937 gen(4);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::pair<const char*, std::vector<float>>> rows;
  std::vector<float> levels(30001), signs(4000), equal(5000), one{-2.5f}, longer(200003);
  for (float& x : levels) x = 1.0f + 0.01f * normal(gen);
  for (float& x : signs) x = normal(gen) * std::exp(6.0f * normal(gen));
  for (size_t i = 0; i < equal.size(); ++i) equal[i] = i % 3 == 0 ? 0.0f : i % 3 == 1 ? -0.0f : 7.0f;
  for (float& x : longer) x = std::fabs(normal(gen));
  rows = {{"levels", levels}, {"signs", signs}, {"equal", equal}, {"one", one}, {"longer", longer}};
  for (const auto& [why, v] : rows) {
    const size_t every = v.size() > 65536 ? v.size() / 32768 : 1;
    std::vector<float> kept;
    for (size_t k = 0; k < v.size(); k += every) kept.push_back(v[k]);
    const auto mid = kept.begin() + static_cast<std::ptrdiff_t>(kept.size() / 2);
    std::nth_element(kept.begin(), mid, kept.end());
    EXPECT_EQ(*mid, matched::median_of(v)) << why;
  }
  EXPECT_EQ(0.0f, matched::median_of(std::vector<float>{})) << "none";
}

TEST(MatchedTiming, SpeedPeriodAndPhaseOfASyntheticTone) {
  for (double speed : {0.96, 1.0, 1.03}) {
    const int64_t begin = 5000;
    const pcm_recording r = tone_of(random_frames(50), speed, begin);
    const double nominal = 44100.0 / 1200.0, period_true = nominal / speed;
    const int window = 37, hp_delay = 18;  // one bit, and half the 1200 Hz high-pass
    const matched::region g = matched::scan_region(r, {}, window, 2000, 5000 + 400 * 37, 9);
    const double rise = matched::fit_edge(g, window, 4000, 6000, true);
    EXPECT_NEAR(begin + hp_delay, rise, 10) << speed;
    const int64_t lo = static_cast<int64_t>(rise), hi = begin + 390 * 36;
    const double measured_speed = matched::estimate_speed(g, lo, hi, 44100);
    // Enough to choose among the periodogram's peaks, which lie 9% apart.
    EXPECT_NEAR(speed, measured_speed, 0.01) << speed;
    double period = 0, centre = 0;
    ASSERT_TRUE(matched::estimate_timing(g, window, nominal, measured_speed, lo, hi, period, centre));
    EXPECT_NEAR(period_true, period, 0.02) << speed;
    // The centre found is a bit centre: half a bit after a boundary, on the banks' axis.
    const double bits_in = (centre - (begin + hp_delay)) / period_true - 0.5;
    EXPECT_NEAR(0.0, bits_in - std::round(bits_in), 0.05) << speed;
  }
}

TEST(MatchedTiming, TooFewTransitionsGiveNoAnswer) {
  // A steady tone of 1 bits: a leader without start bits has no transition to time.
  const pcm_recording r = tone_of(std::vector<bool>(40, true), 1.0, 5000);
  const matched::region g = matched::scan_region(r, {}, 37, 2000, 8000, 9);
  double period = 0, centre = 0;
  EXPECT_FALSE(matched::estimate_timing(g, 37, 36.75, 1.0, 4000, 8000, period, centre));
}

// --- Timing along a burst ------------------------------------------------------------------

// Observations of bit centres at every other bit with seeded noise of 2.5 frames (a tenth of a
// bit), on a tape whose speed swings by wow; every third rise into a 1 lies 4 frames late on
// top (the correlators cross differently for each kind of transition).
struct timing_case {
  const char* why;
  double wow;         // depth, at 1.5 Hz at 1200 baud
  double rms_limit;   // frames: what the smoothed centres may be off by, rms
};
const timing_case timing_cases[] = {
    {"a steady tape: the noise averaged away", 0.0, 0.5},
    {"0.3% of wow", 0.003, 0.6},
    {"3% of wow: the bandwidth follows it", 0.03, 1.0},
};

TEST(MatchedTracking, SmoothingFollowsWowAndAveragesNoise) {
  for (const timing_case& c : timing_cases) {
    gauss noise(17);
    std::mt19937 pick(3);
    const double period = 13.33;
    std::vector<double> truth;
    std::vector<matched::timing_observation> obs;
    double t = 100.0;
    for (uint32_t k = 0; k < 2000; ++k) {
      truth.push_back(t);
      t += period * (1.0 + c.wow * std::sin(2.0 * std::numbers::pi * 1.5 * k / 1200.0));
      if (pick() % 2) continue;
      const bool rising = pick() % 2 == 0;
      const uint8_t kind = static_cast<uint8_t>(rising ? 1 : 0);
      obs.push_back({k, truth.back() + 2.5 * noise.next() + (rising ? 4.0 : 0.0), kind});
    }
    const std::vector<double> centres = matched::smooth_centres(obs, truth.size(), 100.0, period);
    ASSERT_EQ(truth.size(), centres.size());
    // The rises' offset is taken out but for what all kinds share, half of it.
    double sum = 0.0;
    for (size_t k = 0; k < truth.size(); ++k) {
      const double e = centres[k] - truth[k] - 2.0;
      sum += e * e;
    }
    EXPECT_LT(std::sqrt(sum / static_cast<double>(truth.size())), c.rms_limit) << c.why;
  }
}

TEST(MatchedTracking, CentresReachTheEndOfTheBurst) {
  std::vector<double> centres = {10.0, 20.0, 30.0};
  matched::reach_end(centres, 65.0, 10.0);
  EXPECT_EQ((std::vector<double>{10.0, 20.0, 30.0, 40.0, 50.0, 60.0}), centres);
  matched::reach_end(centres, 35.0, 10.0);
  EXPECT_EQ((std::vector<double>{10.0, 20.0, 30.0}), centres);
}

}  // namespace
