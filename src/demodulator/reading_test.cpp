// The speed both decoders put into their readings, on a tape drawn here whose speed is known at
// every moment: a drift off the nominal with a slow wow on it, as a worn drive plays.
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "demodulator/reading.hpp"
#include "standard/standard.hpp"
#include "matched/matched.hpp"

namespace {

constexpr int32_t rate = 44100;

struct drive {
  double speed = 1.0;      // the mean speed
  double wow_depth = 0.0;  // a swing of the speed, as a fraction of it
  double wow_hz = 0.0;

  double at(double seconds) const {
    return speed * (1.0 + wow_depth * std::sin(2.0 * std::numbers::pi * wow_hz * seconds));
  }
};

// Half a second of silence, a leader of 1 bits and random bytes (start bit, eight data bits, two
// stop bits), half a second of silence: square waves of half-cycles of 1/4800 s of tape, two of
// them for a 2400 Hz cycle and four for a 1200 Hz one, sampled at rate as the drive plays them.
std::vector<uint8_t> tape(int32_t baud, const drive& d, int bytes) {
  std::vector<int8_t> halves;
  auto bit = [&](int one) {
    for (int slot = 0; slot < 1200 / baud; ++slot) {
      if (one) halves.insert(halves.end(), {1, -1, 1, -1});
      else halves.insert(halves.end(), {1, 1, -1, -1});
    }
  };
  for (int k = 0; k < 400; ++k) bit(1);
  std::mt19937 random(7);
  for (int k = 0; k < bytes; ++k) {
    const uint32_t frame = 0x600 | ((random() & 0xFF) << 1);
    for (int b = 0; b < 11; ++b) bit((frame >> b) & 1);
  }
  std::vector<uint8_t> samples(rate / 2, 128);
  double at = 0.0;  // half-cycles of tape played
  while (static_cast<size_t>(at) < halves.size()) {
    samples.push_back(halves[static_cast<size_t>(at)] > 0 ? 200 : 56);
    at += 4800.0 * d.at(static_cast<double>(samples.size()) / rate) / rate;
  }
  samples.insert(samples.end(), rate / 2, 128);
  return samples;
}

// Every speed reading lies within tolerance of the drive's speed at its frame, and they cover the
// burst: one at least every max_gap seconds.
void expect_speeds_follow(const tape_reading& reading, const drive& d, double tolerance,
                          double max_gap, const char* decoder) {
  ASSERT_EQ(1u, reading.bursts.size()) << decoder;
  const burst_reading& burst = reading.bursts.front();
  ASSERT_FALSE(burst.speeds.empty()) << decoder;
  int64_t previous = burst.first_frame;
  for (const speed_reading& s : burst.speeds) {
    EXPECT_NEAR(d.at(static_cast<double>(s.frame) / rate), s.speed, tolerance)
        << decoder << " at frame " << s.frame;
    EXPECT_LE(previous, s.frame) << decoder;
    EXPECT_LT(static_cast<double>(s.frame - previous) / rate, max_gap) << decoder;
    previous = s.frame;
  }
  EXPECT_LT(static_cast<double>(burst.last_frame - previous) / rate, max_gap) << decoder;
}

// The standard decoder measures every wave, and follows wow closely; the matched decoder's bits
// follow a timing loop kept slow on purpose (so that noise does not pull it), which lags a swing
// and moves by up to a per cent where the leader gives way to data: it is held to steady speeds.
struct speed_case {
  int32_t baud;
  drive d;
  double matched_tolerance;  // 0: the matched decoder is not held to this drive
};
const speed_case speed_cases[] = {
    {300, {1.0, 0.0, 0.0}, 0.015},
    {300, {0.95, 0.0, 0.0}, 0.015},  // 5 % slow
    {1200, {1.05, 0.0, 0.0}, 0.015},
    {300, {1.04, 0.02, 0.5}, 0.0},   // fast, with 2 % wow at 0.5 Hz
    {1200, {0.97, 0.015, 1.0}, 0.0},
};

TEST(Reading, BothDecodersMeasureTheSpeedAlongTheTape) {
  for (const speed_case& c : speed_cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " baud, speed " << c.d.speed << ", wow "
                                    << c.d.wow_depth << " at " << c.d.wow_hz << " Hz");
    const std::vector<uint8_t> samples = tape(c.baud, c.d, c.baud == 300 ? 150 : 600);

    std::vector<uint8_t> copy = samples;
    tape_reading standard;
    ASSERT_GT(read_samples(standard, copy, rate, c.baud, 3, 1400, -1, nullptr), 0);
    expect_speeds_follow(standard, c.d, 0.004, 0.1, "standard");

    if (c.matched_tolerance == 0.0) continue;
    pcm_recording recording;
    recording.rate = rate;
    recording.data = samples;
    tape_reading matched;
    ASSERT_GT(read_pcm_matched(matched, recording, c.baud), 0);
    expect_speeds_follow(matched, c.d, c.matched_tolerance, 0.2, "matched");
  }
}

}  // namespace

namespace {

// The two least sure bits come out weaker first, the lower place winning a tie, and the other
// six make up the rest.
TEST(LeastSureBits, PicksTheTwoSmallestMargins) {
  struct row {
    std::array<float, 8> margins;
    uint8_t first, second;
  };
  const row rows[] = {
      {{5, 4, 3, 2, 1, 0.5f, 6, 7}, 5, 4},
      {{0.1f, 9, 9, 9, 9, 9, 9, 0.2f}, 0, 7},
      {{2, 2, 2, 2, 2, 2, 2, 2}, 0, 1},
      {{3, 1, 3, 1, 3, 3, 3, 3}, 1, 3},
  };
  for (const row& r : rows) {
    const byte_doubt d = least_sure_bits(r.margins);
    EXPECT_EQ(r.first, d.bit[0]);
    EXPECT_EQ(r.second, d.bit[1]);
    EXPECT_EQ(r.margins[r.first], d.margin[0]);
    EXPECT_EQ(r.margins[r.second], d.margin[1]);
    float rest = 0.0f;
    for (uint8_t j = 0; j < 8; ++j)
      if (j != r.first && j != r.second) rest += std::exp(-r.margins[j]);
    EXPECT_FLOAT_EQ(rest, d.rest);
  }
}

}  // namespace
