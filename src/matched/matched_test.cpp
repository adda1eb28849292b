// The matched-filter demodulator on recordings drawn here: the tape signal (half-cycles of
// 1/4800 s, every slot starting high, a second of low level before each block) sampled at any
// rate and speed, with the noise, level, offset, hum, polarity and channel layouts of worn tapes.
// The noise comes from a fixed-seed mt19937 through Box-Muller, so every outcome is fixed.
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matched/matched.hpp"
#include "test_support.hpp"

namespace {

using test_support::gauss;

// A 300-baud block as the tape carries it: leader, sync byte, a 14-byte header and its sum,
// the data and its sum.
std::vector<uint8_t> block(uint8_t number, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b(65, 0xFF);
  b.push_back(0x01);
  const uint8_t header[14] = {1, 1, 'R', 'A', 'N', 'D', ' ', ' ', '.', 'B', number,
                              static_cast<uint8_t>(data.size()), 0x10, number};
  uint8_t sum = 0;
  for (uint8_t h : header) {
    b.push_back(h);
    sum = static_cast<uint8_t>(sum + h);
  }
  b.push_back(static_cast<uint8_t>(-sum));
  sum = 0;
  for (uint8_t d : data) {
    b.push_back(d);
    sum = static_cast<uint8_t>(sum + d);
  }
  b.push_back(static_cast<uint8_t>(-sum));
  return b;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng() >> 24);
  return v;
}

