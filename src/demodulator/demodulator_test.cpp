// The demodulator's rules on small hand-made streams and wave arrays, and its fast paths (the
// crossing list, the remembered start-bit search) against plain readings of the same rules.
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

namespace {

std::vector<uint8_t> repeated(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// One measure_interval call from the start of two streams.
struct measured {
  int32_t result;
  int32_t walked;     // how far the cursors moved
  int32_t remaining;
  int flag;
};

measured measure_once(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y, int mode,
                      int32_t remaining, int flag_before = 7) {
  const uint8_t* first = x.data();
  const uint8_t* second = y.data();
  measured m{0, 0, remaining, flag_before};
  m.result = measure_interval(first, second, m.remaining, mode, &m.flag);
  m.walked = static_cast<int32_t>(first - x.data());
  EXPECT_EQ(first - x.data(), second - y.data()) << "the cursors must move together";
  return m;
}

struct interval_case {
  const char* why;
  std::vector<uint8_t> x;
  int mode;
  measured expected;  // against a constant second stream of 20
};
const interval_case interval_cases[] = {
    {"silence has no crossing; the flag keeps its value", {20, 20, 20, 20}, crossing_any,
     {-1, 4, 0, 7}},
    {"the crossing lies after the last level position", {10, 20, 20, 30}, crossing_rising,
     {3, 3, 1, 1}},
    {"no falling crossing in a rise", {10, 20, 20, 30}, crossing_falling, {-1, 4, 0, 7}},
    {"touching and turning back counts as crossing", {10, 20, 10}, crossing_falling,
     {2, 2, 1, 0}},
    {"touching from below is no rising crossing", {10, 20, 10}, crossing_rising, {-1, 3, 0, 7}},
    {"touching from above and back", {30, 20, 30}, crossing_rising, {2, 2, 1, 1}},
    {"either kind: the falling one comes first", {30, 10, 30}, crossing_any, {1, 1, 2, 0}},
    {"modes other than 0 and 1 mean either kind", {30, 10, 30}, 5, {1, 1, 2, 0}},
    {"a crossing into the last position counts", {10, 10, 30}, crossing_rising, {2, 2, 1, 1}},
};

TEST(MeasureInterval, CrossingRules) {
  for (const interval_case& c : interval_cases) {
    std::vector<uint8_t> y = repeated(c.x.size(), 20);
    measured m = measure_once(c.x, y, c.mode, static_cast<int32_t>(c.x.size()));
    EXPECT_EQ(c.expected.result, m.result) << c.why;
    EXPECT_EQ(c.expected.walked, m.walked) << c.why;
    EXPECT_EQ(c.expected.remaining, m.remaining) << c.why;
    EXPECT_EQ(c.expected.flag, m.flag) << c.why;
  }
}

TEST(MeasureInterval, EitherKindReturnsTheRisingCrossingRightAfterAFallingOne) {
  std::vector<uint8_t> x = {30, 10, 30, 30};
  std::vector<uint8_t> y = repeated(4, 20);
  const uint8_t* first = x.data();
  const uint8_t* second = y.data();
  int32_t remaining = 4;
  int flag = -1;
  EXPECT_EQ(1, measure_interval(first, second, remaining, crossing_any, &flag));
  EXPECT_EQ(0, flag);
  EXPECT_EQ(1, measure_interval(first, second, remaining, crossing_any, &flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(-1, measure_interval(first, second, remaining, crossing_any, &flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(x.data() + 4, first);  // the last call walked to the end
}

TEST(MeasureInterval, LongIntervalIsCappedButTheCursorsMoveByAllOfIt) {
  std::vector<uint8_t> x = repeated(40000, 0);
  x.push_back(255);
  x.push_back(255);
  std::vector<uint8_t> y = repeated(x.size(), 127);
  measured m = measure_once(x, y, crossing_rising, static_cast<int32_t>(x.size()));
  EXPECT_EQ(32767, m.result);
  EXPECT_EQ(40000, m.walked);
  EXPECT_EQ(2, m.remaining);
}

TEST(MeasureInterval, NothingLeftReadsNothingAndMovesNothing) {
  std::vector<uint8_t> x = {0, 255};
  for (int32_t remaining : {0, -3}) {
    measured m = measure_once(x, x, crossing_any, remaining);
    EXPECT_EQ(-1, m.result);
    EXPECT_EQ(0, m.walked);
    EXPECT_EQ(remaining, m.remaining);
    EXPECT_EQ(7, m.flag);
  }
  measured one = measure_once(x, x, crossing_any, 1);  // one position holds no crossing
  EXPECT_EQ(-1, one.result);
  EXPECT_EQ(1, one.walked);
}

// Working lengths: M = N - P - 1 smoothed positions, L = M - R / mid (or M for the constant
// baseline).
struct length_case {
  const char* why;
  int32_t rate, smoothing, mid, count, length;
};
const length_case length_cases[] = {
    {"default at 44100: P 3, window 31", 44100, 3, 1400, 1000, 1000 - 4 - 31},
    {"48000: P 3, window 34", 48000, 3, 1400, 1000, 1000 - 4 - 34},
    {"22050: P 2, window 15", 22050, 3, 1400, 1000, 1000 - 3 - 15},
    {"s 0: no pass, N - 1", 44100, 0, 0, 1000, 999},
    {"s 1: no pass, N - 2", 44100, 1, 0, 1000, 998},
    {"s -1 rounds to P 0", 44100, -1, 0, 1000, 999},
    {"s -2 would make P negative: taken as P 0", 44100, -2, 0, 1000, 999},
    {"a very negative s too", 44100, -1000000, 0, 1000, 999},
    {"mid 0: constant baseline", 44100, 3, 0, 1000, 996},
    {"mid above the rate: constant baseline", 44100, 3, 50000, 1000, 996},
    {"negative mid: constant baseline", 44100, 3, -1400, 1000, 996},
    {"shorter than the windows", 44100, 3, 1400, 35, 0},
    {"exactly one position", 44100, 3, 1400, 36, 1},
    {"empty", 44100, 3, 1400, 0, 0},
    {"s * R past 32 bits", 2000000000, 100, 1400, 1000, 0},
};

TEST(ConditionSignal, WorkingLengths) {
  for (const length_case& c : length_cases) {
    std::vector<uint8_t> samples(static_cast<size_t>(c.count));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 37);
    std::vector<uint8_t> baseline = {1, 2, 3};
    EXPECT_EQ(c.length, condition_signal(samples, c.rate, c.smoothing, c.mid, baseline)) << c.why;
    EXPECT_EQ(static_cast<size_t>(c.length), baseline.size()) << c.why;
  }
}

TEST(ConditionSignal, PassesAreTwoTapFloorMeansOverThePreviousPass) {
  std::vector<uint8_t> samples = {0, 255, 0, 255, 100, 50, 3, 7};
  std::vector<uint8_t> baseline;
  // P 3: two passes over positions 0..3; position 4 is read but never written.
  ASSERT_EQ(4, condition_signal(samples, 44100, 3, 0, baseline));
  // pass 1: 127 127 127 177; pass 2: 127 127 152 138
  EXPECT_EQ((std::vector<uint8_t>{127, 127, 152, 138, 100, 50, 3, 7}), samples);
  EXPECT_EQ(repeated(4, 127), baseline);
}

// The passes run tile by tile and sixteen samples at a time; they must leave exactly what whole
// passes one sample at a time leave, over several tiles, for few and for many passes.
TEST(ConditionSignal, SmoothingEqualsWholePassesOneSampleAtATime) {
  std::mt19937 random(9);
  std::vector<uint8_t> input(40000 + 17);
  for (uint8_t& s : input) s = static_cast<uint8_t>(random());
  for (int32_t smoothing : {2, 3, 5, 16, 17, 40}) {
    int64_t p = (static_cast<int64_t>(smoothing) * 44100 + 22050) / 44100;
    std::vector<uint8_t> expected = input;
    for (int64_t pass = 0; pass + 1 < p; ++pass)
      for (size_t j = 0; j + p + 2 <= expected.size(); ++j)
        expected[j] = static_cast<uint8_t>((expected[j] + expected[j + 1]) / 2);
    std::vector<uint8_t> samples = input;
    std::vector<uint8_t> baseline;
    condition_signal(samples, 44100, smoothing, 0, baseline);
    ASSERT_EQ(expected, samples) << "s " << smoothing;
  }
}

TEST(ConditionSignal, BaselineIsTheFloorMeanOfTheWindowStartingThere) {
  std::vector<uint8_t> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<uint8_t> baseline;
  // s 0: P 0, M 9; window 4000 / 1000 = 4: L 5.
  ASSERT_EQ(5, condition_signal(samples, 4000, 0, 1000, baseline));
  EXPECT_EQ((std::vector<uint8_t>{2, 3, 4, 5, 6}), baseline);  // 10/4, 14/4, ...
}

TEST(ConditionSignal, BaselineOfLongAndShortWindowsMatchesADirectMean) {
  std::mt19937 random(4);
  // Up to 128 samples the sums go eight at a time through 16-bit lanes; up to 65535 through a
  // 64-bit multiply; beyond, a plain division. Powers of two are only shifted.
  for (int32_t window : {1, 2, 3, 7, 8, 15, 31, 34, 63, 64, 65, 69, 100, 127, 128, 129, 255,
                         65535, 65536, 100000}) {
    std::vector<uint8_t> samples(static_cast<size_t>(window) + 3000);
    // Random values, then a stretch of 255 so that the largest sum of a window is reached.
    for (uint8_t& s : samples) s = static_cast<uint8_t>(random() % 4 == 0 ? 255 : random());
    std::fill(samples.begin() + 1000, samples.begin() + 1000 + window + 200, 255);
    std::vector<uint8_t> signal = samples;
    std::vector<uint8_t> baseline;
    int32_t length = condition_signal(samples, window * 10, 0, 10, baseline);
    ASSERT_EQ(static_cast<int32_t>(signal.size()) - 1 - window, length) << window;
    for (int32_t i = 0; i < length; ++i) {
      uint64_t sum = 0;
      for (int32_t k = 0; k < window; ++k) sum += signal[static_cast<size_t>(i + k)];
      ASSERT_EQ(sum / static_cast<uint64_t>(window), baseline[static_cast<size_t>(i)])
          << "window " << window << " position " << i;
    }
  }
}

// The crossing list must give exactly what measure_interval gives on the two streams, in every
// mode and with the streams swapped, whatever the audio: tone, noise, silence long enough for
// distances of three codes, and lengths on and around word and block boundaries.
std::vector<uint8_t> test_audio(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> a(n);
  for (size_t i = 0; i < n; ++i) {
    int phase = static_cast<int>(i % 37);
    int tone = (i / 4000) % 3 == 0 ? 0 : (phase < 18 ? 200 : 50);  // stretches of silence
    a[i] = static_cast<uint8_t>(std::clamp(tone + static_cast<int>(random() % 41) - 20, 0, 255));
    if (i >= 40000 && i < 80000) a[i] = 90;  // a level stretch of more than 32767 positions
  }
  return a;
}

TEST(CrossingList, GivesTheIntervalsOfMeasureInterval) {
  struct setting { int32_t rate, smoothing, mid; };
  const setting settings[] = {{44100, 3, 1400}, {22050, 3, 1400}, {44100, 0, 0}, {96000, 5, 700}};
  const size_t counts[] = {0, 1, 2, 5, 36, 37, 100, 8192 + 36, 8192 + 100, 30000, 100000};
  for (const setting& s : settings) {
    for (size_t count : counts) {
      std::vector<uint8_t> samples = test_audio(count, static_cast<uint32_t>(count));
      std::vector<uint8_t> copy = samples;
      std::vector<uint8_t> baseline;
      int32_t length = condition_signal(samples, s.rate, s.smoothing, s.mid, baseline);
      crossing_list streamed, whole;
      ASSERT_EQ(length, condition_crossings(copy, s.rate, s.smoothing, s.mid, streamed));
      list_crossings(samples.data(), baseline.data(), length, s.rate, whole);
      EXPECT_EQ(whole.codes, streamed.codes) << count;
      EXPECT_EQ(whole.histogram, streamed.histogram) << count;
      std::vector<int64_t> histogram(static_cast<size_t>(histogram_size(s.rate)), 0);
      {
        const uint8_t* first = samples.data();
        const uint8_t* second = baseline.data();
        int32_t remaining = length;
        for (int32_t r; (r = measure_interval(first, second, remaining, crossing_any, nullptr)) >= 0;)
          ++histogram[std::min(static_cast<size_t>(r), histogram.size() - 1)];
      }
      EXPECT_EQ(histogram, streamed.histogram) << count;
      for (int mode : {crossing_falling, crossing_rising, crossing_any}) {
        for (bool swapped : {false, true}) {
          const uint8_t* first = swapped ? baseline.data() : samples.data();
          const uint8_t* second = swapped ? samples.data() : baseline.data();
          int32_t remaining = length;
          int32_t position = 0;
          crossing_cursor cursor(streamed);
          // With the streams swapped the kinds swap: ask the list for the other one.
          int map_mode = swapped && mode != crossing_any ? 1 - mode : mode;
          for (int calls = 0;; ++calls) {
            int flag = 9, map_flag = 9;
            int32_t want = measure_interval(first, second, remaining, mode, &flag);
            int32_t got = list_interval(cursor, length, position, map_mode, &map_flag);
            if (swapped && map_flag != 9) map_flag = 1 - map_flag;
            ASSERT_EQ(want, got) << count << " mode " << mode << " call " << calls;
            ASSERT_EQ(flag, map_flag) << count << " mode " << mode << " call " << calls;
            ASSERT_EQ(length - remaining, position);
            if (want < 0) break;
          }
        }
      }
    }
  }
}

// Streaming the samples through a small buffer must give the list of the whole-vector pass, code
// for code: with and without passes, with more passes than are tiled, and with a baseline window
// longer than the buffer, which then grows.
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

TEST(CrossingList, StreamedFromAReaderMatchesTheWholeVector) {
  struct setting { int32_t rate, smoothing, mid; size_t count; };
  const setting settings[] = {
      {44100, 3, 1400, 0},      {44100, 3, 1400, 1},       {44100, 3, 1400, 37},
      {44100, 3, 1400, 16385},  {44100, 3, 1400, 300001},  {44100, 3, 1400, 1000003},
      {44100, 0, 1400, 300001}, {44100, 1, 0, 300001},     {44100, 20, 1400, 300001},
      {96000, 5, 700, 600000},  {44100, 3, 1400, 8192 * 40 + 5},
      {600000, 3, 1, 700000},   {44100, 17, 1400, 300001}};
  for (const setting& s : settings) {
    std::vector<uint8_t> samples = test_audio(s.count, static_cast<uint32_t>(s.count + 1));
    std::vector<uint8_t> copy = samples;
    crossing_list whole, streamed;
    int32_t length = condition_crossings(copy, s.rate, s.smoothing, s.mid, whole);
    vector_reader reader(samples);
    ASSERT_EQ(length, condition_stream(reader, static_cast<int64_t>(s.count), s.rate,
                                       s.smoothing, s.mid, streamed))
        << s.count << " " << s.smoothing << " " << s.mid;
    EXPECT_EQ(whole.codes, streamed.codes) << s.count << " " << s.smoothing << " " << s.mid;
    EXPECT_EQ(whole.histogram, streamed.histogram) << s.count;
    EXPECT_EQ(s.count, reader.at);  // every sample read, once
  }
}

TEST(CrossingList, AFailingReaderFailsTheStream) {
  std::vector<uint8_t> samples = test_audio(1000000, 5);
  for (size_t fail : {size_t{0}, size_t{100}, size_t{999999}}) {
    vector_reader reader(samples, fail);
    crossing_list list;
    EXPECT_EQ(-1, condition_stream(reader, 1000000, 44100, 3, 1400, list)) << fail;
  }
}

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

// Slots and bits at 44100 Hz: T 27, gap limit 72. Each row is a wave array (the rest zeros).
constexpr int32_t gap = 72;
constexpr int32_t threshold = 27;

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

// Byte recovery as the rules read, attempt by attempt, without remembering anything: the
// oracle for recover_bytes.
std::vector<uint8_t> plain_recovery(const std::vector<int16_t>& waves, int32_t count,
                                    int32_t baud) {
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

// Synthetic audio: a square wave from runs of (level, length).
std::vector<uint8_t> square(std::initializer_list<std::pair<uint8_t, int>> runs, int repeat = 1) {
  std::vector<uint8_t> out;
  for (int r = 0; r < repeat; ++r)
    for (auto [level, n] : runs) out.insert(out.end(), static_cast<size_t>(n), level);
  return out;
}

TEST(DecodeSamples, LongWavesAt1200BaudBecomeZeroBytes) {
  // A short wave first (a 1 bit before the start bit), then k long waves of 36 samples, each
  // ending at a rising crossing.
  for (auto [k, bytes] : {std::pair{100, 11}, std::pair{99, 10}}) {
    std::vector<uint8_t> samples = square({{0, 18}});
    std::vector<uint8_t> waves = square({{255, 18}, {0, 18}}, k);
    samples.insert(samples.end(), waves.begin(), waves.end());
    std::vector<uint8_t> end = square({{255, 18}});
    samples.insert(samples.end(), end.begin(), end.end());
    std::vector<uint8_t> out;
    ASSERT_EQ(bytes, decode_samples(out, samples, 44100, 1200, 3, 0, -1, nullptr)) << k;
    EXPECT_EQ(std::vector<uint8_t>(static_cast<size_t>(bytes), 0), out);
  }
}

// The first separator of the picture of a burst at 300 baud, s 0 and m 0: the first boundary of
// the burst's edge.
std::string first_separator(std::vector<uint8_t> samples) {
  std::vector<uint8_t> out;
  std::FILE* f = std::tmpfile();
  EXPECT_NE(nullptr, f);
  EXPECT_EQ(0, decode_samples(out, samples, 44100, 300, 0, 0, -1, f));
  std::string text;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(f);
  size_t first = text.find("--------------------------------");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find('\n', first) - first);
}

// The edge choice counts the gap that ends it: here a low half-wave of 100 samples, whose change
// from 18 goes to the half-waves below the baseline and makes the edge falling. The end of the
// data ends it without a change: equal sums, a rising edge.
TEST(DecodeSamples, EdgeChoiceCountsAGapThatEndsItButNotTheEndOfTheData) {
  std::vector<uint8_t> ended_by_a_gap = square({{0, 18}, {255, 18}}, 3);
  std::vector<uint8_t> gap = square({{0, 100}, {255, 18}, {0, 18}});
  ended_by_a_gap.insert(ended_by_a_gap.end(), gap.begin(), gap.end());
  EXPECT_EQ("-------------------------------- 35(1260 Hz) 0", first_separator(ended_by_a_gap));
  EXPECT_EQ("-------------------------------- 17(2594 Hz) 1",
            first_separator(square({{0, 18}, {255, 18}}, 3)));
}

// Bursts that run into the end of the data read as the rules give them: ten long waves after a
// short wave give their 0x00 up to the last crossing, whichever side of the baseline the last
// half-wave lies on; and the one byte 0x00 as the modulator writes it (no silence after).
TEST(DecodeSamples, BurstsEndingWithTheDataKeepTheirLastWave) {
  for (int32_t tail : {2, 3, 5, 9}) {
    std::vector<uint8_t> ten = square({{255, 18}, {0, 18}}, 10);
    ten.insert(ten.end(), static_cast<size_t>(tail), 255);
    std::vector<uint8_t> out;
    EXPECT_EQ(1, decode_samples(out, ten, 44100, 1200, 0, 0, -1, nullptr)) << tail;
    EXPECT_EQ(std::vector<uint8_t>{0}, out) << tail;
  }
  // 0x00 at 1200 baud as the modulator writes it: a start bit and eight data bits of one long
  // wave each, two stop bits of two short ones; half-cycles of 18 or 19, then of 9 or 10.
  std::vector<uint8_t> zero = square({{255, 18}, {0, 18}, {255, 18}, {0, 19}, {255, 18}, {0, 19},
                                      {255, 18}, {0, 18}, {255, 19}, {0, 18}, {255, 18}, {0, 19},
                                      {255, 18}, {0, 19}, {255, 18}, {0, 18}, {255, 19}, {0, 18},
                                      {255, 9}, {0, 9}, {255, 10}, {0, 9}, {255, 9}, {0, 9},
                                      {255, 9}, {0, 10}});
  std::vector<uint8_t> out;
  EXPECT_EQ(1, decode_samples(out, zero, 44100, 1200, 3, 1400, -1, nullptr));
  EXPECT_EQ(std::vector<uint8_t>{0}, out);
}

TEST(DecodeSamples, NothingToReadGivesNoBytes) {
  const std::vector<uint8_t> inputs[] = {
      {},                              // no samples at all
      repeated(20, 0),                 // shorter than the windows
      repeated(44100, 0),              // silence
      square({{255, 9}, {0, 9}}, 2000),  // pure 2400 Hz: no start bit
  };
  for (const std::vector<uint8_t>& input : inputs) {
    for (int32_t baud : {300, 600, 1200}) {
      std::vector<uint8_t> samples = input;
      std::vector<uint8_t> out;
      EXPECT_EQ(0, decode_samples(out, samples, 44100, baud, 3, 1400, -1, nullptr))
          << input.size() << " samples";
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(DecodeSamples, RefusesWhatItCannotRead) {
  std::vector<uint8_t> samples = square({{255, 18}, {0, 18}}, 100);
  std::vector<uint8_t> out;
  EXPECT_EQ(-1, decode_samples(out, samples, 1799, 300, 3, 1400, -1, nullptr));
  EXPECT_EQ(-1, decode_samples(out, samples, 44100, 2400, 3, 1400, -1, nullptr));
  EXPECT_EQ(-1, decode_samples(out, samples, 44100, 0, 3, 1400, -1, nullptr));
}

// The whole decoder as the rules read, through measure_interval on the conditioned streams and
// nothing remembered: the oracle for decode_samples, whose passes all run on found crossings.
std::vector<uint8_t> plain_decode(std::vector<uint8_t> samples, int32_t rate, int32_t baud,
                                  int32_t smoothing, int32_t mid, int32_t threshold_option) {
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
    p = after_first;
    if (previous >= 0 && previous < cal.gap_limit) {
      for (;;) {
        auto [r, next] = measure(p, crossing_any, &flag, true);
        p = next;
        if (r < 0) break;  // the end of the data: no half-wave, no change
        int64_t d = std::abs(r - previous);
        if (flag == 0) below += d;
        else above += d;
        if (r >= cal.gap_limit) break;
        previous = r;
      }
    }
    int edge = below <= above ? crossing_rising : crossing_falling;
    if (position > 0) {
      bool fall = s[position - 1] >= b[position - 1] && s[position] < b[position];
      bool rise = s[position - 1] <= b[position - 1] && s[position] > b[position];
      if ((edge == crossing_rising && fall) || (edge == crossing_falling && rise))
        position = measure(position, edge, nullptr).second;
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

// Audio that tests every turn of the burst loop: tone bursts of both frequencies with noise,
// silence and level stretches between them, a signal that hugs the baseline (runs of crossings
// of one kind), and the odd wave past the gap limit.
std::vector<uint8_t> rough_audio(size_t n, int32_t rate, uint32_t seed) {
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

// Clean square-wave bytes at 44100 Hz (gap limit 72) with one long wave put in after the given
// number of bits: right after a byte's data bits its last bit needs that wave after it, so
// ending the burst there or reading on through it gives different bytes.
std::vector<uint8_t> bytes_with_a_long_wave(int32_t baud, int32_t bits_before, int32_t half) {
  std::vector<uint8_t> a(2000, 128);
  int32_t bit_count = 0;
  auto wave = [&](int32_t high, int32_t low) {
    a.insert(a.end(), static_cast<size_t>(high), 220);
    a.insert(a.end(), static_cast<size_t>(low), 35);
  };
  auto bit = [&](int b) {
    if (bit_count++ == bits_before) wave(half, half);
    int32_t waves = (b ? 2 : 1) * (1200 / baud);
    for (int32_t k = 0; k < waves; ++k) b ? wave(9, 9) : wave(18, 18);
  };
  for (int k = 0; k < 40; ++k) bit(1);
  for (uint8_t value : {0x5A, 0x00, 0xFF, 0xC3, 0x81}) {
    bit(0);
    for (int b = 0; b < 8; ++b) bit((value >> b) & 1);
    bit(1);
    bit(1);
  }
  for (int k = 0; k < 20; ++k) bit(1);
  a.insert(a.end(), 2000, 128);
  return a;
}

TEST(DecodeSamples, MatchesThePlainReadingOfTheRules) {
  struct setting { int32_t rate, baud, smoothing, mid, threshold; };
  const setting settings[] = {
      {44100, 300, 3, 1400, -1}, {44100, 1200, 3, 1400, -1}, {44100, 600, 3, 1400, -1},
      {22050, 1200, 3, 1400, -1}, {96000, 300, 5, 700, -1},  {44100, 1200, 0, 0, -1},
      {44100, 300, 1, 1400, 1800}, {48000, 1200, 3, 5000, -1},  {192000, 1200, 5, 1400, -1},
  };
  int32_t total = 0;
  for (const setting& c : settings) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      std::vector<uint8_t> audio = rough_audio(120000 + seed * 7777, c.rate, seed);
      if (seed % 2 == 0)
        for (uint8_t& v : audio) v = static_cast<uint8_t>(255 - v);
      std::vector<uint8_t> expected =
          plain_decode(audio, c.rate, c.baud, c.smoothing, c.mid, c.threshold);
      std::vector<uint8_t> again = audio;  // decoding smooths in place
      std::vector<uint8_t> got;
      int32_t n = decode_samples(got, audio, c.rate, c.baud, c.smoothing, c.mid, c.threshold,
                                 nullptr);
      ASSERT_EQ(expected, got) << c.rate << " Hz, " << c.baud << " baud, seed " << seed;
      EXPECT_EQ(static_cast<int32_t>(got.size()), n);
      total += n;
      // The reading holds the same bytes, burst by burst, in order and without overlaps.
      tape_reading reading;
      EXPECT_EQ(n, read_samples(reading, again, c.rate, c.baud, c.smoothing, c.mid, c.threshold,
                                nullptr));
      std::vector<uint8_t> flat;
      reading_bytes(reading, flat);
      ASSERT_EQ(expected, flat) << c.rate << " Hz, " << c.baud << " baud, seed " << seed;
      int64_t previous_end = -1;
      for (const burst_reading& b : reading.bursts) {
        ASSERT_FALSE(b.bytes.empty());
        ASSERT_EQ(b.bytes.size(), b.starts.size());
        EXPECT_LT(previous_end, b.first_frame);
        EXPECT_LE(b.first_frame, b.starts.front());
        EXPECT_TRUE(std::is_sorted(b.starts.begin(), b.starts.end()));
        EXPECT_LT(b.starts.back(), b.last_frame);
        previous_end = b.last_frame;
      }
      EXPECT_LT(previous_end, reading.frames);
    }
  }
  EXPECT_GT(total, 1000);  // the audio must hold bytes to compare
}

// Clean square-wave bytes at 44100 Hz, high half first, with silence around them; starts
// receives the sample where each start bit begins.
std::vector<uint8_t> clean_bytes(int32_t baud, const std::vector<uint8_t>& values,
                                 std::vector<int64_t>& starts, bool invert) {
  std::vector<uint8_t> a(3000, 128);
  auto wave = [&](int32_t half) {
    a.insert(a.end(), static_cast<size_t>(half), invert ? 35 : 220);
    a.insert(a.end(), static_cast<size_t>(half), invert ? 220 : 35);
  };
  auto bit = [&](int b) {
    int32_t waves = (b ? 2 : 1) * (1200 / baud);
    for (int32_t k = 0; k < waves; ++k) wave(b ? 9 : 18);
  };
  for (int k = 0; k < 20; ++k) bit(1);
  for (uint8_t value : values) {
    starts.push_back(static_cast<int64_t>(a.size()));
    bit(0);
    for (int b = 0; b < 8; ++b) bit((value >> b) & 1);
    bit(1);
    bit(1);
  }
  for (int k = 0; k < 4; ++k) bit(1);
  a.insert(a.end(), 3000, 128);
  return a;
}

// Each byte of the reading begins where its start bit was written, give or take the samples the
// smoothing and the moving mean shift a crossing by, and each burst lies around its bytes.
TEST(ReadSamples, BytesStartWhereTheirStartBitsWereWritten) {
  const std::vector<uint8_t> values = {0x55, 0x00, 0xFF, 0x3C, 0x81};
  for (int32_t baud : {300, 600, 1200}) {
    for (bool invert : {false, true}) {
      std::vector<int64_t> first_starts, second_starts;
      std::vector<uint8_t> audio = clean_bytes(baud, values, first_starts, invert);
      std::vector<uint8_t> second = clean_bytes(baud, values, second_starts, invert);
      for (int64_t& start : second_starts) start += static_cast<int64_t>(audio.size());
      audio.insert(audio.end(), second.begin(), second.end());
      tape_reading reading;
      ASSERT_EQ(10, read_samples(reading, audio, 44100, baud, 3, 1400, -1, nullptr))
          << baud << " baud, inverted " << invert;
      EXPECT_EQ(44100, reading.rate);
      EXPECT_EQ(static_cast<int64_t>(audio.size()), reading.frames);
      ASSERT_EQ(2u, reading.bursts.size()) << baud << " baud, inverted " << invert;
      for (size_t k = 0; k < 2; ++k) {
        const burst_reading& burst = reading.bursts[k];
        const std::vector<int64_t>& written = k == 0 ? first_starts : second_starts;
        EXPECT_EQ(values, burst.bytes);
        ASSERT_EQ(written.size(), burst.starts.size());
        for (size_t i = 0; i < written.size(); ++i)
          EXPECT_NEAR(static_cast<double>(written[i]), static_cast<double>(burst.starts[i]), 3)
              << baud << " baud, inverted " << invert << ", burst " << k << ", byte " << i;
        // The burst begins within the leader before the first byte and ends after the last.
        EXPECT_LT(written.front() - 20 * 2 * (1200 / baud) * 18 - 40, burst.first_frame);
        EXPECT_LT(burst.first_frame, written.front());
        EXPECT_LT(written.back() + 11 * (44100 / baud) - 40, burst.last_frame);
        EXPECT_LT(burst.last_frame, written.back() + 15 * (44100 / baud));
      }
    }
  }
}

// The last positions: a burst of noisy tone that runs to the end of the data, cut a sample at a
// time, so that its last crossings fall on the last pairs of the working length, on either side
// of the baseline, with and without the moving mean.
TEST(DecodeSamples, MatchesThePlainReadingAtTheEndOfTheData) {
  struct setting { int32_t rate, baud, smoothing, mid; };
  const setting settings[] = {{44100, 1200, 3, 1400}, {44100, 1200, 0, 0}, {44100, 300, 3, 0},
                              {44100, 600, 1, 50000}, {22050, 1200, 3, 1400}};
  int32_t differing = 0;  // cuts whose bytes differ from the uncut ones: the end matters
  for (const setting& c : settings) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      std::mt19937 random(seed);
      std::vector<uint8_t> audio(static_cast<size_t>(c.rate / 20), 128);
      double phase = 0;
      for (int bit = 0; bit < 60; ++bit) {
        double hz = bit < 10 || random() % 2 ? 2400 : 1200;
        for (int64_t i = 0; i < c.rate / c.baud; ++i) {
          phase += hz / c.rate;
          int v = (phase - static_cast<int64_t>(phase)) < 0.5 ? 210 : 45;
          audio.push_back(static_cast<uint8_t>(std::clamp(v + static_cast<int>(random() % 21) - 10,
                                                          0, 255)));
        }
      }
      if (seed == 2)
        for (uint8_t& v : audio) v = static_cast<uint8_t>(255 - v);
      std::vector<uint8_t> whole = plain_decode(audio, c.rate, c.baud, c.smoothing, c.mid, -1);
      for (size_t cut = 0; cut < 120; ++cut) {
        std::vector<uint8_t> part(audio.begin(), audio.end() - static_cast<ptrdiff_t>(cut));
        std::vector<uint8_t> expected = plain_decode(part, c.rate, c.baud, c.smoothing, c.mid, -1);
        std::vector<uint8_t> got;
        decode_samples(got, part, c.rate, c.baud, c.smoothing, c.mid, -1, nullptr);
        ASSERT_EQ(expected, got) << c.rate << " Hz, " << c.baud << " baud, m " << c.mid
                                 << ", seed " << seed << ", cut " << cut;
        differing += expected != whole;
      }
    }
  }
  EXPECT_GT(differing, 100);
}

// Half-waves of the lengths given, alternately high and low.
std::vector<uint8_t> half_waves(const std::vector<int32_t>& lengths, size_t n) {
  std::vector<uint8_t> a;
  a.reserve(n + 200);
  for (size_t k = 0; a.size() < n; ++k)
    a.insert(a.end(), static_cast<size_t>(lengths[k % lengths.size()]), k % 2 ? 35 : 220);
  a.resize(n);
  return a;
}

// Pairs of short half-waves among long ones open a burst each, whose edge choice walks to the
// first half-wave at the gap limit, far ahead: many bursts start within one walk, and those
// walks stop at gaps scattered at random.
TEST(DecodeSamples, BurstsWithinOneEdgeWalkMatchThePlainReading) {
  std::mt19937 random(21);
  for (int trial = 0; trial < 12; ++trial) {
    std::vector<int32_t> lengths;
    for (int k = 0; k < 4000; ++k) {
      uint32_t pick = random() % 100;
      if (pick < 40) lengths.push_back(6);
      else if (pick < 90) lengths.push_back(30);
      else if (pick < 97) lengths.push_back(static_cast<int32_t>(4 + random() % 40));
      else lengths.push_back(static_cast<int32_t>(60 + random() % 60));  // at the gap limit
    }
    std::vector<uint8_t> audio = half_waves(lengths, 90000);
    int32_t mid = trial % 3 == 0 ? 0 : 1400;
    for (int32_t baud : {300, 1200}) {
      std::vector<uint8_t> expected = plain_decode(audio, 44100, baud, 3, mid, -1);
      std::vector<uint8_t> samples = audio;
      std::vector<uint8_t> got;
      decode_samples(got, samples, 44100, baud, 3, mid, -1, nullptr);
      ASSERT_EQ(expected, got) << "trial " << trial << ", " << baud << " baud";
    }
  }
}

// Half-waves of 6, 6, 30 and 30 samples open a burst every 72 samples whose edge choice walks to
// the end of the recording: a walk repeated per burst takes time quadratic in the length (some
// 10 s of processor time for these four minutes), one that is not takes a few hundredths of a
// second (a few tenths under the sanitizers).
TEST(DecodeSamples, EdgeChoiceTimeIsLinearWhenEveryWalkRunsToTheEnd) {
  std::vector<uint8_t> samples = half_waves({6, 6, 30, 30}, size_t{44100} * 60 * 4);
  std::vector<uint8_t> out;
  std::clock_t before = std::clock();
  EXPECT_LE(0, decode_samples(out, samples, 44100, 1200, 3, 1400, -1, nullptr));
  double seconds = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  EXPECT_LT(seconds, 3.0);
}

TEST(DecodeSamples, ALongWaveInACleanBurstEndsItAsThePlainReadingDoes) {
  for (int32_t baud : {300, 1200}) {
    for (int32_t bits_before : {40, 41, 49, 51, 60}) {
      for (int32_t half : {35, 36, 37, 60}) {
        std::vector<uint8_t> audio = bytes_with_a_long_wave(baud, bits_before, half);
        std::vector<uint8_t> expected = plain_decode(audio, 44100, baud, 0, 1400, -1);
        std::vector<uint8_t> got;
        decode_samples(got, audio, 44100, baud, 0, 1400, -1, nullptr);
        ASSERT_EQ(expected, got) << baud << " baud, after " << bits_before << " bits, "
                                 << half << "-sample halves";
      }
    }
  }
}

// The picture's lines read back from a temporary file.
std::string picture(const std::vector<uint8_t>& signal, const std::vector<uint8_t>& baseline,
                    int edge, int32_t gap_limit, int32_t wave_threshold) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(nullptr, f);
  print_waveform(f, signal.data(), baseline.data(), static_cast<int32_t>(signal.size()), edge,
                 gap_limit, wave_threshold, 44100);
  std::string text;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(f);
  return text;
}

const std::string low = "*              |\n";                   // 0 under 127
const std::string high = "              |              *\n";   // 255 over 127
const std::string tilde = "~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~\n";

// decode_wav reads plain 8-bit mono recordings straight from the file and every other layout
// through wav_load; both must give what decoding wav_load's samples gives, for every layout and
// for files that end early.
std::vector<uint8_t> fsk_audio(int32_t rate, int32_t baud, uint32_t seed) {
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

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int k = 0; k < 4; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
}

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

struct wav_layout {
  const char* why;
  int32_t rate;
  uint32_t channels, bits;
  bool list_chunk;   // a LIST chunk of odd size before the data
  bool data_first;   // the data chunk before the "fmt " chunk: no rate
  int64_t declared;  // the data size stated, -1 for the true size
  size_t cut;        // bytes dropped from the end of the file
};

std::vector<uint8_t> wav_bytes(const wav_layout& w, const std::vector<uint8_t>& mono) {
  std::vector<uint8_t> data;
  for (uint8_t m : mono) {
    for (uint32_t c = 0; c < w.channels; ++c) {
      uint8_t v = static_cast<uint8_t>(m + (c == 1 ? 3 : 0));
      if (w.bits == 16) put16(data, static_cast<uint32_t>((v - 128) * 256 + (m % 7)) & 0xFFFF);
      else data.push_back(v);
    }
  }
  if (mono.size() % 2 == 1 && w.bits == 8 && w.channels == 1) data.push_back(7);  // odd size
  std::vector<uint8_t> fmt;
  put16(fmt, 1);
  put16(fmt, w.channels);
  put32(fmt, static_cast<uint32_t>(w.rate));
  put32(fmt, static_cast<uint32_t>(w.rate) * w.channels * w.bits / 8);
  put16(fmt, w.channels * w.bits / 8);
  put16(fmt, w.bits);
  std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
  auto chunk = [&](const char* id, const std::vector<uint8_t>& b, uint32_t size) {
    body.insert(body.end(), id, id + 4);
    put32(body, size);
    body.insert(body.end(), b.begin(), b.end());
  };
  uint32_t data_size =
      w.declared < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(w.declared);
  if (w.data_first) {
    chunk("data", data, data_size);
    chunk("fmt ", fmt, 16);
  } else {
    chunk("fmt ", fmt, 16);
    if (w.list_chunk) chunk("LIST", {'I', 'N', 'F', 'O', 'x'}, 5);
    chunk("data", data, data_size);
  }
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
  put32(file, static_cast<uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  file.resize(file.size() - std::min(w.cut, file.size()));
  return file;
}

std::string captured_stderr(const std::function<void()>& run) {
  std::fflush(stderr);
  std::FILE* f = std::tmpfile();
  int saved = dup(fileno(stderr));
  dup2(fileno(f), fileno(stderr));
  run();
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(f);
  return text;
}

TEST(DecodeWav, StreamedOrLoadedGivesWhatTheLoadedSamplesGive) {
  const wav_layout layouts[] = {
      {"8-bit mono", 44100, 1, 8, false, false, -1, 0},
      {"8-bit mono, LIST chunk", 44100, 1, 8, true, false, -1, 0},
      {"16-bit mono", 44100, 1, 16, false, false, -1, 0},
      {"8-bit stereo", 44100, 2, 8, false, false, -1, 0},
      {"16-bit stereo", 48000, 2, 16, false, false, -1, 0},
      {"cut short", 44100, 1, 8, false, false, -1, 12345},
      {"streamed size", 44100, 1, 8, false, false, 0xFFFFFFFF, 0},
      {"declared short", 44100, 1, 8, false, false, 100001, 0},
      {"data before fmt", 44100, 1, 8, false, true, -1, 0},
      {"wide histogram", 96000, 1, 8, false, false, -1, 0},
      {"rate too low", 1000, 1, 8, false, false, -1, 0},
      {"no samples", 44100, 1, 8, false, false, 0, 0},
  };
  // Named by the process, so that test runs of other builds at the same time keep to their own.
  const std::string path =
      testing::TempDir() + "decode_wav_layouts_" + std::to_string(getpid()) + ".wav";
  for (int32_t baud : {300, 600, 1200}) {
    for (const wav_layout& w : layouts) {
      std::vector<uint8_t> mono = fsk_audio(w.rate, baud, static_cast<uint32_t>(baud + w.rate));
      if (baud == 600) mono.push_back(99);  // an odd count
      std::vector<uint8_t> file = wav_bytes(w, mono);
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(nullptr, f);
      ASSERT_EQ(file.size(), std::fwrite(file.data(), 1, file.size(), f));
      std::fclose(f);

      std::vector<uint8_t> expected = {1, 2};  // both append after what is there
      int32_t expected_result = -1;
      int32_t rate = 0;
      std::vector<uint8_t> samples = wav_load(path, rate);
      if (!samples.empty() && rate > 0)
        expected_result = decode_samples(expected, samples, rate, baud, 3, 1400, -1, nullptr);
      std::vector<uint8_t> got = {1, 2};
      int32_t result = 0;
      std::string message =
          captured_stderr([&] { result = decode_wav(got, path, baud, 3, 1400, -1, false); });
      EXPECT_EQ(expected_result, result) << w.why << " " << baud;
      EXPECT_EQ(expected, got) << w.why << " " << baud;
      EXPECT_EQ(result < 0, !message.empty()) << w.why << " " << baud << ": " << message;
      // The reading gives the same bytes, messages and result.
      tape_reading reading;
      int32_t read_result = 0;
      EXPECT_EQ(message, captured_stderr([&] {
        read_result = read_wav(reading, path, baud, 3, 1400, -1, false);
      })) << w.why << " " << baud;
      EXPECT_EQ(result, read_result) << w.why << " " << baud;
      std::vector<uint8_t> flat = {1, 2};
      reading_bytes(reading, flat);
      if (result >= 0) {
        EXPECT_EQ(got, flat) << w.why << " " << baud;
      }
      if (std::string(w.why) == "8-bit mono") {
        EXPECT_GT(result, 250) << baud;
      }
    }
  }
  std::remove(path.c_str());
}

TEST(PrintWaveform, LinesSeparatorsAndTheEnd) {
  const std::vector<uint8_t> level = repeated(7, 127);
  struct picture_case {
    const char* why;
    std::vector<uint8_t> signal;
    int edge;
    int32_t gap_limit, wave_threshold;
    std::string expected;
  };
  const picture_case cases[] = {
      {"a first boundary at 0 shows the rate; the end is drawn to r - 2",
       {0, 255, 255, 0, 0, 255, 0}, crossing_rising, 5, 2,
       low + "-------------------------------- 0(44100 Hz) 1\n" + high + high + low + low +
           "-------------------------------- 4(11025 Hz) 0\n" + high + tilde},
      {"a wave of the gap limit ends the picture without a separator",
       {0, 255, 255, 0, 0, 255, 0}, crossing_rising, 4, 2,
       low + "-------------------------------- 0(44100 Hz) 1\n" + high + high + low + low +
           tilde},
      {"a wave of T samples is short", {0, 255, 255, 0, 0, 255, 0}, crossing_rising, 5, 4,
       low + "-------------------------------- 0(44100 Hz) 1\n" + high + high + low + low +
           "-------------------------------- 4(11025 Hz) 1\n" + high + tilde},
      {"falling edges; level with the baseline shows the star alone",
       {127, 127, 0, 255, 255, 0, 0}, crossing_falling, 10, 2,
       "              *\n              *\n"
       "-------------------------------- 1(44100 Hz) 1\n" +
           low + high + high + "-------------------------------- 4(14700 Hz) 0\n" + low +
           tilde},
  };
  for (const picture_case& c : cases)
    EXPECT_EQ(c.expected, picture(c.signal, level, c.edge, c.gap_limit, c.wave_threshold))
        << c.why;
}

TEST(PrintWaveform, ColumnsFollowTheValues) {
  // s < b: s / 8 then (b - s - 1) / 8; s > b: b / 8 then (s - b - 1) / 8; widths 0 and 1 print
  // the character alone.
  const std::vector<uint8_t> signal = {8, 100, 16, 9, 0};
  const std::vector<uint8_t> baseline = {24, 90, 16, 0, 0};
  // No falling crossing here, so no separator; the last sample gets no line.
  EXPECT_EQ("*|\n          |*\n *\n|*\n" + tilde,
            picture(signal, baseline, crossing_falling, 100, 27));
}

// Decoding from a reader, which holds only a window of the list and of a burst's waves and
// conditions the recording again where the window ran out, must give what decoding the whole
// samples gives, byte for byte and position for position: noisy bursts, long bursts of bytes,
// short pairs whose edge walks run far ahead, and long runs of 1 bits, with windows far smaller
// than the recordings and with a reader that cannot start again.
TEST(DecodeReader, GivesWhatTheWholeSamplesGive) {
  struct audio_case {
    const char* why;
    std::vector<uint8_t> samples;
  };
  std::vector<uint8_t> long_ones = repeated(2000, 128);
  for (int k = 0; k < 3000; ++k) {
    std::vector<uint8_t> w = repeated(9, 220);
    w.insert(w.end(), 9, 35);
    long_ones.insert(long_ones.end(), w.begin(), w.end());
  }
  std::vector<uint8_t> bytes_after = fsk_audio(44100, 1200, 5);
  long_ones.insert(long_ones.end(), bytes_after.begin(), bytes_after.end());
  std::vector<uint8_t> pairs = half_waves({6, 6, 30, 30}, 216000);
  const audio_case cases[] = {
      {"noisy bursts", rough_audio(400000, 44100, 3)},
      {"bytes at 300 baud", fsk_audio(44100, 300, 2)},
      {"bytes at 1200 baud", fsk_audio(44100, 1200, 3)},
      {"a long run of 1 bits, then bytes", long_ones},
      {"short pairs", pairs},
  };
  const stream_limits limits[] = {{40, 10}, {1000, 64}, {100000, 500}, {int64_t{3} << 20, 16384}};
  for (const audio_case& c : cases) {
    for (int32_t baud : {300, 1200}) {
      std::vector<uint8_t> samples = c.samples;
      tape_reading expected;
      ASSERT_LE(0, read_samples(expected, samples, 44100, baud, 3, 1400, -1, nullptr));
      std::vector<uint8_t> expected_bytes = {7};
      reading_bytes(expected, expected_bytes);
      for (const stream_limits& l : limits) {
        for (bool restartable : {true, false}) {
          SCOPED_TRACE(testing::Message() << c.why << ", " << baud << " baud, window " << l.codes
                                          << " codes, " << l.waves << " waves"
                                          << (restartable ? "" : ", no restart"));
          vector_reader reader(c.samples);
          reader.restartable = restartable;
          std::vector<uint8_t> out = {7};
          int32_t n = decode_reader(out, nullptr, reader, static_cast<int64_t>(c.samples.size()),
                                    44100, baud, 3, 1400, -1, l);
          ASSERT_EQ(expected_bytes, out);
          EXPECT_EQ(static_cast<int32_t>(out.size()) - 1, n);
          vector_reader again(c.samples);
          again.restartable = restartable;
          tape_reading got;
          ASSERT_EQ(n, decode_reader(out, &got, again, static_cast<int64_t>(c.samples.size()),
                                     44100, baud, 3, 1400, -1, l));
          ASSERT_EQ(expected.bursts.size(), got.bursts.size());
          for (size_t b = 0; b < got.bursts.size(); ++b) {
            EXPECT_EQ(expected.bursts[b].first_frame, got.bursts[b].first_frame);
            EXPECT_EQ(expected.bursts[b].last_frame, got.bursts[b].last_frame);
            EXPECT_EQ(expected.bursts[b].bytes, got.bursts[b].bytes);
            EXPECT_EQ(expected.bursts[b].starts, got.bursts[b].starts);
          }
          if (!restartable) {
            EXPECT_EQ(1, again.passes);
          } else if (l.codes == 40) {
            EXPECT_LT(1, again.passes);  // the small window made it read the samples again
          }
        }
      }
    }
  }
}

// A read that fails, in the first pass or in one after it, fails the decoding and leaves the
// bytes as they were.
TEST(DecodeReader, AFailingReadFailsAndAppendsNothing) {
  std::vector<uint8_t> samples = fsk_audio(44100, 1200, 4);
  for (int pass : {1, 2, 3}) {
    vector_reader reader(samples, samples.size() / 2);
    reader.restartable = true;
    reader.fail_in_pass = pass;
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(-1, decode_reader(out, nullptr, reader, static_cast<int64_t>(samples.size()), 44100,
                                1200, 3, 1400, -1, {500, 64}))
        << pass;
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), out) << pass;
  }
  vector_reader reader(samples);
  std::vector<uint8_t> out;
  EXPECT_EQ(-1, decode_reader(out, nullptr, reader, 100, 1799, 1200, 3, 1400, -1));
  EXPECT_EQ(-1, decode_reader(out, nullptr, reader, 100, 44100, 2400, 3, 1400, -1));
}

}  // namespace
