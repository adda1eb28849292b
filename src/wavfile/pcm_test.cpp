// The PCM reader: every way of the reductions against the rule, the streamed reading against
// the whole one for every layout, one channel alone, and what the chunk walk reports.
#include "wavfile/pcm.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "wavfile/reduce.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using bytes = std::vector<uint8_t>;
using namespace test_support;

// Random bytes with stretches of the extremes, so that -32768, 32767, 0 and 255 all occur.
bytes frames_of(size_t n, uint32_t seed) {
  // The seed alone fixes the bytes, since the standard defines the output of mt19937, so a failing
  // case comes back the same on the next run.
  std::mt19937 random(seed);
  bytes v(n);
  for (size_t i = 0; i < n; ++i) {
    // Stretches of 96 bytes repeat every 384. As 96 is even, an odd i is the high byte of a
    // little-endian 16-bit sample: bytes 96 and 97 are 0x00 and 0x80, which make 0x8000.
    switch ((i / 96) % 4) {
      case 0: v[i] = static_cast<uint8_t>(random()); break;
      case 1: v[i] = i % 2 ? 0x80 : 0x00; break;  // -32768 in 16 bits
      case 2: v[i] = i % 2 ? 0x7F : 0xFF; break;  // 32767
      // Each byte is 0x00 or 0xFF on its own, so 16-bit samples here are 0, 255, -256 or -1, close
      // to both sides of zero.
      default: v[i] = static_cast<uint8_t>(random() % 2 ? 0xFF : 0x00);
    }
  }
  return v;
}

int32_t value16(const bytes& b, size_t at) {
  // The bytes are joined as an int from 0 to 65535; the cast to int16_t then brings the sign back,
  // so 0x8000 becomes -32768. The byte at at + 1 must exist.
  return static_cast<int16_t>(static_cast<uint16_t>(b[at] | (b[at + 1] << 8)));
}

// The rule, written out: 16-bit to (v + 32767) / 256 truncating, stereo to the floor mean.
uint8_t rule8(const bytes& b, size_t at, int32_t bits) {
  // Division truncates toward zero, which matters for one value: -32768 gives -1 / 256 = 0, where
  // a floor would give -1 and wrap to 255.
  return bits == 16 ? static_cast<uint8_t>((value16(b, at) + 32767) / 256) : b[at];
}

// Checks each available way against rule8, byte for byte. The counts lie just below, at and just
// above 16, 32 and 64, so a way working in blocks of such a size meets both full blocks and
// leftovers.
TEST(Reduce, EveryWayGivesTheRuleInPlaceAndApart) {
  for (const reduce_ways::way& way : reduce_ways::available()) {
    for (int64_t count : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1000}) {
      for (int32_t bits : {8, 16}) {
        for (int32_t channels : {1, 2}) {
          if (bits == 8 && channels == 1) continue;  // the samples themselves
          const size_t frame = static_cast<size_t>(bits / 8 * channels);
          const bytes in = frames_of(static_cast<size_t>(count) * frame, static_cast<uint32_t>(count));
          for (int32_t channel : {-1, 0, 1}) {  // -1: both, mixed
            if (channels == 1 && channel == 1) continue;
            bytes want(static_cast<size_t>(count));
            for (size_t i = 0; i < want.size(); ++i) {
              const size_t at = i * frame;
              // The bytes of one sample, and so the distance from left to right: 4 / 2 = 2 for
              // 16-bit stereo, 2 / 2 = 1 for 8-bit stereo.
              const size_t step = frame / static_cast<size_t>(channels);
              // For a mix, each channel is reduced before the mean is taken, and the order shows:
              // -32512 and -32256 reduce to 0 and 1, whose floor mean is 0, while their 16-bit
              // mean -32384 would reduce to 1.
              if (channels == 1) want[i] = rule8(in, at, bits);
              else if (channel >= 0) want[i] = rule8(in, at + static_cast<size_t>(channel) * step, bits);
              else want[i] = static_cast<uint8_t>((rule8(in, at, bits) + rule8(in, at + step, bits)) / 2);
            }
            // Picks the function for this layout. Mono needs no choice by bits, because 8-bit mono
            // was skipped above.
            auto run = [&](const uint8_t* from, uint8_t* to) {
              if (channels == 1) way.mono16(from, count, to);
              else if (channel < 0) (bits == 16 ? way.mix16 : way.mix8)(from, count, to);
              else (bits == 16 ? way.pick16 : way.pick8)(from, count, channel, to);
            };
            // One byte more than the output needs, holding a guard value that must survive the
            // run. It is dropped afterwards so that the sizes match for the comparison.
            bytes apart(static_cast<size_t>(count) + 1, 0xA5);
            run(in.data(), apart.data());
            EXPECT_EQ(0xA5, apart.back()) << way.name << ": wrote past its samples";
            apart.pop_back();
            // Input and output are the same buffer here, as in wav_load. Output byte i never lies
            // beyond input frame i, but a way that stores before it has loaded the frames it
            // overwrites fails here.
            bytes in_place = in;
            run(in_place.data(), in_place.data());
            // Past the first count bytes the buffer still holds input, which is no part of the
            // result.
            in_place.resize(static_cast<size_t>(count));
            const std::string where = std::string(way.name) + ", " + std::to_string(bits) +
                                      " bits, " + std::to_string(channels) + " channels, channel " +
                                      std::to_string(channel) + ", " + std::to_string(count);
            EXPECT_EQ(want, apart) << where;
            EXPECT_EQ(want, in_place) << where << ", in place";
          }
        }
      }
    }
  }
}