// The tape signal, +1 high and -1 low: for each burst one second of low level, then its bytes
// (1 start bit, 8 data bits least significant first, 2 stop bits), every bit 1200 / baud slots
// of four half-cycles (high low high low for a 1, high high low low for a 0). speed > 1 plays
// the tape fast. flip_bit, when not negative, turns over that bit of the whole signal.
// wow_depth and wow_hz swing the speed as a worn drive does.
std::vector<float> tape_signal(int baud, const std::vector<std::vector<uint8_t>>& bursts,
                               int rate, double speed, long flip_bit = -1, double wow_depth = 0.0,
                               double wow_hz = 0.0) {
  std::vector<int8_t> halves;  // one level per half-cycle
  long bit_index = 0;
  for (const std::vector<uint8_t>& bytes : bursts) {
    halves.insert(halves.end(), 4800, -1);  // one second of the low level
    for (uint8_t byte : bytes) {
      const int frame = 0x600 | (byte << 1);  // start 0, data, stop 1 1
      for (int k = 0; k < 11; ++k, ++bit_index) {
        const bool one = ((frame >> k) & 1) != (bit_index == flip_bit);
        for (int slot = 0; slot < 1200 / baud; ++slot) {
          if (one)
            halves.insert(halves.end(), {1, -1, 1, -1});
          else
            halves.insert(halves.end(), {1, 1, -1, -1});
        }
      }
    }
  }
  // The tape's speed at time t: speed, with wow (a slow swing, wow_depth at wow_hz) on it.
  std::vector<float> out;
  double at = 0.0;  // in half-cycles
  for (long i = 0; static_cast<size_t>(at) < halves.size(); ++i) {
    out.push_back(halves[static_cast<size_t>(at)]);
    const double t = static_cast<double>(i) / rate;
    at += 4800.0 * speed * (1.0 + wow_depth * std::sin(2.0 * std::numbers::pi * wow_hz * t)) / rate;
  }
  return out;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& bursts) {
  std::vector<uint8_t> all;
  for (const auto& b : bursts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

enum class second_channel { none, same, silent, noise, inverted };

struct layout {
  double amplitude = 20.0;    // of the tone, in 8-bit steps
  double offset = 0.0;        // DC, in 8-bit steps
  double hum = 0.0;           // 50 Hz amplitude, in 8-bit steps
  double snr_db = 99.0;       // white noise, tone power over noise power, whole band
  bool sixteen_bits = false;
  second_channel other = second_channel::none;
};

// Stores signal as PCM. The returned SNR is measured on the stored samples (quantising and
// clipping included), the tone's power over the power of everything else that was added to it.
pcm_recording record(const std::vector<float>& signal, int rate, const layout& l,
                     double* measured_snr_db = nullptr) {
  pcm_recording r;
  r.rate = rate;
  r.bits = l.sixteen_bits ? 16 : 8;
  r.channels = l.other == second_channel::none ? 1 : 2;
  const double scale = l.sixteen_bits ? 256.0 : 1.0;
  const double sigma = l.amplitude / std::pow(10.0, l.snr_db / 20.0);
  gauss noise(12345), other_noise(777);
  double added = 0.0;
  auto store = [&](double v) {
    if (l.sixteen_bits) {
      const long q = std::lround(std::clamp(v * scale, -32768.0, 32767.0));
      r.data.push_back(static_cast<uint8_t>(q & 0xFF));
      r.data.push_back(static_cast<uint8_t>((q >> 8) & 0xFF));
      return q / scale;
    }
    const long q = std::lround(std::clamp(v + 128.0, 0.0, 255.0));
    r.data.push_back(static_cast<uint8_t>(q));
    return q - 128.0;
  };
  for (size_t i = 0; i < signal.size(); ++i) {
    const double tone = l.amplitude * signal[i];
    const double rest = l.offset + l.hum * std::sin(2.0 * std::numbers::pi * 50.0 * i / rate) +
                        (sigma > 0.0 ? sigma * noise.next() : 0.0);
    const double stored = store(tone + rest);
    added += (stored - tone) * (stored - tone);
    switch (l.other) {
      case second_channel::none: break;
      case second_channel::same: store(tone + rest); break;
      case second_channel::silent: store(0.0); break;
      case second_channel::noise: store(2.0 * l.amplitude * other_noise.next()); break;
      case second_channel::inverted: store(-(tone + rest)); break;
    }
  }
  if (measured_snr_db)
    *measured_snr_db = 10.0 * std::log10(l.amplitude * l.amplitude / (added / signal.size()));
  return r;
}

std::vector<uint8_t> decoded(const pcm_recording& r, int baud) {
  std::vector<uint8_t> out;
  EXPECT_EQ(static_cast<int32_t>(out.size()), 0);
  const int32_t n = decode_pcm_matched(out, r, baud);
  EXPECT_EQ(static_cast<int32_t>(out.size()), n);
  return out;
}

// Two blocks of 128 random bytes, each after its second of silence.
std::vector<std::vector<uint8_t>> two_blocks(uint32_t seed) {
  return {block(1, random_bytes(128, seed)), block(2, random_bytes(128, seed + 1))};
}

// What real tapes and their recordings do to the signal; every byte must come back.
struct condition_case {
  const char* why;
  int baud;
  int rate;
  double speed;
  bool invert;
  layout l;
};
const condition_case condition_cases[] = {
    {"plain 300 baud", 300, 44100, 1.0, false, {}},
    {"plain 600 baud", 600, 44100, 1.0, false, {}},
    {"plain 1200 baud", 1200, 44100, 1.0, false, {}},
    {"inverted polarity", 300, 44100, 1.0, true, {}},
    {"inverted polarity, 1200 baud", 1200, 44100, 1.0, true, {}},
    {"5% fast", 300, 44100, 1.05, false, {}},
    {"5% slow", 300, 44100, 0.95, false, {}},
    {"5% fast, 600 baud", 600, 44100, 1.05, false, {}},
    {"5% slow, 1200 baud", 1200, 44100, 0.95, false, {}},
    {"5% fast, 1200 baud", 1200, 44100, 1.05, false, {}},
    {"22050 Hz", 300, 22050, 1.0, false, {}},
    {"22050 Hz, 1200 baud (18 samples a bit)", 1200, 22050, 1.0, false, {}},
    {"48000 Hz", 1200, 48000, 1.0, false, {}},
    {"96000 Hz", 300, 96000, 1.0, false, {}},
    {"16-bit samples", 1200, 44100, 1.0, false, {.sixteen_bits = true}},
    {"3% of full scale", 300, 44100, 1.0, false, {.amplitude = 3.8}},
    {"3% of full scale, 1200 baud", 1200, 44100, 1.0, false, {.amplitude = 3.8}},
    {"DC offset and 50 Hz hum bigger than the tone", 300, 44100, 1.0, false,
     {.offset = 40.0, .hum = 30.0}},
    {"DC offset and 50 Hz hum, 1200 baud", 1200, 44100, 1.0, false, {.offset = -40.0, .hum = 30.0}},
    {"stereo, right channel silent", 300, 44100, 1.0, false, {.other = second_channel::silent}},
    {"stereo, right channel loud noise", 1200, 44100, 1.0, false,
     {.other = second_channel::noise}},
    {"stereo, right channel inverted (its average is silence)", 300, 44100, 1.0, false,
     {.other = second_channel::inverted}},
    {"stereo 16-bit, both channels alike", 1200, 48000, 1.0, false,
     {.sixteen_bits = true, .other = second_channel::same}},
};

TEST(MatchedDecode, EveryByteBackUnderWhatTapesDo) {
  for (const condition_case& c : condition_cases) {
    const auto bursts = two_blocks(static_cast<uint32_t>(c.baud + c.rate));
    std::vector<float> s = tape_signal(c.baud, bursts, c.rate, c.speed);
    if (c.invert)
      for (float& v : s) v = -v;
    EXPECT_EQ(joined(bursts), decoded(record(s, c.rate, c.l), c.baud)) << c.why;
  }
}

// White noise at and just past the limits a sine-correlating modem reaches on such files (it
// keeps every byte down to -4 dB at 300 baud and +2 dB at 1200 baud).
struct noise_case {
  int baud;
  double snr_db;
};
const noise_case noise_cases[] = {
    {300, -4.0}, {300, -5.0}, {600, -1.0}, {1200, 2.0}, {1200, 1.0},
};

TEST(MatchedDecode, EveryByteBackThroughWowAndFlutter) {
  // A drive whose speed swings, on a tape 4% slow: wow of 1% at 0.5 Hz (the bits drift by a
  // bit at 300 baud, and the tones' phase turns faster than a template learnt over 32 bits
  // follows), at 2 Hz at 1200 baud, and flutter of 0.5% at 8 Hz. (The timing loop is kept slow
  // for noise: 1% at 2 Hz at 300 baud is past what it follows.)
  struct swing {
    int baud;
    double depth, hz;
  };
  for (const swing& w : {swing{300, 0.01, 0.5}, swing{1200, 0.01, 0.5}, swing{1200, 0.01, 2.0},
                         swing{300, 0.005, 8.0}, swing{1200, 0.005, 8.0}}) {
    const auto bursts = two_blocks(21);
    const std::vector<float> s = tape_signal(w.baud, bursts, 44100, 0.96, -1, w.depth, w.hz);
    EXPECT_EQ(joined(bursts), decoded(record(s, 44100, {.snr_db = 10.0}), w.baud))
        << w.baud << " baud, " << w.depth * 100 << "% at " << w.hz << " Hz";
  }
}

TEST(MatchedDecode, EveryByteBackInWhiteNoise) {
  for (const noise_case& c : noise_cases) {
    const std::vector<std::vector<uint8_t>> bursts = {block(1, random_bytes(256, 9)),
                                                      block(2, random_bytes(256, 10))};
    double measured = 0.0;
    const pcm_recording r =
        record(tape_signal(c.baud, bursts, 44100, 1.0), 44100, {.snr_db = c.snr_db}, &measured);
    EXPECT_NEAR(c.snr_db, measured, 0.1) << "the noise must be what the row says";
    EXPECT_EQ(joined(bursts), decoded(r, c.baud)) << c.baud << " baud at " << c.snr_db << " dB";
  }
}

TEST(MatchedDecode, PastTheLimitMostBytesStillComeBack) {
  // 3 dB past the limit bits turn over, but the bursts must still be found: a tape that noisy
  // gives mostly right bytes to check by hand, not nothing.
  const std::vector<std::vector<uint8_t>> bursts = {block(1, random_bytes(256, 11))};
  const std::vector<uint8_t> expected = joined(bursts);
  for (const noise_case& c : {noise_case{300, -8.0}, noise_case{1200, -2.0}}) {
    const std::vector<uint8_t> got =
        decoded(record(tape_signal(c.baud, bursts, 44100, 1.0), 44100, {.snr_db = c.snr_db}), c.baud);
    size_t same = 0;
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) same += got[i] == expected[i];
    EXPECT_GE(got.size(), expected.size() * 95 / 100) << c.baud;
    EXPECT_GE(same, expected.size() * 80 / 100) << c.baud << " baud at " << c.snr_db << " dB";
  }
}

TEST(MatchedDecode, FarPastTheLimitTheToneIsStillRead) {
  // Noise so strong that the tone hardly stands out of it by its level, nor by the lead of one
  // tone over the other, on a recording that is tone almost throughout (no second of silence
  // to compare with): the bits still keep their rhythm, and the tape image must hold the best
  // guess at them (most bytes right), not nothing.
  struct fade_case {
    int baud;
    int32_t rate;
    double snr_db;
  };
  const std::vector<std::vector<uint8_t>> bursts = {block(1, random_bytes(1024, 12))};
  const std::vector<uint8_t> expected = joined(bursts);
  for (const fade_case& c : {fade_case{1200, 44100, -1.0}, fade_case{1200, 44100, -2.0},
                             fade_case{300, 44100, -7.0}, fade_case{300, 44100, -8.0},
                             fade_case{1200, 16000, 2.0}, fade_case{1200, 16000, 3.0}}) {
    std::vector<float> s = tape_signal(c.baud, bursts, c.rate, 1.0);
    s.erase(s.begin(), s.begin() + c.rate * 9 / 10);
    const std::vector<uint8_t> got = decoded(record(s, c.rate, {.snr_db = c.snr_db}), c.baud);
    // Bytes read out of the noise before the tone may come first: the bytes right in place
    // from the best of the first 64 starts.
    size_t same = 0;
    for (size_t at = 0; at < 64 && at < got.size(); ++at) {
      size_t n = 0;
      for (size_t i = 0; i < expected.size() && at + i < got.size(); ++i) n += got[at + i] == expected[i];
      same = std::max(same, n);
    }
    EXPECT_GE(same, expected.size() * 80 / 100)
        << c.baud << " baud at " << c.rate << " Hz, " << c.snr_db << " dB: " << got.size()
        << " bytes, " << same << " right";
  }
}

TEST(MatchedDecode, NoiseAloneAndSilenceGiveNoBytes) {
  const std::vector<float> quiet(5 * 44100, -1.0f);
  for (int baud : {300, 600, 1200}) {
    EXPECT_TRUE(decoded(record(quiet, 44100, {}), baud).empty()) << "silence at " << baud;
    EXPECT_TRUE(decoded(record(quiet, 44100, {.snr_db = 0.0}), baud).empty()) << "noise at " << baud;
  }
}

TEST(MatchedDecode, StrongNoiseBetweenBlocksAddsNoByte) {
  // The second of silence before each block holds noise as loud as the tone: nothing of it may
  // reach the tape image, and no leader byte may be lost to it.
  const auto bursts = two_blocks(3);
  const pcm_recording r = record(tape_signal(300, bursts, 44100, 1.0), 44100, {.snr_db = 0.0});
  EXPECT_EQ(joined(bursts), decoded(r, 300));
}

TEST(MatchedDecode, ToneFromTheFirstSampleAndToTheLast) {
  // No silence before and none after: the first start bit is the recording's first sample, and
  // carrier detection has no quiet stretch to compare with. A 1200-baud leader (0x55, a bit
  // boundary at every bit) comes first, the hardest case for telling tone from noise.
  std::vector<uint8_t> bytes(60, 0x55);
  const std::vector<uint8_t> tail = random_bytes(40, 5);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  for (int baud : {300, 1200}) {
    std::vector<float> s = tape_signal(baud, {bytes}, 44100, 1.0);
    s.erase(s.begin(), s.begin() + 44100);
    EXPECT_EQ(bytes, decoded(record(s, 44100, {}), baud)) << baud;
  }
}

TEST(MatchedDecode, ATurnedBitCostsOneByteOnly) {
  // Bits 0..10 are the first byte's frame; turning over the second byte's start bit (11), its
  // first stop bit (20) or its last data bit (19) must not misframe the bytes after it.
  const std::vector<uint8_t> bytes = random_bytes(30, 6);
  for (long bit : {11L, 19L, 20L, 21L}) {
    const std::vector<uint8_t> got =
        decoded(record(tape_signal(1200, {bytes}, 44100, 1.0, bit), 44100, {}), 1200);
    ASSERT_EQ(bytes.size(), got.size()) << "turned bit " << bit;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i == 1) continue;
      EXPECT_EQ(bytes[i], got[i]) << "byte " << i << ", turned bit " << bit;
    }
  }
}

