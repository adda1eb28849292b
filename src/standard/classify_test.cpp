// Calibration, the slot and bit rules, and byte recovery over hand-made wave arrays, against
// an attempt-by-attempt reading of the rules.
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
#include "standard/standard_test_support.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using demodulator_test::gap;
using demodulator_test::threshold;

TEST(Calibration, HistogramSizes) {
  const int32_t cases[][2] = {
      {22050, 32}, {44100, 32}, {48000, 32}, {55799, 32},  // the 32 counters as they were
      {55800, 33}, {88200, 51}, {96000, 55},               // R / 1800 + 2
  };
  for (const auto& c : cases) EXPECT_EQ(c[1], histogram_size(c[0])) << c[0];
}

struct histogram_case {
  const char* why;
  int32_t rate;
  std::vector<std::pair<int32_t, int64_t>> counts;  // interval, count
  int32_t threshold_option;
  calibration expected;
};
const histogram_case histogram_cases[] = {
    {"the smoothed peak, not the raw one", 44100, {{17, 10}, {19, 9}, {20, 9}}, -1,
     {19, 4, 38, 76, 28}},
    {"equal smoothed counts: the shorter wins", 44100, {{16, 5}, {20, 5}}, -1,
     {16, 4, 32, 64, 24}},
    {"-t 1800 sets T whatever the histogram says", 44100, {{18, 100}}, 1800,
     {18, 4, 36, 72, 24}},
    {"a peak outside the range is not taken", 44100, {{9, 1000}, {21, 3}}, -1,
     {21, 5, 42, 84, 31}},
    {"empty histogram: the range's first length", 44100, {}, -1, {14, 3, 28, 56, 21}},
    {"22050 Hz: range 7..11", 22050, {{9, 50}}, 0, {9, 2, 18, 36, 13}},
    {"96000 Hz: a peak past 31 counters", 96000, {{40, 50}, {12, 80}}, -1,
     {40, 10, 80, 160, 60}},
    {"1800 Hz: U is 0 and nothing can start a burst", 1800, {{1, 5}}, -1, {0, 0, 0, 0, 0}},
};

TEST(Calibration, UnitLengthAndTheValuesFromIt) {
  for (const histogram_case& c : histogram_cases) {
    std::vector<int64_t> histogram(static_cast<size_t>(histogram_size(c.rate)), 0);
    for (auto [interval, count] : c.counts) histogram[static_cast<size_t>(interval)] = count;
    calibration got{};
    ASSERT_TRUE(calibrate_histogram(histogram, c.rate, c.threshold_option, got)) << c.why;
    EXPECT_EQ(c.expected.unit, got.unit) << c.why;
    EXPECT_EQ(c.expected.shortest_half, got.shortest_half) << c.why;
    EXPECT_EQ(c.expected.longest_half, got.longest_half) << c.why;
    EXPECT_EQ(c.expected.gap_limit, got.gap_limit) << c.why;
    EXPECT_EQ(c.expected.threshold, got.threshold) << c.why;
  }
}

TEST(Calibration, RatesBelow1800HzCannotCalibrate) {
  std::vector<int64_t> histogram(32, 1);
  calibration got{};
  EXPECT_FALSE(calibrate_histogram(histogram, 1799, -1, got));
  uint8_t streams[4] = {0, 255, 0, 255};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(calibrate(streams, streams, 4, 1000, -1, got));
  EXPECT_EQ("Cannot calibrate: sample rate 1000 Hz is too low\n",
            testing::internal::GetCapturedStderr());
}


// Each row is a wave array (the rest zeros), read with T 27 and gap limit 72.
struct slot_case {
  const char* why;
  std::vector<int16_t> waves;
  int slot;
  int32_t taken;
};
const slot_case slot_cases[] = {
    {"T + 1 is long", {28, 28}, 0, 1},
    {"T is short; two shorts make the slot", {27, 27}, 1, 2},
    {"a lone short before a long is a whole slot", {27, 28}, 1, 1},
    {"4U is an error", {72, 10}, -1, 1},
    {"4U - 1 is still long", {71}, 0, 1},
    {"zero and -1 entries read as short", {0, -1}, 1, 2},
    {"a short before an error is a lone short", {18, 72}, 1, 1},
};

TEST(ClassifySlot, Rules) {
  for (const slot_case& c : slot_cases) {
    std::vector<int16_t> waves = c.waves;
    waves.resize(waves.size() + 8, 0);
    int slot = 9;
    EXPECT_EQ(c.taken, classify_slot(slot, waves.data(), gap, threshold)) << c.why;
    EXPECT_EQ(c.slot, slot) << c.why;
  }
}

