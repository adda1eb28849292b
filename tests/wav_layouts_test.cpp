// How each decoder reads the layouts of a WAV where the two are known to answer differently, and
// the odd layouts both read the same way: the data before any "fmt " chunk, rates the standard
// decoder takes and -matched does not (and the other way round), rates neither takes, bit widths
// other than 8 to 32,
// channel counts other than 1 and 2, sizes that leave part of a frame. Each row is run through
// the built program with and without -matched and pins the status, the exact standard error and
// the tape image.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "modulator/modulator.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

using bytes = std::vector<uint8_t>;

// Tape bytes that hold neither format's sync byte nor leader, so nothing is extracted and the
// tape image alone shows what was read.
const bytes tape = [] {
  bytes t;
  for (int i = 0; i < 24; ++i) t.push_back(static_cast<uint8_t>(0x20 + (i * 7) % 90));
  return t;
}();

// The tape at 300 baud, 44100 Hz 8-bit, after half a second of quiet.
const bytes audio = [] {
  bytes s(22050, 128);
  modulate_bytes(s, 300, tape);
  s.insert(s.end(), 22050, 128);
  return s;
}();

const bytes quiet(4410, 128);

// Each 8-bit sample as a 16-bit one, low byte first.
bytes widened(const bytes& samples) {
  bytes w;
  for (uint8_t s : samples) put_le(w, static_cast<uint32_t>((s - 128) * 256) & 0xFFFF, 2);
  return w;
}

// Each sample in both channels.
bytes doubled(const bytes& samples, int width) {
  bytes d;
  for (size_t i = 0; i + width <= samples.size(); i += width)
    for (int c = 0; c < 2; ++c) d.insert(d.end(), samples.begin() + i, samples.begin() + i + width);
  return d;
}

struct answer {
  int status;
  std::string err;  // "%s" stands for the file's name
  bytes image;      // the tape image, when the status is 0
};

struct layout_case {
  const char* why;
  bytes file;
  answer standard, matched;
};

std::string with_name(std::string text, const std::string& name) {
  for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, name);
  return text;
}

const answer cannot_open = {1, "Cannot open %s\nCannot read %s", {}};
// Refusals every decoder gives in the same words.
const answer no_rate = {1, "Cannot decode %s: no sample rate\nCannot read %s", {}};
answer too_high(const std::string& rate) {
  return {1, "Cannot decode %s: sample rate " + rate + " Hz is too high\nCannot read %s", {}};
}

std::vector<layout_case> layout_cases() {
  return {
      {"data before any fmt chunk", riff({chunk("data", audio), fmt_chunk(1, 44100, 8)}),
       no_rate, no_rate},
      {"a stated rate of 0", riff({fmt_chunk(1, 0, 8), chunk("data", quiet)}),
       {1, "Cannot decode %s: no sample rate\nCannot read %s", {}},
       {1, "Unsupported sample rate 0 Hz in %s\nCannot read %s", {}}},
      {"1000 Hz", riff({fmt_chunk(1, 1000, 8), chunk("data", quiet)}),
       {1, "Cannot decode %s: sample rate 1000 Hz is too low\nCannot read %s", {}},
       {1, "Unsupported sample rate 1000 Hz in %s\nCannot read %s", {}}},
      {"1800 Hz", riff({fmt_chunk(1, 1800, 8), chunk("data", quiet)}), {0, "", {}},
       {1, "Unsupported sample rate 1800 Hz in %s\nCannot read %s", {}}},
      {"7999 Hz", riff({fmt_chunk(1, 7999, 8), chunk("data", quiet)}), {0, "", {}},
       {1, "Unsupported sample rate 7999 Hz in %s\nCannot read %s", {}}},
      {"8000 Hz", riff({fmt_chunk(1, 8000, 8), chunk("data", quiet)}), {0, "", {}}, {0, "", {}}},
      {"768000 Hz", riff({fmt_chunk(1, 768000, 8), chunk("data", quiet)}), {0, "", {}}, {0, "", {}}},
      {"768001 Hz", riff({fmt_chunk(1, 768001, 8), chunk("data", quiet)}), {0, "", {}},
       {1, "Unsupported sample rate 768001 Hz in %s\nCannot read %s", {}}},
      {"4 MHz", riff({fmt_chunk(1, 4000000, 8), chunk("data", quiet)}), {0, "", {}},
       {1, "Unsupported sample rate 4000000 Hz in %s\nCannot read %s", {}}},
      {"4 MHz + 1", riff({fmt_chunk(1, 4000001, 8), chunk("data", quiet)}),
       too_high("4000001"), too_high("4000001")},
      {"2^31 - 1 Hz", riff({fmt_chunk(1, 0x7FFFFFFFu, 8), chunk("data", quiet)}),
       too_high("2147483647"), too_high("2147483647")},
      {"2^31 Hz", riff({fmt_chunk(1, 0x80000000u, 8), chunk("data", quiet)}),
       too_high("2147483648"), too_high("2147483648")},
      {"2^32 - 1 Hz", riff({fmt_chunk(1, 0xFFFFFFFFu, 8), chunk("data", quiet)}),
       too_high("4294967295"), too_high("4294967295")},
      {"12 bits are read as 8-bit bytes", riff({fmt_chunk(1, 44100, 12), chunk("data", audio)}),
       {0, "", tape}, {0, "", tape}},
      {"4 channels are read as mono bytes", riff({fmt_chunk(4, 44100, 8), chunk("data", audio)}),
       {0, "", tape}, {0, "", tape}},
      {"0 channels are read as mono bytes", riff({fmt_chunk(0, 44100, 8), chunk("data", audio)}),
       {0, "", tape}, {0, "", tape}},
      {"16-bit mono of odd size", riff({fmt_chunk(1, 44100, 16), chunk("data", [] {
                                          bytes d = widened(audio);
                                          d.push_back(0x7F);
                                          return d;
                                        }())}),
       {0, "", tape}, {0, "", tape}},
      {"8-bit stereo with a lone last sample", riff({fmt_chunk(2, 44100, 8), chunk("data", [] {
                                                       bytes d = doubled(audio, 1);
                                                       d.push_back(0);
                                                       return d;
                                                     }())}),
       {0, "", tape}, {0, "", tape}},
      {"16-bit stereo cut inside a frame", riff({fmt_chunk(2, 44100, 16), chunk("data", [] {
                                                   bytes d = doubled(widened(audio), 2);
                                                   d.insert(d.end(), {1, 2, 3});
                                                   return d;
                                                 }())}),
       {0, "", tape}, {0, "", tape}},
      {"16-bit stereo of less than a frame", riff({fmt_chunk(2, 44100, 16), chunk("data", {0, 0x80, 1})}),
       cannot_open, cannot_open},
      {"8-bit stereo of one byte", riff({fmt_chunk(2, 44100, 8), chunk("data", {0x80})}), cannot_open,
       cannot_open},
      {"a data size past the end of the file", riff({fmt_chunk(1, 44100, 8), chunk("data", audio, 0xFFFFFFFF)}),
       {0, "", tape}, {0, "", tape}},
  };
}