TEST(MatchedDecode, ThePureHighToneHoldsNoByte) {
  const std::vector<uint8_t> ones(50, 0xFF);  // every frame's start bit turned over below
  std::vector<float> s = tape_signal(300, {ones}, 44100, 1.0);
  std::vector<float> tone(s.size());
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 9) % 2 ? -1.0f : 1.0f;  // ~2450 Hz
  EXPECT_TRUE(decoded(record(tone, 44100, {}), 300).empty());
}

TEST(MatchedDecode, AnyBytesAtAnyRateReadWithinBounds) {
  // Random samples, empty and one-frame recordings, at the lowest and highest rates and odd
  // ones: nothing may be read outside the samples (the sanitizer build checks), no loop may run
  // for ever, and at most one byte can come from 11 bits.
  std::mt19937 rng(42);
  for (int rate : {8000, 11025, 22050, 44101, 192000, 768000})
    for (int channels : {1, 2})
      for (int bits : {8, 16})
        for (size_t frames : {size_t{0}, size_t{1}, size_t{30000}}) {
          pcm_recording r;
          r.rate = rate;
          r.channels = channels;
          r.bits = bits;
          r.data.resize(frames * static_cast<size_t>(channels * bits / 8));
          for (uint8_t& b : r.data) b = static_cast<uint8_t>(rng() >> 24);
          // Silence in the first third, so that the noise after it counts as a burst.
          for (size_t i = 0; i < r.data.size() / 3; ++i) r.data[i] = bits == 8 ? 128 : 0;
          for (int baud : {300, 600, 1200}) {
            std::vector<uint8_t> out;
            const int32_t n = decode_pcm_matched(out, r, baud);
            EXPECT_LE(static_cast<double>(n), frames / (11.0 * rate / baud) + 1)
                << rate << " Hz, " << channels << " channels, " << bits << " bits, " << frames;
          }
        }
}