struct bit_case {
  const char* why;
  int32_t baud;
  std::vector<int16_t> waves;
  std::vector<std::pair<int, int32_t>> bits;  // (bit, entries) read one after another
};
const bit_case bit_cases[] = {
    {"1200: a long wave is a 0, two shorts a 1", 1200, {36, 18, 18}, {{0, 1}, {1, 2}}},
    {"1200: three shorts and a long", 1200, {18, 18, 18, 36}, {{1, 2}, {1, 1}, {0, 1}}},
    {"1200: 4U is an error of one entry", 1200, {72, 36}, {{-1, 1}, {0, 1}}},
    {"600: two long waves, then four shorts", 600, {36, 37, 18, 18, 19, 18}, {{0, 2}, {1, 4}}},
    {"600: a 0-slot then a 1-slot is an error", 600, {36, 18, 18, 36}, {{-1, 1}}},
    {"600: a 1-slot then a 0-slot is an error", 600, {18, 18, 36, 36}, {{-1, 1}}},
    {"600: an error slot second", 600, {36, 72}, {{-1, 1}}},
    {"300: four longs", 300, {36, 36, 36, 36, 18}, {{0, 4}}},
    {"300: three longs and a short: the short begins the next bit", 300,
     {36, 36, 36, 18, 18, 18, 18, 18, 18, 18, 18}, {{0, 3}, {1, 8}}},
    {"300: three 1-slots and a long", 300, {18, 18, 18, 18, 18, 18, 36, 36, 36}, {{1, 6}, {0, 3}}},
    {"300: a fourth slot that is an error is left", 300, {36, 36, 36, 72}, {{0, 3}}},
    {"300: mixed first three slots", 300, {36, 36, 18, 18, 36}, {{-1, 1}}},
    {"300: an error among the first three", 300, {36, 72, 36, 36}, {{-1, 1}}},
    {"other rates are always errors", 2400, {36, 36}, {{-1, 1}}},
    {"and so is 0 baud", 0, {18, 18}, {{-1, 1}}},
};

TEST(ClassifyBit, Rules) {
  for (const bit_case& c : bit_cases) {
    std::vector<int16_t> waves = c.waves;
    waves.resize(waves.size() + 64, 0);
    int32_t q = 0;
    for (auto [bit, taken] : c.bits) {
      int got = 9;
      EXPECT_EQ(taken, classify_bit(got, c.baud, waves.data() + q, gap, threshold))
          << c.why << " at entry " << q;
      EXPECT_EQ(bit, got) << c.why << " at entry " << q;
      q += taken;
    }
  }
}

// A bit of several slots read slot by slot through classify_slot: the first slots (three of four
// at 300 baud) decide it, and a fourth of another kind or an error is left to the next bit.
int32_t bit_by_slots(int& bit, int32_t slots, const int16_t* position, int32_t gap_limit,
                     int32_t wave_threshold) {
  const int32_t deciding = slots == 4 ? 3 : slots;
  int kinds[4];
  int32_t taken[4];
  int32_t q = 0;
  for (int32_t k = 0; k < slots; ++k) {
    taken[k] = classify_slot(kinds[k], position + q, gap_limit, wave_threshold);
    q += taken[k];
  }
  for (int32_t k = 0; k < deciding; ++k) {
    if (kinds[k] < 0 || kinds[k] != kinds[0]) {
      bit = -1;
      return 1;
    }
  }
  bit = kinds[0];
  return slots == 4 && kinds[3] != bit ? q - taken[3] : q;
}

