// The burst loop (search, edge choice, wave array, recovery) against a plain reading of the
// whole loop through measure_interval, and the positions of a reading.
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
using demodulator_test::repeated;
using demodulator_test::rough_audio;
using demodulator_test::half_waves;
using demodulator_test::plain_decode;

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

// The edge choice leaves out the gap that ends it: here a low half-wave of 100 samples, whose
// change from 18 would go to the half-waves below the baseline and make the edge falling. Nor
// does it count a few steps of noise after the burst, which cross the level only one way (127 to
// 128 rises, 128 to 127 does not fall): crossings of the kind before them end no half-wave, and
// the noise's changes, all below the baseline and more than the burst's own, would tip it. The
// end of the data ends the walk without a change. Each gives a rising edge.
TEST(DecodeSamples, EdgeChoiceLeavesOutTheGapAndOneWayNoise) {
  const std::string rising = "-------------------------------- 17(2594 Hz) 1";
  std::vector<uint8_t> ended_by_a_gap = square({{0, 18}, {255, 18}}, 3);
  std::vector<uint8_t> gap = square({{0, 100}, {255, 18}, {0, 18}});
  ended_by_a_gap.insert(ended_by_a_gap.end(), gap.begin(), gap.end());
  EXPECT_EQ(rising, first_separator(ended_by_a_gap));
  // Cells of both tones, each begun by a high half-wave: their changes lie above.
  std::vector<uint8_t> ended_by_noise = square({{0, 18}});
  std::vector<uint8_t> cells = square({{255, 18}, {0, 18}, {255, 9}, {0, 9}, {255, 9}, {0, 9}}, 10);
  ended_by_noise.insert(ended_by_noise.end(), cells.begin(), cells.end());
  std::vector<uint8_t> noise = square({{127, 1}, {128, 3}, {127, 5}, {128, 1}}, 200);
  ended_by_noise.insert(ended_by_noise.end(), noise.begin(), noise.end());
  EXPECT_EQ(rising, first_separator(ended_by_noise));
  EXPECT_EQ(rising, first_separator(square({{0, 18}, {255, 18}}, 3)));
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

}  // namespace