TEST(MatchedDecode, RefusesRatesAndBaudsItCannotRead) {
  const pcm_recording r = record(tape_signal(300, {random_bytes(4, 1)}, 44100, 1.0), 44100, {});
  std::vector<uint8_t> out{7};
  for (int baud : {0, 110, 2400, -300}) EXPECT_EQ(-1, decode_pcm_matched(out, r, baud)) << baud;
  pcm_recording slow = r;
  slow.rate = 7999;
  EXPECT_EQ(-1, decode_pcm_matched(out, slow, 300));
  EXPECT_EQ(std::vector<uint8_t>{7}, out) << "a refusal appends nothing";
}

TEST(MatchedDecode, AppendsToWhatTheBufferHolds) {
  const std::vector<uint8_t> bytes = random_bytes(20, 8);
  const pcm_recording r = record(tape_signal(1200, {bytes}, 44100, 1.0), 44100, {});
  std::vector<uint8_t> out{1, 2, 3};
  ASSERT_EQ(20, decode_pcm_matched(out, r, 1200));
  std::vector<uint8_t> expected{1, 2, 3};
  expected.insert(expected.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(expected, out);
}

TEST(MatchedRead, PlacesEachBurstAndByteInTheRecording) {
  // Two bursts at 300 and at 1200 baud, 22050 and 44100 Hz: each after its second of silence,
  // so byte j of burst b begins (b + 1) s plus the bursts and bytes before it into the recording.
  for (int baud : {300, 1200})
    for (int rate : {22050, 44100}) {
      const std::vector<std::vector<uint8_t>> bursts = {random_bytes(40, 3), random_bytes(25, 4)};
      const pcm_recording r = record(tape_signal(baud, bursts, rate, 1.0), rate, {.snr_db = 10.0});
      tape_reading reading;
      ASSERT_EQ(65, read_pcm_matched(reading, r, baud)) << baud;
      EXPECT_EQ(rate, reading.rate);
      EXPECT_EQ(static_cast<int64_t>(r.data.size()), reading.frames);
      ASSERT_EQ(2u, reading.bursts.size()) << baud << " baud at " << rate;
      const double bit = static_cast<double>(rate) / baud;
      double begin = rate;  // where the burst's first start bit begins
      for (size_t b = 0; b < 2; ++b) {
        const burst_reading& got = reading.bursts[b];
        EXPECT_EQ(bursts[b], got.bytes);
        ASSERT_EQ(got.bytes.size(), got.starts.size());
        ASSERT_EQ(got.bytes.size(), got.confidence.size());
        for (size_t j = 0; j < got.starts.size(); ++j) {
          EXPECT_NEAR(begin + static_cast<double>(j) * 11 * bit, got.starts[j], bit / 6)
              << baud << " baud at " << rate << ", burst " << b << ", byte " << j;
          EXPECT_GT(got.confidence[j], 2.0f) << "a clean byte is sure";
        }
        EXPECT_NEAR(begin, got.first_frame, bit / 2) << "the rise of the envelope, to half a bit";
        const double end = begin + static_cast<double>(bursts[b].size()) * 11 * bit;
        EXPECT_NEAR(end, got.last_frame, bit / 2);
        begin = end + rate;
      }
      std::vector<uint8_t> flat;
      EXPECT_EQ(65, reading_bytes(reading, flat));
      EXPECT_EQ(joined(bursts), flat);
    }
}

TEST(MatchedRead, RefusesWhatTheDecoderRefuses) {
  pcm_recording r = record(tape_signal(300, {random_bytes(4, 1)}, 44100, 1.0), 44100, {});
  tape_reading reading;
  reading.rate = 7;
  EXPECT_EQ(-1, read_pcm_matched(reading, r, 2400));
  r.rate = 7999;
  EXPECT_EQ(-1, read_pcm_matched(reading, r, 300));
  EXPECT_EQ(7, reading.rate) << "a refusal leaves the reading as it was";
}

// --- The PCM reader -----------------------------------------------------------------------

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
void put_id(std::vector<uint8_t>& v, const char* id) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(id[i]));
}