TEST(Reduce, TheValuesOfTheRule) {
  // -32768, -32767, -1, 0, 1, 32767 as 16-bit mono; the frame (0, 32767) as 16-bit stereo.
  const bytes mono = {0x00, 0x80, 0x01, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0xFF, 0x7F};
  bytes out(6);
  reduce_to_mono8(mono.data(), 6, 16, 1, out.data());
  // Worked through: -1 gives 32766 / 256 = 127, 0 gives 32767 / 256 = 127, 1 gives 32768 / 256 =
  // 128 and 32767 gives 65534 / 256 = 255.
  EXPECT_EQ((bytes{0, 0, 127, 127, 128, 255}), out);
  const bytes stereo = {0x00, 0x00, 0xFF, 0x7F};
  reduce_to_mono8(stereo.data(), 1, 16, 2, out.data());
  // The channels reduce to 127 and 255, and 382 / 2 = 191.
  EXPECT_EQ(191, out[0]);
  reduce_channel8(stereo.data(), 1, 16, 2, 0, out.data());
  EXPECT_EQ(127, out[0]);
  reduce_channel8(stereo.data(), 1, 16, 2, 1, out.data());
  EXPECT_EQ(255, out[0]);
  const bytes stereo8 = {10, 20, 255, 254};
  reduce_to_mono8(stereo8.data(), 2, 8, 2, out.data());
  EXPECT_EQ(15, out[0]);
  // 255 + 254 = 509 does not fit in 8 bits, so the sum has to be formed wider before it is halved
  // to 254.
  EXPECT_EQ(254, out[1]);
}

struct stream_case {
  const char* why;
  uint32_t channels, bits;
  size_t data_bytes;  // of the data chunk as written
  // 64 bits wide, so that a stated size of 0xFFFFFFFF stays distinct from the -1 mark.
  int64_t declared;   // the size it states, -1 for the true one
  size_t cut;         // bytes dropped from the end of the file
  uint32_t tag = 1;   // the format tag
};

// Several rows end inside a frame, and the remainder must be dropped: 400000 - 77777 = 322223
// bytes are 80555 frames of 4 and 3 bytes over; a stated 123457 bytes are 30864 frames and 1 byte
// over.
const stream_case stream_cases[] = {
    {"8-bit mono", 1, 8, 300001, -1, 0},
    {"16-bit mono, odd size", 1, 16, 300001, -1, 0},
    {"8-bit stereo, odd size", 2, 8, 300001, -1, 0},
    {"16-bit stereo", 2, 16, 400000, -1, 0},
    {"16-bit stereo, a partial frame", 2, 16, 400003, -1, 0},
    {"16-bit stereo, cut short", 2, 16, 400000, -1, 77777},
    {"16-bit stereo, streamed size", 2, 16, 400000, 0xFFFFFFFF, 0},
    {"16-bit stereo, declared short", 2, 16, 400000, 123457, 0},
    {"12 bits, 4 channels: bytes", 4, 12, 300001, -1, 0},
    {"24-bit stereo", 2, 24, 600000, -1, 0},
    {"32-bit mono, a partial frame", 1, 32, 400002, -1, 0},
    {"32-bit float stereo, cut short", 2, 32, 400000, -1, 4097, 3},
    {"64-bit float mono", 1, 64, 400000, -1, 0, 3},
    {"less than a frame", 2, 16, 3, -1, 0},
};

