// measure_interval, the conditioning (smoothing and baseline) and the crossing list, on small
// hand-made streams and against plain readings of the same rules.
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

using demodulator_test::repeated;
using demodulator_test::vector_reader;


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

}  // namespace