std::vector<uint8_t> fmt_chunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                               uint32_t size = 16) {
  std::vector<uint8_t> v;
  put_id(v, "fmt ");
  put32(v, size);
  put16(v, tag);
  put16(v, channels);
  put32(v, rate);
  put32(v, rate * channels * bits / 8);
  put16(v, static_cast<uint16_t>(channels * bits / 8));
  put16(v, bits);
  for (uint32_t i = 16; i < size; ++i) v.push_back(0);
  return v;
}

std::vector<uint8_t> chunk(const char* id, const std::vector<uint8_t>& body,
                           uint32_t declared = 0xFFFFFFFFu) {
  std::vector<uint8_t> v;
  put_id(v, id);
  put32(v, declared == 0xFFFFFFFFu ? static_cast<uint32_t>(body.size()) : declared);
  for (uint8_t b : body) v.push_back(b);
  return v;
}

std::vector<uint8_t> riff(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> v;
  put_id(v, "RIFF");
  put32(v, 0);  // not looked at
  put_id(v, "WAVE");
  for (const auto& c : chunks)
    for (uint8_t b : c) v.push_back(b);
  return v;
}

struct load_case {
  const char* why;
  std::vector<uint8_t> file;
  bool ok;
  int32_t rate, channels, bits;
  std::vector<uint8_t> data;
};