// Compares wav_load, which reads and reduces all frames at once, with pcm_read_mono8 in pieces.
// Both use reduce_to_mono8, so this checks positions, piece borders and ends; the rule itself is
// checked by the Reduce tests.
TEST(PcmReader, StreamedReadingsGiveTheWholeReadingForEveryLayout) {
  scoped_temp_dir dir;
  for (const stream_case& c : stream_cases) {
    // The LIST chunk has an odd size, so the walk finds the data only if it skips exactly 3 bytes,
    // without a pad byte.
    bytes file = riff({fmt_chunk(c.channels, 48000, c.bits, c.tag), chunk("LIST", {1, 2, 3}),
                       chunk("data", frames_of(c.data_bytes, 7), c.declared)});
    // The data chunk is last and its size is already written, so a cut leaves a header that
    // promises more than the file holds.
    file.resize(file.size() - c.cut);
    write_file("in.wav", file);
    int32_t rate = 0;
    const bytes whole = wav_load("in.wav", rate);

    input_file in = open_input("in.wav");
    pcm_source source;
    ASSERT_TRUE(pcm_open(in, source)) << c.why;
    EXPECT_EQ(48000u, source.rate) << c.why;
    // wav_load gives one byte for each frame, so its size is the frame count; for the row with
    // less than a frame both are 0.
    EXPECT_EQ(static_cast<int64_t>(whole.size()), source.frames) << c.why;
    // The reader works through at most 65536 frames at a time, so the sizes lie on both sides of
    // that; 1 << 20 is more than any row holds and asks for everything in one call.
    for (int64_t piece : {7, 4093, 65535, 65536, 65537, 1 << 20}) {
      // The previous round left the source at its end; without this the next one would read
      // nothing.
      pcm_rewind(source);
      bytes streamed;
      bytes buffer(static_cast<size_t>(piece));
      for (int64_t got; (got = pcm_read_mono8(source, buffer.data(), piece)) > 0;)
        streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + got);
      EXPECT_EQ(whole, streamed) << c.why << ", pieces of " << piece;
    }
  }
}

TEST(PcmReader, ChannelsAloneAndAsStored) {
  scoped_temp_dir dir;
  // Frames (left, right): (0, 32767), (-32768, -1), (1, 0).
  const bytes data = {0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00};
  write_file("in.wav", riff({fmt_chunk(2, 44100, 16), chunk("data", data)}));
  input_file in = open_input("in.wav");
  pcm_source source;
  ASSERT_TRUE(pcm_open(in, source));
  bytes out(3);
  EXPECT_EQ(3, pcm_read_channel8(source, 0, out.data(), 3));
  EXPECT_EQ((bytes{127, 0, 128}), out);
  pcm_rewind(source);
  EXPECT_EQ(3, pcm_read_channel8(source, 1, out.data(), 3));
  EXPECT_EQ((bytes{255, 127, 127}), out);
  // The source is at its end, where a valid channel would give 0; -1 shows that the channel is
  // checked before anything is read.
  EXPECT_EQ(-1, pcm_read_channel8(source, 2, out.data(), 3));
  pcm_rewind(source);
  bytes stored(12);
  // Asks for 10 frames with room for 3. The reader limits the count to the frames left, so 12
  // bytes are enough.
  EXPECT_EQ(3, pcm_read_frames(source, stored.data(), 10));
  EXPECT_EQ(data, stored);
  EXPECT_EQ(0, pcm_read_frames(source, stored.data(), 10));

  write_file("mono.wav", riff({fmt_chunk(1, 44100, 8), chunk("data", {1, 2})}));
  input_file mono = open_input("mono.wav");
  // The source is used again without a rewind: pcm_open resets it whole, position included.
  ASSERT_TRUE(pcm_open(mono, source));
  EXPECT_EQ(-1, pcm_read_channel8(source, 1, out.data(), 2));
  EXPECT_EQ(2, pcm_read_channel8(source, 0, out.data(), 2));
  EXPECT_EQ(1, out[0]);
}

// A "fmt " chunk after the data is not reached, since the walk stops at the data. The samples are
// then taken as 8-bit mono, has_rate stays false and load_pcm falls back to 44100.
TEST(PcmReader, TheRateAsStatedAndWhetherThereIsOne) {
  scoped_temp_dir dir;
  write_file("first.wav", riff({chunk("data", {1, 2}), fmt_chunk(1, 22050, 8)}));
  input_file first = open_input("first.wav");
  pcm_source source;
  ASSERT_TRUE(pcm_open(first, source));
  EXPECT_FALSE(source.has_rate);
  pcm_recording r;
  ASSERT_TRUE(load_pcm("first.wav", r));
  EXPECT_EQ(44100, r.rate);  // the matched decoder's reading

  write_file("fast.wav", riff({fmt_chunk(1, 0xFFFFFFFFu, 8), chunk("data", {1, 2})}));
  input_file fast = open_input("fast.wav");
  ASSERT_TRUE(pcm_open(fast, source));
  EXPECT_TRUE(source.has_rate);
  EXPECT_EQ(0xFFFFFFFFu, source.rate);
  ASSERT_TRUE(load_pcm("fast.wav", r));
  // A recording's rate is a signed 32-bit number, so load_pcm limits it, while source.rate above
  // keeps the stated value.
  EXPECT_EQ(0x7FFFFFFF, r.rate);
}

