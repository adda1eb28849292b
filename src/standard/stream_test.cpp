// The waveform picture, and the file and streamed entries: every layout, files that end early,
// readers that fail or restart, all against decoding the whole samples.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "standard/standard.hpp"
#include "standard/standard_test_support.hpp"
#include "test_support.hpp"
#include "wavfile/pcm.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using demodulator_test::gap;
using demodulator_test::threshold;
using demodulator_test::repeated;
using demodulator_test::vector_reader;
using demodulator_test::rough_audio;
using demodulator_test::half_waves;
using demodulator_test::fsk_audio;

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
// An opened recording read where it lies, the mix or one channel alone, gives the reading of the
// same 8-bit samples loaded whole. The channels carry different bytes, so that reading the wrong
// one shows.
TEST(ReadSource, EachChannelAsItsSamplesLoadedWhole) {
  const std::string path =
      testing::TempDir() + "read_source_" + std::to_string(getpid()) + ".wav";
  for (uint32_t bits : {8u, 16u}) {
    for (int32_t baud : {300, 1200}) {
      SCOPED_TRACE(testing::Message() << bits << "-bit, " << baud << " baud");
      std::vector<uint8_t> left = fsk_audio(44100, baud, 11);
      std::vector<uint8_t> right = fsk_audio(44100, baud, 12);
      right.insert(right.begin(), 3001, 128);  // later, and of another length
      left.resize(right.size(), 128);
      std::vector<uint8_t> data;
      std::vector<uint8_t> each[2];  // the 8-bit samples of each channel
      std::vector<uint8_t> mix;
      for (size_t i = 0; i < left.size(); ++i) {
        const uint8_t v[2] = {left[i], right[i]};
        for (int c = 0; c < 2; ++c) {
          // 16-bit samples reduce to (v + 32767) / 256: the stored byte, low bits apart.
          if (bits == 16) put16(data, static_cast<uint32_t>((v[c] - 128) * 256 + 97) & 0xFFFF);
          else data.push_back(v[c]);
          each[c].push_back(v[c]);
        }
        mix.push_back(static_cast<uint8_t>((v[0] + v[1]) / 2));
      }
      wav_layout w{"stereo", 44100, 2, bits, false, false, -1, 0};
      std::vector<uint8_t> file = wav_bytes(w, {});
      const size_t header = file.size();
      file.insert(file.end(), data.begin(), data.end());
      for (int k = 0; k < 4; ++k) {  // the RIFF and data sizes, now with the samples
        file[4 + k] = static_cast<uint8_t>((file.size() - 8) >> (8 * k));
        file[header - 4 + k] = static_cast<uint8_t>(data.size() >> (8 * k));
      }
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(nullptr, f);
      ASSERT_EQ(file.size(), std::fwrite(file.data(), 1, file.size(), f));
      std::fclose(f);

      input_file input = open_input(path);
      pcm_source source;
      ASSERT_TRUE(pcm_open(input, source));
      for (int32_t channel : {-1, 0, 1}) {
        SCOPED_TRACE(testing::Message() << "channel " << channel);
        std::vector<uint8_t> samples = channel < 0 ? mix : each[channel];
        tape_reading expected, got;
        const int32_t n = read_samples(expected, samples, 44100, baud, 3, 1400, -1, nullptr);
        if (channel >= 0) {
          EXPECT_GT(n, 200);  // the mix of two tapes reads as little as a tape would
        }
        EXPECT_EQ(n, read_source(got, source, channel, baud, 3, 1400, -1));
        EXPECT_EQ(expected.rate, got.rate);
        EXPECT_EQ(expected.frames, got.frames);
        ASSERT_EQ(expected.bursts.size(), got.bursts.size());
        for (size_t b = 0; b < got.bursts.size(); ++b) {
          EXPECT_EQ(expected.bursts[b].first_frame, got.bursts[b].first_frame);
          EXPECT_EQ(expected.bursts[b].last_frame, got.bursts[b].last_frame);
          EXPECT_EQ(expected.bursts[b].bytes, got.bursts[b].bytes);
          EXPECT_EQ(expected.bursts[b].starts, got.bursts[b].starts);
          ASSERT_EQ(expected.bursts[b].speeds.size(), got.bursts[b].speeds.size());
          for (size_t k = 0; k < got.bursts[b].speeds.size(); ++k) {
            EXPECT_EQ(expected.bursts[b].speeds[k].frame, got.bursts[b].speeds[k].frame);
            EXPECT_EQ(expected.bursts[b].speeds[k].speed, got.bursts[b].speeds[k].speed);
          }
        }
      }
      tape_reading untouched;
      EXPECT_EQ(-1, read_source(untouched, source, 2, baud, 3, 1400, -1));
    }
  }
  std::remove(path.c_str());
}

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
  // A silence longer than a code can say between the crossings around it (three codes).
  std::vector<uint8_t> silence_between = fsk_audio(44100, 1200, 6);
  std::vector<uint8_t> silence = repeated(40000, 128);
  silence_between.insert(silence_between.begin() + 30000, silence.begin(), silence.end());
  const audio_case cases[] = {
      {"noisy bursts", rough_audio(400000, 44100, 3)},
      {"bytes at 300 baud", fsk_audio(44100, 300, 2)},
      {"bytes at 1200 baud", fsk_audio(44100, 1200, 3)},
      {"a long run of 1 bits, then bytes", long_ones},
      {"short pairs", pairs},
      {"a long silence within the bytes", silence_between},
  };
  const stream_limits limits[] = {{40, 10},           {1000, 64},
                                  {100000, 500},      {int64_t{3} << 20, 16384},
                                  {40, 10, false},    {1000, 64, false}};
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
                                          << (l.spill ? "" : ", no spill")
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
          if (!restartable || l.spill) {
            EXPECT_EQ(1, again.passes);  // the codes past the window came back from the spill
          } else if (l.codes == 40) {
            EXPECT_LT(1, again.passes);  // the small window made it read the samples again
          }
        }
      }
    }
  }
}