const std::vector<uint8_t> four = {1, 2, 3, 4};

std::vector<load_case> load_cases() {
  return {
      {"8-bit mono", riff({fmt_chunk(1, 1, 22050, 8), chunk("data", four)}), true, 22050, 1, 8,
       four},
      {"16-bit stereo keeps both channels", riff({fmt_chunk(1, 2, 48000, 16), chunk("data", four)}),
       true, 48000, 2, 16, four},
      {"a stereo frame cut short is dropped",
       riff({fmt_chunk(1, 2, 8000, 8), chunk("data", {1, 2, 3})}), true, 8000, 2, 8, {1, 2}},
      {"a 16-bit odd byte is dropped", riff({fmt_chunk(1, 1, 8000, 16), chunk("data", {1, 2, 3})}),
       true, 8000, 1, 16, {1, 2}},
      {"LIST before fmt and odd-sized junk between: skipped by exactly their size",
       riff({chunk("LIST", {9, 9, 9}), fmt_chunk(1, 1, 8000, 8), chunk("junk", {5}),
             chunk("data", four)}),
       true, 8000, 1, 8, four},
      {"an 18-byte fmt chunk", riff({fmt_chunk(1, 1, 11025, 8, 18), chunk("data", four)}), true,
       11025, 1, 8, four},
      {"a later fmt overrides", riff({fmt_chunk(1, 1, 8000, 8), fmt_chunk(1, 2, 9000, 8),
                                      chunk("data", four)}),
       true, 9000, 2, 8, four},
      {"data before fmt: 8-bit mono at 44100", riff({chunk("data", four)}), true, 44100, 1, 8,
       four},
      {"declared data past the end: what is there",
       riff({fmt_chunk(1, 1, 8000, 8), chunk("data", four, 1000)}), true, 8000, 1, 8, four},
      {"4 channels read as mono bytes", riff({fmt_chunk(1, 4, 8000, 8), chunk("data", four)}), true,
       8000, 1, 8, four},
      {"12 bits read as 8-bit bytes", riff({fmt_chunk(1, 1, 8000, 12), chunk("data", four)}), true,
       8000, 1, 8, four},
      {"24 bits read by their top 16", riff({fmt_chunk(1, 1, 8000, 24), chunk("data", four)}),
       true, 8000, 1, 16, {2, 3}},
      {"format tag 3 of 16 bits", riff({fmt_chunk(3, 1, 8000, 16), chunk("data", four)}), false, 0,
       0, 0, {}},
      {"extensible format", riff({fmt_chunk(0xFFFE, 1, 8000, 16), chunk("data", four)}), false, 0,
       0, 0, {}},
      {"fmt shorter than 16 bytes", riff({chunk("fmt ", {1, 0, 1, 0}), chunk("data", four)}), false,
       0, 0, 0, {}},
      {"no data chunk", riff({fmt_chunk(1, 1, 8000, 8)}), false, 0, 0, 0, {}},
      {"an empty data chunk", riff({fmt_chunk(1, 1, 8000, 8), chunk("data", {})}), false, 0, 0, 0,
       {}},
      {"a chunk size of 2^32 - 8 must not loop back",
       riff({chunk("LIST", {}, 0xFFFFFFF8u), chunk("data", four)}), false, 0, 0, 0, {}},
      {"not WAVE", [] {
         std::vector<uint8_t> v = riff({chunk("data", four)});
         v[8] = 'A';
         return v;
       }(),
       false, 0, 0, 0, {}},
      {"shorter than a RIFF header", {'R', 'I', 'F', 'F', 0, 0}, false, 0, 0, 0, {}},
  };
}

TEST(MatchedLoad, Layouts) {
  test_support::scoped_temp_dir dir;
  for (const load_case& c : load_cases()) {
    test_support::write_file("in.wav", c.file);
    pcm_recording r;
    ASSERT_EQ(c.ok, load_pcm("in.wav", r)) << c.why;
    if (!c.ok) continue;
    EXPECT_EQ(c.rate, r.rate) << c.why;
    EXPECT_EQ(c.channels, r.channels) << c.why;
    EXPECT_EQ(c.bits, r.bits) << c.why;
    EXPECT_EQ(c.data, r.data) << c.why;
  }
}