TEST(PcmReader, ReportsTheWholeDataChunkOfALargeFile) {
  scoped_temp_dir dir;
  // 3 GiB of 16-bit stereo, all but the header a hole in the file.
  write_file("big.wav", riff({fmt_chunk(2, 44100, 16), chunk("data", {}, 0xC0000000u)}));
  // The header is 12 bytes of RIFF, 8 + 16 of "fmt " and 8 of "data", 44 in all. The size has its
  // top bit set, so it would turn negative if held in a signed 32-bit number.
  ASSERT_EQ(0, ::truncate("big.wav", 44 + int64_t{0xC0000000u}));
  input_file in = open_input("big.wav");
  pcm_source source;
  ASSERT_TRUE(pcm_open(in, source));
  EXPECT_EQ(int64_t{0xC0000000u}, source.data_bytes);
  EXPECT_EQ(int64_t{0xC0000000u} / 4, source.frames);
}

// Wide samples come down to 16 bits by their top 16 bits, floats by floor(x * 32768) clipped to
// [-1, 1], so that every value a 16-bit file made wider holds comes back as it was; mono, so
// the 16-bit frames delivered are the narrowed samples themselves.
TEST(PcmReader, WideSamplesToSixteenBits) {
  scoped_temp_dir dir;
  // Writes the low width bytes of each value, lowest first: 0x7FFF00 at width 3 becomes 00 FF 7F.
  auto le = [](std::initializer_list<uint64_t> values, int width) {
    bytes b;
    for (uint64_t v : values)
      for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  // Copies the bit pattern, as the file stores it; a cast would convert the number instead.
  auto f32 = [](float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return uint64_t{u};
  };
  auto f64 = [](double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return u;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Dropping low bits rounds down, so 24-bit 0xFFFFFF stays -1 and 0x0000FF becomes 0. For floats,
  // -0.1 / 32768 floors to -1, 1.0 would scale to 32768 and is held at 32767, and a NaN reads as
  // 0.
  const struct {
    const char* why;
    uint32_t tag, bits;
    bytes data;
    std::vector<int32_t> want;
  } cases[] = {
      {"24-bit", 1, 24, le({0x7FFFFF, 0x7FFF00, 0x0001FF, 0x000100, 0x0000FF, 0, 0xFFFFFF, 0xFFFF00, 0x800000}, 3),
       {32767, 32767, 1, 1, 0, 0, -1, -1, -32768}},
      {"32-bit", 1, 32, le({0x7FFFFFFF, 0x00010000, 0x0000FFFF, 0xFFFFFFFF, 0x80000000}, 4),
       {32767, 1, 0, -1, -32768}},
      {"32-bit float", 3, 32,
       le({f32(1.0f), f32(32767 / 32768.0f), f32(1 / 32768.0f), f32(0.9f / 32768), f32(0.0f),
           f32(-0.1f / 32768), f32(-1.0f), f32(2.0f), f32(-2.0f), f32(static_cast<float>(nan)),
           f32(static_cast<float>(inf)), f32(static_cast<float>(-inf))}, 4),
       {32767, 32767, 1, 0, 0, -1, -32768, 32767, -32768, 0, 32767, -32768}},
      {"64-bit float", 3, 64, le({f64(0.5), f64(-0.5), f64(1e300), f64(nan)}, 8),
       {16384, -16384, 32767, 0}},
  };
  for (const auto& c : cases) {
    write_file("in.wav", riff({fmt_chunk(1, 44100, c.bits, c.tag), chunk("data", c.data)}));
    input_file in = open_input("in.wav");
    pcm_source source;
    ASSERT_TRUE(pcm_open(in, source)) << c.why;
    EXPECT_EQ(16, source.bits) << c.why;
    // Room for one frame more than expected, because the read below asks for one more to show that
    // it stops at the end of the data.
    bytes frames(2 * c.want.size() + 2);
    ASSERT_EQ(static_cast<int64_t>(c.want.size()),
              pcm_read_frames(source, frames.data(), static_cast<int64_t>(c.want.size()) + 1))
        << c.why;
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(c.want[i], value16(frames, 2 * i)) << c.why << ", sample " << i;
  }
}

}  // namespace
