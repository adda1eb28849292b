// Several readings from one pass over a recording give, way for way, what each reading of the
// recording by itself gives: the channels carry different tapes, so a way fed the wrong samples
// shows, and the recording is many pieces long, so the feed's ring goes round many times.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "standard/shared_pass.hpp"
#include "standard/standard.hpp"
#include "standard/standard_test_support.hpp"
#include "wavfile/pcm.hpp"

namespace {

using demodulator_test::fsk_audio;

void put16(std::vector<uint8_t>& to, uint32_t v) {
  to.push_back(static_cast<uint8_t>(v));
  to.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& to, uint32_t v) {
  put16(to, v & 0xFFFF);
  put16(to, v >> 16);
}

// A 16-bit stereo WAV of the two channels' 8-bit samples, widened.
std::vector<uint8_t> stereo_wav(const std::vector<uint8_t>& left,
                                const std::vector<uint8_t>& right) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < left.size(); ++i) {
    put16(data, static_cast<uint32_t>((left[i] - 128) * 256 + 97) & 0xFFFF);
    put16(data, static_cast<uint32_t>((right[i] - 128) * 256 + 97) & 0xFFFF);
  }
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
  put32(file, static_cast<uint32_t>(36 + data.size()));
  for (char c : std::string("WAVEfmt ")) file.push_back(static_cast<uint8_t>(c));
  put32(file, 16);
  put16(file, 1);  // PCM
  put16(file, 2);
  put32(file, 44100);
  put32(file, 44100 * 4);
  put16(file, 4);
  put16(file, 16);
  for (char c : std::string("data")) file.push_back(static_cast<uint8_t>(c));
  put32(file, static_cast<uint32_t>(data.size()));
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

TEST(SharedPass, EachWayAsReadAlone) {
  const std::string path = testing::TempDir() + "shared_pass_" + std::to_string(getpid()) + ".wav";
  for (int32_t baud : {300, 1200}) {
    SCOPED_TRACE(testing::Message() << baud << " baud");
    std::vector<uint8_t> left, right;
    for (uint32_t k = 0; left.size() < 700000; ++k) {  // more than ten pieces of 65536 frames
      const std::vector<uint8_t> a = fsk_audio(44100, baud, 20 + k);
      const std::vector<uint8_t> b = fsk_audio(44100, baud, 40 + k);
      left.insert(left.end(), a.begin(), a.end());
      right.insert(right.end(), 2001, 128);  // later, and the tapes of other bytes
      right.insert(right.end(), b.begin(), b.end());
    }
    left.resize(right.size(), 128);
    const std::vector<uint8_t> file = stereo_wav(left, right);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(file.size(), std::fwrite(file.data(), 1, file.size(), f));
    std::fclose(f);

    input_file input = open_input(path);
    pcm_source source;
    ASSERT_TRUE(pcm_open(input, source));
    // Each channel, the mix smoothed more, and a channel the recording does not have.
    const std::vector<shared_way> ways = {{0, 3}, {1, 3}, {-1, 9}, {2, 3}};
    std::vector<tape_reading> got;
    const std::vector<int32_t> bytes = read_source_shared(got, source, ways, baud, 1400, -1);
    ASSERT_EQ(ways.size(), bytes.size());
    ASSERT_EQ(ways.size(), got.size());
    for (size_t k = 0; k < ways.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "way " << k);
      pcm_source own = source;
      tape_reading alone;
      EXPECT_EQ(read_source(alone, own, ways[k].channel, baud, ways[k].smoothing, 1400, -1),
                bytes[k]);
      if (k < 2) {
        EXPECT_GT(bytes[k], 500);  // each channel reads its tapes (their mix reads little)
      }
      EXPECT_EQ(alone.rate, got[k].rate);
      EXPECT_EQ(alone.frames, got[k].frames);
      ASSERT_EQ(alone.bursts.size(), got[k].bursts.size());
      for (size_t b = 0; b < alone.bursts.size(); ++b) {
        EXPECT_EQ(alone.bursts[b].first_frame, got[k].bursts[b].first_frame);
        EXPECT_EQ(alone.bursts[b].last_frame, got[k].bursts[b].last_frame);
        EXPECT_EQ(alone.bursts[b].bytes, got[k].bursts[b].bytes);
        EXPECT_EQ(alone.bursts[b].starts, got[k].bursts[b].starts);
        EXPECT_EQ(alone.bursts[b].speeds.size(), got[k].bursts[b].speeds.size());
      }
    }
  }
  std::remove(path.c_str());
}

}  // namespace