// One channel of a stereo recording as a mono recording of its own.
pcm_recording channel_alone(const pcm_recording& r, int channel) {
  pcm_recording one = r;
  one.channels = 1;
  one.data.clear();
  const size_t width = r.bits == 16 ? 2 : 1;
  for (size_t at = static_cast<size_t>(channel) * width; at + width <= r.data.size(); at += 2 * width)
    one.data.insert(one.data.end(), r.data.begin() + static_cast<std::ptrdiff_t>(at),
                    r.data.begin() + static_cast<std::ptrdiff_t>(at + width));
  return one;
}

// Every field of two readings, the first difference named.
void expect_same_reading(const tape_reading& a, const tape_reading& b, const std::string& why) {
  EXPECT_EQ(a.rate, b.rate) << why;
  EXPECT_EQ(a.frames, b.frames) << why;
  ASSERT_EQ(a.bursts.size(), b.bursts.size()) << why;
  for (size_t i = 0; i < a.bursts.size(); ++i) {
    const burst_reading &x = a.bursts[i], &y = b.bursts[i];
    EXPECT_EQ(x.first_frame, y.first_frame) << why << ", burst " << i;
    EXPECT_EQ(x.last_frame, y.last_frame) << why << ", burst " << i;
    EXPECT_EQ(x.bytes, y.bytes) << why << ", burst " << i;
    EXPECT_EQ(x.starts, y.starts) << why << ", burst " << i;
    EXPECT_EQ(x.confidence, y.confidence) << why << ", burst " << i;
    ASSERT_EQ(x.speeds.size(), y.speeds.size()) << why << ", burst " << i;
    for (size_t k = 0; k < x.speeds.size(); ++k) {
      EXPECT_EQ(x.speeds[k].frame, y.speeds[k].frame) << why << ", burst " << i;
      EXPECT_EQ(x.speeds[k].speed, y.speeds[k].speed) << why << ", burst " << i;
    }
  }
}

struct streamed_case {
  const char* why;
  int baud, rate;
  layout l;
  size_t cut = 0;         // bytes of the data chunk lost at the end of the file
  bool odd_byte = false;  // a partial frame after the last whole one
};

// A file is read where it lies, a stretch at a time, and every reading of it is what the whole
// recording loaded at once gives: every layout and rate, a partial last frame, a file cut short
// of its declared data, and recordings long enough to span many pieces of every bank. The
// reading is the same on one thread as on several.
TEST(MatchedLoad, AFileReadWhereItLiesReadsAsTheWholeRecording) {
  const streamed_case cases[] = {
      {"8-bit mono at 44100 Hz", 300, 44100, {.snr_db = 6.0}},
      {"16-bit mono at 96000 Hz", 1200, 96000, {.snr_db = 8.0, .sixteen_bits = true}},
      {"16-bit stereo at 48000 Hz, a noise channel", 1200, 48000,
       {.snr_db = 10.0, .sixteen_bits = true, .other = second_channel::noise}},
      {"8-bit stereo at 22050 Hz, the channels inverted", 300, 22050,
       {.snr_db = 4.0, .other = second_channel::inverted}},
      {"16-bit stereo at 11025 Hz, one channel silent", 600, 11025,
       {.snr_db = 12.0, .sixteen_bits = true, .other = second_channel::silent}},
      // A bank piece of a multiple of four frames: the right channel's last sample ends two
      // bytes before the frames read.
      {"16-bit stereo at 9600 Hz, the channels inverted", 300, 9600,
       {.snr_db = 12.0, .sixteen_bits = true, .other = second_channel::inverted}},
      {"8-bit mono at 8000 Hz, a partial last frame", 1200, 8000, {.snr_db = 12.0}, 0, true},
      {"16-bit stereo at 44100 Hz, cut short in its last burst", 1200, 44100,
       {.snr_db = 10.0, .sixteen_bits = true, .other = second_channel::same}, 20000},
  };
  test_support::scoped_temp_dir dir;
  for (const streamed_case& c : cases) {
    const std::vector<std::vector<uint8_t>> bursts = {random_bytes(60, 7), random_bytes(90, 8)};
    const pcm_recording whole = record(tape_signal(c.baud, bursts, c.rate, 1.0), c.rate, c.l);
    std::vector<uint8_t> data = whole.data;
    const uint32_t declared = static_cast<uint32_t>(data.size() + (c.odd_byte ? 1 : 0));
    if (c.odd_byte) data.push_back(0x80);
    data.resize(data.size() - c.cut);
    test_support::write_file(
        "in.wav", riff({fmt_chunk(1, static_cast<uint16_t>(whole.channels), static_cast<uint32_t>(c.rate),
                                  static_cast<uint16_t>(whole.bits)),
                        chunk("data", data, declared)}));
    pcm_recording loaded;
    ASSERT_TRUE(load_pcm("in.wav", loaded)) << c.why;
    input_file input = open_input("in.wav");
    pcm_source source;
    ASSERT_TRUE(pcm_open(input, source)) << c.why;
    // The whole recording, and each channel of a stereo one alone.
    for (int32_t channel = -1; channel < (whole.channels == 2 ? 2 : 0); ++channel) {
      const std::string why = std::string(c.why) + ", channel " + std::to_string(channel);
      tape_reading streamed, at_once;
      const int32_t n = read_source_matched(streamed, source, c.baud, channel, 3);
      EXPECT_EQ(n, read_pcm_matched(at_once, channel < 0 ? loaded : channel_alone(loaded, channel),
                                    c.baud, 1))
          << why;
      if (channel < 0 || c.l.other == second_channel::same) {
        EXPECT_GT(n, c.cut > 0 ? 60 : 140) << why;
      }
      expect_same_reading(at_once, streamed, why);
      if (channel >= 0) continue;
      tape_reading through_path;
      EXPECT_EQ(n, read_wav_matched(through_path, "in.wav", c.baud)) << why;
      expect_same_reading(at_once, through_path, why);
    }
    tape_reading untouched;
    untouched.rate = 7;
    EXPECT_EQ(-1, read_source_matched(untouched, source, c.baud, whole.channels)) << c.why;
    EXPECT_EQ(-1, read_source_matched(untouched, source, 2400)) << c.why;
    EXPECT_EQ(7, untouched.rate) << c.why;
  }
}