TEST(WavLayouts, EachDecoderAnswersAsItAlwaysHas) {
  for (const layout_case& c : layout_cases()) {
    for (bool matched : {false, true}) {
      scoped_temp_dir dir;
      write_file("in.wav", c.file);
      const answer& want = matched ? c.matched : c.standard;
      std::vector<std::string> args;
      if (matched) args.push_back("-matched");
      args.push_back("in.wav");
      const run_result r = run_cli(args);
      const std::string where = std::string(c.why) + (matched ? ", -matched" : ", standard");
      EXPECT_EQ(want.status, r.status) << where;
      // No row's tape holds a block, and a run that reads none says so.
      const std::string nothing = want.status != 0 ? ""
                                  : want.image.empty()
                                      ? "in.wav: no byte read at 300 baud; try -1200 or -best\n"
                                      : "in.wav: no block found at 300 baud; try -1200 or -best\n";
      EXPECT_EQ(with_name(want.err, "in.wav") + nothing, r.err) << where;
      if (want.status == 0) EXPECT_EQ(want.image, read_file("in.wav.bin")) << where;
      else EXPECT_FALSE(file_exists("in.wav.bin")) << where;
    }
  }
}

// The rates no decoder takes are refused by every way of reading a recording, in the same words
// and before any reading starts (a small file that claimed 2^31 - 1 Hz took seconds to give
// nothing); with -merge nothing is written, with -picture no picture.
TEST(WavLayouts, RatesNoDecoderTakesAreRefusedByEveryWayOfReading) {
  const std::pair<bytes, answer> refused[] = {
      {riff({chunk("data", audio), fmt_chunk(1, 44100, 8)}), no_rate},
      {riff({fmt_chunk(1, 4000001, 8), chunk("data", audio)}), too_high("4000001")},
      {riff({fmt_chunk(1, 0x7FFFFFFFu, 8), chunk("data", audio)}), too_high("2147483647")},
  };
  for (const auto& [file, want] : refused) {
    for (const char* option : {"", "-matched", "-best", "-merge", "-picture"}) {
      scoped_temp_dir dir;
      write_file("in.wav", file);
      std::vector<std::string> args;
      if (*option) args.push_back(option);
      args.push_back("in.wav");
      const run_result r = run_cli(args);
      SCOPED_TRACE(std::string(option) + " " + want.err);
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(with_name(want.err, "in.wav"), r.err);
      EXPECT_FALSE(file_exists("in.wav.svg"));
    }
  }
}

// A data chunk of more than 2^31 bytes is read to its end: here 2^31 + 8 MiB of 8-bit mono, a
// hole in the file (samples of 0) up to 1 MiB past 2^31, then quiet at 128 with the tape in it,
// so that both the byte count and the sample positions go past 32 bits.
TEST(WavLayouts, RecordingsPastTwoGigabytesAreReadToTheEnd) {
  scoped_temp_dir dir;
  const uint32_t data_bytes = 0x80000000u + (8u << 20);
  const int64_t tape_at = 44 + int64_t{0x80000000u} + (1 << 20);
  bytes quiet_then_tape(1 << 20, 128);
  quiet_then_tape.insert(quiet_then_tape.end(), audio.begin(), audio.end());
  quiet_then_tape.resize(44 + data_bytes - static_cast<size_t>(tape_at), 128);
  write_file("big.wav", riff({fmt_chunk(1, 44100, 8), chunk("data", {}, data_bytes)}));
  std::FILE* f = std::fopen("big.wav", "r+b");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, ::fseeko(f, static_cast<off_t>(tape_at), SEEK_SET));
  ASSERT_EQ(quiet_then_tape.size(),
            std::fwrite(quiet_then_tape.data(), 1, quiet_then_tape.size(), f));
  std::fclose(f);
  ASSERT_EQ(0, ::truncate("big.wav", 44 + int64_t{data_bytes}));
  const run_result r = run_cli({"big.wav"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(tape, read_file("big.wav.bin"));
}

}  // namespace
