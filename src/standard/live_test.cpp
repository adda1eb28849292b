// The live reading against the standard decoder's reading of the whole recording: where the
// calibrations agree, the bursts must be the same, frame for frame, however the stretches were
// cut.
#include "standard/live.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cassette.hpp"
#include "standard/standard.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

// A 300-baud tape as the machine writes it, at 44100 Hz: a second of silence (128) before each of
// five bursts of a leader and a block's worth of bytes, a second after them. A bit (1/300 s) is
// sixteen half-cycles of 2400 Hz (1) or eight of 1200 Hz (0), high 200 and low 56; a byte a start bit,
// eight data bits least significant first and two stop bits.
std::vector<uint8_t> tape_samples() {
  std::vector<uint8_t> samples;
  double t = 0.0;  // in samples, so that the edges fall where they should on average
  bool high = true;
  auto half = [&](double length) {
    t += length;
    while (static_cast<double>(samples.size()) < t) samples.push_back(high ? 200 : 56);
    high = !high;
  };
  auto silence = [&] {
    t += 44100.0;
    while (static_cast<double>(samples.size()) < t) samples.push_back(128);
  };
  for (int k = 0; k < 5; ++k) {
    silence();
    std::vector<uint8_t> bytes(40, 0xFF);
    const std::vector<uint8_t> data = counting(120, static_cast<uint8_t>(17 * k));
    bytes.insert(bytes.end(), data.begin(), data.end());
    for (const uint8_t byte : bytes) {
      const int bits = (byte << 1) | 0x600;  // start bit 0, the data, two stop bits
      for (int j = 0; j < 11; ++j)
        for (int h = 0; h < ((bits >> j) & 1 ? 16 : 8); ++h)
          half((bits >> j) & 1 ? 44100.0 / 4800 : 44100.0 / 2400);
    }
  }
  silence();
  return samples;
}

// Damage that leaves the calibration of the first seconds that of the whole recording.
struct live_case {
  const char* why;
  uint32_t rate;  // declared: 44100 * 1.03 plays the tape 3 % slow
  int noise;      // seeded, up to this much either way, on the tone (noise in the silences
                  // is where the standard decoder's first waves go wrong)
  bool invert;
};
const live_case live_cases[] = {
    {"as made", 44100, 0, false},
    {"noise", 44100, 10, false},
    {"turned over, noisy", 44100, 10, true},
    {"3 % slow, noisy", 45423, 10, false},
    {"4 % fast at 48000 Hz", 46080, 0, false},
};

TEST(Live, ReadsAsTheWholeRecordingDoes) {
  scoped_temp_dir dir;
  const std::vector<uint8_t> clean = tape_samples();
  for (const live_case& c : live_cases) {
    std::vector<uint8_t> samples = clean;
    uint32_t seed = 12345;
    for (uint8_t& v : samples) {
      seed = seed * 1103515245 + 12345;
      int x = (c.invert ? 255 - v : v) / 2 + 64;
      if (c.noise > 0 && v != 128) x += static_cast<int>((seed >> 16) % (2 * c.noise + 1)) - c.noise;
      v = static_cast<uint8_t>(std::clamp(x, 0, 255));
    }
    write_file("rec.wav", pcm_wav(samples, c.rate, 1, 8));
    tape_reading whole;
    ASSERT_LE(0, read_wav(whole, "rec.wav", 300, 3, 1400, -1, false)) << c.why;
    input_file in = open_input("rec.wav");
    tape_reading live;
    size_t handed = 0;
    const int32_t n = read_live(live, in, 300, 3, 1400, -1, [&](const burst_reading&) {
      ++handed;
      return true;
    });
    ASSERT_LE(0, n) << c.why;
    EXPECT_EQ(whole.rate, live.rate) << c.why;
    EXPECT_EQ(whole.frames, live.frames) << c.why;
    EXPECT_EQ(live.bursts.size(), handed) << c.why;
    ASSERT_EQ(whole.bursts.size(), live.bursts.size()) << c.why;
    for (size_t k = 0; k < whole.bursts.size(); ++k) {
      const burst_reading& w = whole.bursts[k];
      const burst_reading& l = live.bursts[k];
      EXPECT_EQ(w.bytes, l.bytes) << c.why << " burst " << k;
      EXPECT_EQ(w.first_frame, l.first_frame) << c.why << " burst " << k;
      EXPECT_EQ(w.last_frame, l.last_frame) << c.why << " burst " << k;
      EXPECT_EQ(w.starts, l.starts) << c.why << " burst " << k;
    }
    std::vector<uint8_t> bytes;
    reading_bytes(live, bytes);
    for (int k = 0; k < 5; ++k)
      EXPECT_TRUE(cassette::holds(bytes, counting(120, static_cast<uint8_t>(17 * k))))
          << c.why << " block " << k;
  }
}

// What cannot be read is refused as the standard decoder refuses it, and a failing take ends the
// reading at once.
TEST(Live, RefusalsAndAStopByTheTaker) {
  scoped_temp_dir dir;
  write_file("text.txt", {'h', 'i'});
  input_file text = open_input("text.txt");
  tape_reading reading;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, read_live(reading, text, 300, 3, 1400, -1, [](const burst_reading&) { return true; }));
  EXPECT_EQ("Cannot open text.txt\n", testing::internal::GetCapturedStderr());

  write_file("low.wav", pcm_wav(std::vector<uint8_t>(100, 128), 1000, 1, 8));
  input_file low = open_input("low.wav");
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, read_live(reading, low, 300, 3, 1400, -1, [](const burst_reading&) { return true; }));
  EXPECT_EQ("Cannot decode low.wav: sample rate 1000 Hz is too low\n",
            testing::internal::GetCapturedStderr());

  write_file("rec.wav", pcm_wav(tape_samples(), 44100, 1, 8));
  input_file rec = open_input("rec.wav");
  int calls = 0;
  EXPECT_EQ(-2, read_live(reading, rec, 300, 3, 1400, -1, [&](const burst_reading&) {
              return ++calls < 2;
            }));
  EXPECT_EQ(2, calls);
}

}  // namespace