// An hour of one burst, far longer than the window holds: its edge choice looks to its end before
// the first wave is counted. The codes past the window come back from the spill, so the samples
// are read once, and the reading is the one that conditioning them again gives.
TEST(DecodeReader, AnHourOfOneBurstIsReadOnce) {
  std::vector<uint8_t> piece = fsk_audio(44100, 1200, 7);
  piece.erase(piece.end() - 4410, piece.end());  // the tone alone, said again and again
  piece.erase(piece.begin(), piece.begin() + 4410);
  struct repeating_reader final : sample_reader {
    const std::vector<uint8_t>& piece;
    size_t at = 0;
    int passes = 1;
    explicit repeating_reader(const std::vector<uint8_t>& p) : piece(p) {}
    bool read(uint8_t* into, size_t n) override {
      while (n > 0) {
        size_t from = at % piece.size();
        size_t part = std::min(n, piece.size() - from);
        std::copy_n(piece.begin() + static_cast<ptrdiff_t>(from), part, into);
        into += part;
        at += part;
        n -= part;
      }
      return true;
    }
    bool restart() override {
      if (at > 0) ++passes;
      at = 0;
      return true;
    }
  };
  const int64_t count = int64_t{44100} * 3600;
  tape_reading spilled, again;
  repeating_reader once(piece), twice(piece);
  std::vector<uint8_t> out;
  int32_t n = decode_reader(out, &spilled, once, count, 44100, 1200, 3, 1400, -1);
  ASSERT_EQ(n, decode_reader(out, &again, twice, count, 44100, 1200, 3, 1400, -1,
                             {int64_t{3} << 20, 16384, false}));
  EXPECT_LT(100000, n);
  EXPECT_EQ(1, once.passes);
  EXPECT_LT(1, twice.passes);
  ASSERT_EQ(1u, spilled.bursts.size());
  ASSERT_EQ(again.bursts.size(), spilled.bursts.size());
  EXPECT_EQ(again.bursts[0].first_frame, spilled.bursts[0].first_frame);
  EXPECT_EQ(again.bursts[0].last_frame, spilled.bursts[0].last_frame);
  EXPECT_EQ(again.bursts[0].bytes, spilled.bursts[0].bytes);
  EXPECT_EQ(again.bursts[0].starts, spilled.bursts[0].starts);
}

// The spill is made in $TMPDIR and leaves nothing there; where it cannot be made, the codes past
// the window are conditioned again from the samples and the bytes are the same.
TEST(DecodeReader, TheSpillLiesInTmpdirOrIsDoneWithout) {
  std::vector<uint8_t> samples = fsk_audio(44100, 1200, 4);
  std::vector<uint8_t> expected;
  ASSERT_LT(0, decode_samples(expected, samples, 44100, 1200, 3, 1400, -1, nullptr));
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  test_support::scoped_temp_dir dir;
  const struct {
    std::string tmpdir;
    int passes;  // 1: the spill was made
  } cases[] = {{dir.path(), 1}, {dir.file("missing"), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    vector_reader reader(samples);
    reader.restartable = true;
    std::vector<uint8_t> out;
    decode_reader(out, nullptr, reader, static_cast<int64_t>(samples.size()), 44100, 1200, 3,
                  1400, -1, {1000, 64});
    EXPECT_EQ(expected, out);
    EXPECT_EQ(c.passes, std::min(reader.passes, 2));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// A read that fails, in the first pass or in one after it (without the spill, which needs no
// second), fails the decoding and leaves the bytes as they were.
TEST(DecodeReader, AFailingReadFailsAndAppendsNothing) {
  std::vector<uint8_t> samples = fsk_audio(44100, 1200, 4);
  for (int pass : {1, 2, 3}) {
    vector_reader reader(samples, samples.size() / 2);
    reader.restartable = true;
    reader.fail_in_pass = pass;
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(-1, decode_reader(out, nullptr, reader, static_cast<int64_t>(samples.size()), 44100,
                                1200, 3, 1400, -1, {500, 64, false}))
        << pass;
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), out) << pass;
  }
  vector_reader reader(samples);
  std::vector<uint8_t> out;
  EXPECT_EQ(-1, decode_reader(out, nullptr, reader, 100, 1799, 1200, 3, 1400, -1));
  EXPECT_EQ(-1, decode_reader(out, nullptr, reader, 100, 44100, 2400, 3, 1400, -1));
}

}  // namespace