// Every pattern of eight entries from the values that sit at the rules' edges, at 600 and 300
// baud, with the threshold below the gap limit (the usual case) and at or above it (a large
// "-t"), where a wave at the gap limit can also be short.
TEST(ClassifyBit, EveryPatternOfEightEntriesReadsAsItsSlots) {
  struct limits {
    int32_t gap_limit, wave_threshold;
    std::vector<int16_t> values;
  };
  const limits cases[] = {
      {gap, threshold, {-1, 0, threshold, threshold + 1, gap - 1, gap, 32767}},
      {40, 40, {-1, 39, 40, 41}},
      {40, 60, {-1, 39, 40, 61}},
      {0, 27, {-1, 0, 27, 28}},
  };
  for (const limits& c : cases) {
    const auto n = static_cast<uint32_t>(c.values.size());
    uint32_t patterns = 1;
    for (int k = 0; k < 8; ++k) patterns *= n;
    std::vector<int16_t> waves(8 + 64, 0);
    for (uint32_t pattern = 0; pattern < patterns; ++pattern) {
      for (uint32_t k = 0, rest = pattern; k < 8; ++k, rest /= n) waves[k] = c.values[rest % n];
      for (auto [baud, slots] : {std::pair{600, 2}, std::pair{300, 4}}) {
        int expected_bit = 9, got_bit = 9;
        int32_t expected = bit_by_slots(expected_bit, slots, waves.data(), c.gap_limit,
                                        c.wave_threshold);
        int32_t got = classify_bit(got_bit, baud, waves.data(), c.gap_limit, c.wave_threshold);
        if (expected != got || expected_bit != got_bit) {
          ADD_FAILURE() << baud << " baud, gap limit " << c.gap_limit << ", threshold "
                        << c.wave_threshold << ", entries " << testing::PrintToString(
                               std::vector<int16_t>(waves.begin(), waves.begin() + 8))
                        << ": bit " << got_bit << " of " << got << " entries, not "
                        << expected_bit << " of " << expected;
          return;
        }
      }
    }
  }
}

// Byte recovery as the rules read, attempt by attempt, without remembering anything: the
// oracle for recover_bytes.
std::vector<uint8_t> plain_recovery(const std::vector<int16_t>& waves, int32_t count,
                                    int32_t baud, int32_t gap = demodulator_test::gap,
                                    int32_t threshold = demodulator_test::threshold) {
  std::vector<uint8_t> out;
  int32_t p = 0;
  while (p < count) {
    int32_t q = p;
    bool ok = false;
    for (;;) {
      int bit;
      int32_t n = classify_bit(bit, baud, waves.data() + q, gap, threshold);
      if (bit < 0) break;
      q += n;
      if (q >= count) break;
      if (bit == 0) {
        ok = true;
        break;
      }
    }
    int value = 0;
    for (int k = 0; ok && k < 8; ++k) {
      int bit;
      q += classify_bit(bit, baud, waves.data() + q, gap, threshold);
      if (bit < 0 || q >= count) ok = false;
      else value |= bit << k;
    }
    if (!ok) {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(value));
    p = q;
  }
  return out;
}

TEST(RecoverBytes, MatchesTheAttemptByAttemptReading) {
  std::mt19937 random(12);
  const int16_t kinds[] = {18, 19, 36, 37, 18, 36, 80, 27, 28};
  for (int32_t baud : {300, 600, 1200}) {
    for (int trial = 0; trial < 200; ++trial) {
      int32_t count = static_cast<int32_t>(random() % 400);
      std::vector<int16_t> waves(static_cast<size_t>(count) + 64, 0);
      // Mostly clean runs of one length, with the odd stray wave.
      int16_t run = 18;
      for (int32_t i = 0; i < count; ++i) {
        if (random() % 7 == 0) run = kinds[random() % std::size(kinds)];
        waves[static_cast<size_t>(i)] = random() % 50 == 0 ? kinds[random() % 9] : run;
      }
      std::vector<uint8_t> out = {0xEE};  // bytes are appended after what out holds
      int32_t n = recover_bytes(out, waves.data(), count, baud, gap, threshold);
      std::vector<uint8_t> expected = plain_recovery(waves, count, baud);
      expected.insert(expected.begin(), 0xEE);
      ASSERT_EQ(expected, out) << baud << " baud, trial " << trial;
      EXPECT_EQ(static_cast<int32_t>(expected.size()) - 1, n);
    }
  }
}

// Runs of 1 bits thousands of waves long, broken by stray waves and the odd byte: the searches
// reach far ahead of the attempt, so the remembered results must follow them.
TEST(RecoverBytes, LongRunsOfOneBitsMatchTheAttemptByAttemptReading) {
  std::mt19937 random(99);
  for (int32_t baud : {300, 600, 1200}) {
    for (int trial = 0; trial < 6; ++trial) {
      int32_t count = 3000 + static_cast<int32_t>(random() % 5000);
      std::vector<int16_t> waves(static_cast<size_t>(count) + 64, 0);
      for (int32_t i = 0; i < count; ++i) {
        int16_t v = 18;
        uint32_t pick = random() % 10000;
        if (pick < 3) v = 80;        // an error ends a run
        else if (pick < 8) v = 36;   // a long wave: perhaps a start bit
        waves[static_cast<size_t>(i)] = v;
      }
      std::vector<uint8_t> out;
      recover_bytes(out, waves.data(), count, baud, gap, threshold);
      ASSERT_EQ(plain_recovery(waves, count, baud), out) << baud << " baud, trial " << trial;
    }
  }
}