// Threads share the first pass by stretches of the recording and read bursts side by side: the
// reading is the one a single thread makes, to the bit (25 seconds of stereo at 8000 Hz hold
// several stretches of the first pass).
// Many bursts are shared among the threads; one long burst (a tape's continuous carrier) is read
// in pieces that lie where they do however many threads read them.
TEST(MatchedRead, SeveralThreadsReadAsOne) {
  struct row {
    const char* why;
    std::vector<std::vector<uint8_t>> bursts;
    int32_t at_least;
  };
  std::vector<row> rows(2);
  rows[0].why = "six bursts";
  for (uint32_t b = 0; b < 6; ++b) rows[0].bursts.push_back(random_bytes(300 + 40 * b, 20 + b));
  rows[0].at_least = 2000;
  rows[1].why = "one burst of many pieces";
  rows[1].bursts.push_back(random_bytes(8000, 27));
  rows[1].at_least = 7900;
  for (const row& c : rows) {
    const pcm_recording r = record(tape_signal(1200, c.bursts, 8000, 1.0), 8000,
                                   {.snr_db = 6.0, .sixteen_bits = true, .other = second_channel::noise});
    tape_reading one;
    const int32_t n = read_pcm_matched(one, r, 1200, 1);
    EXPECT_GT(n, c.at_least) << c.why;
    for (int32_t threads : {2, 5}) {
      tape_reading several;
      EXPECT_EQ(n, read_pcm_matched(several, r, 1200, threads)) << c.why;
      expect_same_reading(one, several, std::string(c.why) + ", " + std::to_string(threads) + " threads");
    }
  }
}

TEST(MatchedLoad, MissingFileIsReportedByTheDecoder) {
  test_support::scoped_temp_dir dir;
  std::vector<uint8_t> out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, decode_wav_matched(out, "absent.wav", 300));
  EXPECT_EQ("Cannot open absent.wav\n", testing::internal::GetCapturedStderr());
  test_support::write_file("slow.wav", riff({fmt_chunk(1, 1, 4000, 8), chunk("data", four)}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, decode_wav_matched(out, "slow.wav", 300));
  EXPECT_EQ("Unsupported sample rate 4000 Hz in slow.wav\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(out.empty());
}

TEST(MatchedLoad, ReadsAFileItWroteThroughTheDecoder) {
  test_support::scoped_temp_dir dir;
  const std::vector<uint8_t> bytes = random_bytes(30, 2);
  const pcm_recording r = record(tape_signal(1200, {bytes}, 44100, 1.0), 44100, {});
  test_support::write_file("tape.wav", riff({fmt_chunk(1, 1, 44100, 8), chunk("data", r.data)}));
  std::vector<uint8_t> out;
  EXPECT_EQ(30, decode_wav_matched(out, "tape.wav", 1200));
  EXPECT_EQ(bytes, out);
}

}  // namespace
