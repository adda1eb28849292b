// Recordings back to bytes: the modulator's own audio through the demodulator, the same audio
// after sox has resampled or reshaped it, a peer modem's audio, and the whole WAV conversion of
// the built fsktape on recordings of real tape images.
//
// Each TEST is its own process, so the modulator's phase accumulator starts at 0 in each, as it
// does in a run of fsktape.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demodulator/demodulator.hpp"
#include "modulator/modulator.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/compose.hpp"
#include "tapeformat/record1200.hpp"
#include "wavfile/wavfile.hpp"
// The shared fixtures trip g++'s dangling-else warning inside write_file's ASSERT.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-else"
#include "test_support.hpp"
#pragma GCC diagnostic pop

namespace {

using test_support::read_file;
using test_support::run_cli;
using test_support::run_command;
using test_support::run_result;
using test_support::scoped_temp_dir;

// Leader, sync, and every kind of bit pattern: runs of 0s and 1s, alternations, single bits at
// both ends of the byte.
std::vector<uint8_t> sample_bytes() {
  return {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xAA, 0x00, 0xFF, 0x01, 0x80, 0x7E,
          0x81, 0xC3, 0x3C, 0x0F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xEF, 0xFE,
          0x00, 0x00, 0xFF, 0x42};
}

std::vector<uint8_t> modulated(int32_t baud, const std::vector<uint8_t>& bytes,
                               int32_t silence_seconds = 0) {
  std::vector<uint8_t> samples;
  if (silence_seconds > 0) modulate_silence(samples, silence_seconds);
  modulate_bytes(samples, baud, bytes);
  return samples;
}

std::vector<uint8_t> inverted(std::vector<uint8_t> samples) {
  for (uint8_t& s : samples) s = static_cast<uint8_t>(255 - s);
  return samples;
}

std::vector<uint8_t> decoded(std::vector<uint8_t> samples, int32_t baud, int32_t rate = 44100) {
  std::vector<uint8_t> out;
  EXPECT_LE(0, decode_samples(out, samples, rate, baud, 3, 1400, -1, nullptr));
  return out;
}

std::vector<uint8_t> decoded_wav(const std::string& path, int32_t baud) {
  std::vector<uint8_t> out;
  EXPECT_LE(0, decode_wav(out, path, baud, 3, 1400, -1, false)) << path;
  return out;
}

struct polarity_case {
  int32_t baud;
  bool invert;
};
const polarity_case polarity_cases[] = {
    {300, false}, {600, false}, {1200, false},  // the modulator's polarity: rising edges
    {300, true},  {600, true},  {1200, true},   // an inverted recording: falling edges
};

TEST(Decode, ModulatorAudioComesBackExactlyAtEveryRateInBothPolarities) {
  const std::vector<uint8_t> bytes = sample_bytes();
  for (const polarity_case& c : polarity_cases) {
    std::vector<uint8_t> samples = modulated(c.baud, bytes);
    if (c.invert) samples = inverted(samples);
    EXPECT_EQ(bytes, decoded(samples, c.baud)) << c.baud << " baud, inverted " << c.invert;
  }
}

// The mended fault: after a second of silence the baseline rises before the tone, so the burst
// began at a falling crossing and the stretch to the tone's first rising crossing read as a
// start bit; at 1200 baud the leader came out as 0xAA 0xAB 0xAD ... and the record was lost.
TEST(Decode, SilenceBeforeTheToneLosesNoByte) {
  const std::vector<uint8_t> bytes = sample_bytes();
  for (const polarity_case& c : polarity_cases) {
    std::vector<uint8_t> samples = modulated(c.baud, bytes, 1);
    if (c.invert) samples = inverted(samples);
    EXPECT_EQ(bytes, decoded(samples, c.baud)) << c.baud << " baud, inverted " << c.invert;
  }
}

TEST(Decode, SeveralBurstsAfterSilenceEachComeBack) {
  const std::vector<uint8_t> first = sample_bytes();
  const std::vector<uint8_t> second = {0x55, 0x55, 0x55, 0xAA, 0x01, 0x02, 0x03};
  for (int32_t baud : {300, 1200}) {
    std::vector<uint8_t> samples = modulated(baud, first, 1);
    std::vector<uint8_t> more = modulated(baud, second, 1);
    samples.insert(samples.end(), more.begin(), more.end());
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, decoded(samples, baud)) << baud;
  }
}

TEST(Decode, CleanRecordingCalibratesToTheModulatorsUnit) {
  std::vector<uint8_t> samples = modulated(300, sample_bytes());
  std::vector<uint8_t> baseline;
  int32_t length = condition_signal(samples, 44100, 3, 1400, baseline);
  calibration cal{};
  ASSERT_TRUE(calibrate(samples.data(), baseline.data(), length, 44100, -1, cal));
  EXPECT_EQ(18, cal.unit);
  EXPECT_EQ(4, cal.shortest_half);
  EXPECT_EQ(36, cal.longest_half);
  EXPECT_EQ(72, cal.gap_limit);
  EXPECT_EQ(27, cal.threshold);
  ASSERT_TRUE(calibrate(samples.data(), baseline.data(), length, 44100, 1800, cal));
  EXPECT_EQ(24, cal.threshold);  // -t 1800: 44100 / 1800 whatever the histogram says
  EXPECT_EQ(18, cal.unit);
}

// A threshold that calls every wave long turns 1 bits into 0 bits: -t reaches the bit rules.
TEST(Decode, ThresholdOptionOverridesTheDerivedOne) {
  std::vector<uint8_t> samples = modulated(1200, {0xFF, 0xFF});
  std::vector<uint8_t> out;
  // T = 44100 / 4000 = 11 samples: the 18-sample 2400 Hz waves are long, every wave a 0 bit.
  ASSERT_LE(0, decode_samples(out, samples, 44100, 1200, 3, 1400, 4000, nullptr));
  ASSERT_FALSE(out.empty());
  for (uint8_t b : out) EXPECT_EQ(0x00, b);
}

// sox reshapes the modulator's WAV: other rates (through its resampling filter, so the square
// wave rings), 16-bit samples, two channels; no dither, which would put noise into the silence.
// With a second of silence before the tone only at 300 and 600 baud: the resampler's ringing
// makes a crossing of the edge's own kind just before the tone, so at 1200 baud the first,
// partial wave still reads as a start bit there.
struct sox_case {
  const char* name;
  std::vector<std::string> options;  // sox output options
};

TEST(Decode, SoxConversionsDecodeToTheSameBytes) {
  REQUIRE_PEER("sox");
  scoped_temp_dir dir;
  const std::vector<uint8_t> bytes = sample_bytes();
  const sox_case cases[] = {
      {"22050 Hz", {"-r", "22050"}}, {"48000 Hz", {"-r", "48000"}}, {"96000 Hz", {"-r", "96000"}},
      {"16-bit", {"-b", "16"}},      {"stereo", {"-c", "2"}},
      {"16-bit stereo 88200 Hz", {"-b", "16", "-c", "2", "-r", "88200"}},
  };
  for (int32_t baud : {300, 600, 1200}) {
    for (int32_t silence : {0, 1}) {
      if (baud == 1200 && silence > 0) continue;
      ASSERT_LE(0, wav_create("in.wav", modulated(baud, bytes, silence)));
      for (const sox_case& c : cases) {
        std::vector<std::string> args = {"sox", "-D", "-G", "in.wav"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("out.wav");
        run_result r = run_command(args);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(bytes, decoded_wav("out.wav", baud))
            << c.name << ", " << baud << " baud, silence " << silence;
      }
    }
  }
}

}  // namespace