// Noise as a worn tape's gaps give it: runs of short waves of every length, broken by waves at
// the limits' edges, where a bit of short waves alone is read without its table and the searches
// that find no start bit are cut short. The limits include a threshold at or above the gap limit
// (slot by slot) and one below every wave.
TEST(RecoverBytes, NoisyStretchesAtTheLimitsMatchTheAttemptByAttemptReading) {
  struct limits {
    int32_t gap, threshold;
  };
  const limits cases[] = {{72, 27}, {72, 71}, {72, 72}, {40, 90}, {72, -1}, {72, -5}, {1, 27}};
  std::mt19937 random(31);
  size_t bytes = 0;
  for (const limits& c : cases) {
    const int16_t edges[] = {static_cast<int16_t>(std::max(c.threshold, -1)),
                             static_cast<int16_t>(std::max(c.threshold + 1, -1)),
                             static_cast<int16_t>(std::max(c.gap - 1, -1)),
                             static_cast<int16_t>(c.gap), -1, 0, 36};
    for (int32_t baud : {300, 600, 1200}) {
      for (int trial = 0; trial < 40; ++trial) {
        int32_t count = static_cast<int32_t>(random() % 3000);
        std::vector<int16_t> waves(static_cast<size_t>(count) + 64, 0);
        // Runs of short waves between runs of one to nine waves of one edge value: the long
        // ones make 0 bits, and so start bits and bytes.
        int32_t run = 0, edge_run = 0;
        int16_t edge = 0;
        for (int32_t i = 0; i < count; ++i) {
          if (run == 0 && edge_run == 0) {
            edge = edges[random() % std::size(edges)];
            edge_run = 1 + static_cast<int32_t>(random() % 9);
            run = static_cast<int32_t>(random() % 120);
          }
          if (edge_run > 0) {
            waves[static_cast<size_t>(i)] = edge;
            --edge_run;
          } else {
            waves[static_cast<size_t>(i)] =
                static_cast<int16_t>(std::max(0, c.threshold - static_cast<int32_t>(random() % 3)));
            --run;
          }
        }
        std::vector<uint8_t> out;
        recover_bytes(out, waves.data(), count, baud, c.gap, c.threshold);
        bytes += out.size();
        ASSERT_EQ(plain_recovery(waves, count, baud, c.gap, c.threshold), out)
            << baud << " baud, gap limit " << c.gap << ", threshold " << c.threshold
            << ", trial " << trial;
      }
    }
  }
  EXPECT_GT(bytes, 1000u);  // the stretches hold bytes, not only failed attempts
}

TEST(RecoverBytes, ABurstOfLongWavesAt1200BaudGivesZeroBytesNinePerByte) {
  // A byte needs its start bit, eight data bits and one wave after them: (k - 1) / 9 bytes.
  const int32_t cases[][2] = {{9, 0}, {10, 1}, {18, 1}, {19, 2}, {99, 10}, {100, 11}};
  for (const auto& c : cases) {
    std::vector<int16_t> waves(static_cast<size_t>(c[0]), 36);
    waves.resize(waves.size() + 64, 0);
    std::vector<uint8_t> out;
    EXPECT_EQ(c[1], recover_bytes(out, waves.data(), c[0], 1200, gap, threshold)) << c[0];
    EXPECT_EQ(std::vector<uint8_t>(static_cast<size_t>(c[1]), 0), out) << c[0];
  }
}

TEST(RecoverBytes, ShortestBurstsThatHoldAByte) {
  // A 0x00 byte of long waves: nine bits of 1, 2 or 4 waves and one wave after them; one wave
  // fewer holds no byte.
  const int32_t cases[][2] = {{1200, 10}, {600, 19}, {300, 37}};
  for (const auto& c : cases) {
    for (int32_t count : {c[1] - 1, c[1]}) {
      std::vector<int16_t> waves(static_cast<size_t>(count), 36);
      waves.resize(waves.size() + 64, 0);
      std::vector<uint8_t> out;
      EXPECT_EQ(count == c[1] ? 1 : 0,
                recover_bytes(out, waves.data(), count, c[0], gap, threshold))
          << c[0] << " baud, " << count << " waves";
    }
  }
}

TEST(RecoverBytes, PureHighToneGivesNothing) {
  std::vector<int16_t> waves(5000, 18);
  waves.resize(waves.size() + 64, 0);
  std::vector<uint8_t> out;
  for (int32_t baud : {300, 600, 1200})
    EXPECT_EQ(0, recover_bytes(out, waves.data(), 5000, baud, gap, threshold));
}

}  // namespace
