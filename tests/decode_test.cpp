// Recordings back to bytes: the modulator's own audio through the demodulator, the same audio
// after sox has resampled or reshaped it, a peer modem's audio, and the whole WAV conversion of
// the built fsktape on recordings of real tape images.
//
// Each TEST is its own process, so the modulator's phase accumulator starts at 0 in each, as it
// does in a run of fsktape.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standard/standard.hpp"
#include "standard/standard_test_support.hpp"
#include "modulator/modulator.hpp"
#include "srecord/srecord.hpp"
#include "tapeformat/compose.hpp"
#include "wavfile/wavfile.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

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

// sox reshapes the modulator's WAV as recording chains do: other rates and speeds (through its
// resampling filter, so the square wave rings), 16-bit samples, two channels, a low level, an
// offset; no dither, which would put noise into the silence. A second of silence before the tone
// only where nothing resamples: the resampler's ringing makes a crossing of the edge's own kind
// just before the tone, and the first, partial wave can still read as a start bit there.
struct sox_case {
  const char* name;
  std::vector<std::string> options;  // sox output options, then effects
  bool resamples;
};

TEST(Decode, SoxConversionsDecodeToTheSameBytes) {
  REQUIRE_PEER("sox");
  scoped_temp_dir dir;
  const std::vector<uint8_t> bytes = sample_bytes();
  const sox_case cases[] = {
      {"22050 Hz", {"-r", "22050"}, true},
      {"48000 Hz", {"-r", "48000"}, true},
      {"96000 Hz", {"-r", "96000"}, true},
      {"16-bit stereo 88200 Hz", {"-b", "16", "-c", "2", "-r", "88200"}, true},
      {"4% fast", {"speed", "1.04"}, true},
      {"4% slow", {"speed", "0.96"}, true},
      {"16-bit", {"-b", "16"}, false},
      {"stereo", {"-c", "2"}, false},
      {"a tenth of the level", {"vol", "0.1"}, false},
      {"low and offset", {"vol", "0.3", "dcshift", "-0.4"}, false},
  };
  for (int32_t baud : {300, 600, 1200}) {
    for (int32_t silence : {0, 1}) {
      ASSERT_LE(0, wav_create("in.wav", modulated(baud, bytes, silence)));
      for (const sox_case& c : cases) {
        if (silence > 0 && c.resamples) continue;
        std::vector<std::string> args = {"sox", "-D", "-G", "in.wav"};
        size_t effects = 0;
        while (effects < c.options.size() && c.options[effects][0] == '-') effects += 2;
        args.insert(args.end(), c.options.begin(), c.options.begin() + effects);
        args.push_back("out.wav");
        args.insert(args.end(), c.options.begin() + effects, c.options.end());
        run_result r = run_command(args);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(bytes, decoded_wav("out.wav", baud))
            << c.name << ", " << baud << " baud, silence " << silence;
      }
    }
  }
}

// Block tapes as fsktape writes them (a second of silence before each block or record), through
// sox as capture chains treat them: a slight change of speed through the resampler, other rates,
// 8 and 16 bits, a band limit, and noise of a step or two in the gaps (sox's dither when it
// reduces to 8 bits, or hiss added here). The decoder must read every byte as the plain reading
// of the rules does, and the rules read every tape whole: each block or record, from its sync
// byte on, comes back as it was composed. At 1200 baud the rules may misframe the leader after
// the silence (0xAA 0xAB 0xAD ... for eight 0x55); the record from its 0xAA on is whole.
struct treatment {
  const char* name;
  std::vector<std::string> options;  // sox output options, then effects
  bool dither = false;               // leave sox's dither on
  int hiss = 0;                      // steps of seeded noise added to every sample
};

// Whether needle lies within haystack.
bool holds(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

TEST(Decode, TreatedBlockTapesReadAsThePlainReadingOfTheRules) {
  REQUIRE_PEER("sox");
  const treatment treatments[] = {
      {"0.1% slow, 8-bit", {"-b", "8", "-e", "unsigned-integer", "gain", "-6", "speed", "0.999",
                            "rate", "44100"}},
      {"1% slow, 8-bit", {"-b", "8", "-e", "unsigned-integer", "gain", "-6", "speed", "0.99",
                          "rate", "44100"}},
      {"1% fast, 8-bit", {"-b", "8", "-e", "unsigned-integer", "gain", "-6", "speed", "1.01",
                          "rate", "44100"}},
      {"2% fast, 16-bit", {"-b", "16", "gain", "-6", "speed", "1.02", "rate", "44100"}},
      {"2% slow, 16-bit", {"-b", "16", "gain", "-6", "speed", "0.98", "rate", "44100"}},
      {"22050 Hz", {"-r", "22050", "gain", "-6"}},
      {"22050 Hz, minimum phase", {"gain", "-6", "rate", "-M", "22050"}},
      {"32000 Hz, 1% fast", {"-r", "32000", "gain", "-3", "speed", "1.01"}},
      {"48000 Hz 16-bit stereo", {"-r", "48000", "-b", "16", "-c", "2", "gain", "-6"}},
      {"96000 Hz 16-bit", {"-r", "96000", "-b", "16", "gain", "-6"}},
      {"4 kHz low-pass", {"gain", "-6", "lowpass", "4000"}},
      {"300 Hz high-pass", {"gain", "-6", "highpass", "300"}},
      {"dithered to 8 bits", {"-b", "8", "-e", "unsigned-integer", "gain", "-6"}, true},
      {"dithered at 22050 Hz", {"-r", "22050", "-b", "8", "-e", "unsigned-integer", "gain", "-12"},
       true},
      {"hiss of two steps", {"gain", "-6"}, false, 2},
  };
  scoped_temp_dir dir;
  const std::vector<uint8_t> first = counting(600, 0x21);
  const std::vector<uint8_t> second = counting(40, 0x90);
  for (int32_t baud : {300, 1200}) {
    // Two programs on one tape: three blocks and one at 300 baud, two records at 1200.
    std::vector<std::vector<uint8_t>> units;
    std::remove("tape.wav");
    for (const auto& [name, address, program] :
         {std::tuple{name_of("FIRST .B"), 0x0600, first},
          std::tuple{name_of("SECOND.B"), 0x2000, second}}) {
      std::vector<uint8_t> image;
      ASSERT_LT(0, compose_binary(image, baud, name, address, program));
      ASSERT_LT(0, image_to_wav("tape.wav", baud, name, address, program));
      // Each block from its sync byte on (past its leader of 65 0xFF bytes; its data length,
      // 0 for 256, at 77), or the record from its 0xAA on (past its 0x55 leader).
      if (baud == 300) {
        for (size_t at = 0; at + 78 <= image.size();) {
          size_t length = image[at + 77] == 0 ? 256 : image[at + 77];
          size_t end = std::min(image.size(), at + 82 + length);
          units.emplace_back(image.begin() + static_cast<ptrdiff_t>(at + 65),
                             image.begin() + static_cast<ptrdiff_t>(end));
          at = end;
        }
      } else {
        auto sync = std::find(image.begin(), image.end(), uint8_t{0xAA});
        units.emplace_back(sync, image.end());
      }
    }
    for (const treatment& t : treatments) {
      SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(baud) + " baud");
      std::vector<std::string> args = {"sox"};
      if (!t.dither) args.push_back("-D");
      args.push_back("tape.wav");
      size_t effects = 0;
      while (effects < t.options.size() && t.options[effects][0] == '-') effects += 2;
      args.insert(args.end(), t.options.begin(), t.options.begin() + effects);
      args.push_back("treated.wav");
      args.insert(args.end(), t.options.begin() + effects, t.options.end());
      run_result r = run_command(args);
      ASSERT_EQ(0, r.status) << r.err;
      int32_t rate = 0;
      std::vector<uint8_t> samples = wav_load("treated.wav", rate);
      ASSERT_FALSE(samples.empty());
      std::mt19937 random(baud);
      if (t.hiss > 0)
        for (uint8_t& v : samples)
          v = static_cast<uint8_t>(std::clamp<int>(
              v + static_cast<int>(random() % (2 * t.hiss + 1)) - t.hiss, 0, 255));
      const std::vector<uint8_t> expected =
          demodulator_test::plain_decode(samples, rate, baud, 3, 1400, -1);
      std::vector<uint8_t> got;
      decode_samples(got, samples, rate, baud, 3, 1400, -1, nullptr);
      size_t same = static_cast<size_t>(
          std::mismatch(expected.begin(), expected.end(), got.begin(), got.end()).first -
          expected.begin());
      ASSERT_TRUE(expected == got) << "the rules give " << expected.size() << " bytes, the decoder "
                                   << got.size() << "; they part at byte " << same;
      for (size_t k = 0; k < units.size(); ++k)
        EXPECT_TRUE(holds(expected, units[k])) << "block or record " << k;
    }
  }
}

// A peer modem's audio: sine-wave FSK at 1200 and 2400 Hz, 1 start and 2 stop bits, made 8-bit
// by sox with some headroom so that it does not clip.
TEST(Decode, PeerModemRecordingAt300BaudDecodesExactly) {
  REQUIRE_PEER("minimodem");
  REQUIRE_PEER("sox");
  scoped_temp_dir dir;
  std::vector<uint8_t> bytes = sample_bytes();
  const std::string text = "HELLO, TAPE 0123456789";
  bytes.insert(bytes.end(), text.begin(), text.end());
  write_file("data.bin", bytes);
  run_result tx = run_command(
      {"sh", "-c",
       "minimodem --tx -f mm.wav -R 44100 300 -M 2400 -S 1200 --startbits 1 --stopbits 2 -8 "
       "< data.bin && sox -D mm.wav -b 8 rec.wav vol 0.9"});
  ASSERT_EQ(0, tx.status) << tx.err;
  EXPECT_EQ(bytes, decoded_wav("rec.wav", 300));
}

// ---- the whole WAV conversion of the built program ----

std::vector<uint8_t> counting_bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i * 7);
  return out;
}

std::vector<uint8_t> srec_image(const std::string& path, int32_t& lowest) {
  std::vector<uint8_t> image(65536);
  int32_t n = srec_load(path, image, lowest, true);
  image.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return image;
}

// A binary program of several blocks at 300 baud (one second of silence before each), or one
// record at 1200 baud (one second before it): the recording gives back the tape image byte for
// byte and the program in the file named after its tape name.
TEST(DecodeCli, RecordingsOfTapeImagesGiveTheImageAndTheirFiles) {
  const std::vector<uint8_t> program = counting_bytes(700, 0x11);
  for (int32_t baud : {300, 1200}) {
    SCOPED_TRACE(baud);
    scoped_temp_dir dir;
    const tape_name name = name_of("GAME  .B");
    std::vector<uint8_t> image;
    ASSERT_LT(0, compose_binary(image, baud, name, 0x1200, program));
    ASSERT_LT(0, image_to_wav("rec.wav", baud, name, 0x1200, program));
    run_result r = run_cli({baud == 300 ? "-300" : "-1200", "rec.wav"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(image, read_file("rec.wav.bin"));
    int32_t lowest = -1;
    EXPECT_EQ(program, srec_image("GAME.B", lowest));
    EXPECT_EQ(0x1200, lowest);
  }
}

// A fixed baseline (-m 0, a negative -m, or a window shorter than a sample) on clean recordings
// of two small programs: the silence after each burst lies below the level on every burst, and
// must not tip the edge choice; every file comes back whole, with no error line.
TEST(DecodeCli, AFixedBaselineReadsCleanRecordingsWhole) {
  const std::vector<uint8_t> a = {0x41, 0x42, 0x43};
  const std::vector<uint8_t> b = {0x44, 0x45, 0x46};
  for (int32_t baud : {300, 1200}) {
    for (const char* mid : {"0", "-5", "50000"}) {
      SCOPED_TRACE(std::to_string(baud) + " baud, -m " + mid);
      scoped_temp_dir dir;
      std::vector<uint8_t> image;
      ASSERT_LT(0, compose_binary(image, baud, name_of("A     .B"), 0x0600, a));
      ASSERT_LT(0, compose_binary(image, baud, name_of("B     .B"), 0x0700, b));
      ASSERT_LT(0, image_to_wav("rec.wav", baud, name_of("A     .B"), 0x0600, a));
      ASSERT_LT(0, image_to_wav("rec.wav", baud, name_of("B     .B"), 0x0700, b));
      run_result r = run_cli({baud == 300 ? "-300" : "-1200", "-m", mid, "rec.wav"});
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(std::string::npos, r.err.find("ERROR")) << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("SHORT")) << r.err;
      EXPECT_EQ(image, read_file("rec.wav.bin"));
      int32_t lowest = -1;
      EXPECT_EQ(a, srec_image("A.B", lowest));
      EXPECT_EQ(b, srec_image("B.B", lowest));
    }
  }
}

// A tape image of the single byte 0x00 made into audio by fsktape itself ends with its stop
// bits, with no silence after them: its burst runs into the end of the data and still reads.
TEST(DecodeCli, AOneByteTapeImageComesBackFromItsOwnAudio) {
  for (const char* baud : {"-300", "-1200"}) {
    SCOPED_TRACE(baud);
    scoped_temp_dir dir;
    write_file("zero.bin", {0x00});
    ASSERT_EQ(0, run_cli({baud, "zero.bin"}).status);
    run_result r = run_cli({baud, "zero.bin.wav"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::vector<uint8_t>{0x00}, read_file("zero.bin.wav.bin"));
  }
}

TEST(DecodeCli, RecordingOfATextTapeGivesTheText) {
  scoped_temp_dir dir;
  // Long enough for several text blocks; extracted with CR LF line ends.
  std::string text;
  for (int line = 0; line < 40; ++line) text += "10 PRINT \"LINE " + std::to_string(line) + "\"\n";
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  const tape_name name = name_of("NOTES .S");
  std::vector<uint8_t> image;
  ASSERT_LT(0, compose_text(image, 300, name, bytes));
  ASSERT_LT(0, text_to_wav("rec.wav", 300, name, bytes));
  run_result r = run_cli({"rec.wav"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(image, read_file("rec.wav.bin"));
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(crlf, read_text("NOTES.S"));
}

// A tiny recording drawn with a constant baseline (-m 0) and no smoothing (-s 0): three cycles
// of 1200 Hz, 18 samples low and 18 high, and 18 low samples after them. The first burst starts
// at 0 with a rising edge: its first wave is counted from position 0, the others are whole, and
// the picture runs to the next-to-last position. The last two half-waves, which hold no whole
// wave, start a second burst of their own.
TEST(DecodeCli, DisplayDrawsEveryBurst) {
  scoped_temp_dir dir;
  std::vector<uint8_t> samples;
  for (int cycle = 0; cycle < 3; ++cycle) {
    samples.insert(samples.end(), 18, 0);
    samples.insert(samples.end(), 18, 255);
  }
  samples.insert(samples.end(), 18, 0);
  ASSERT_LE(0, wav_create("rec.wav", samples));
  const std::string low = "*              |\n";
  const std::string high = "              |              *\n";
  auto lines = [](const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  const std::string tilde = "~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~\n";
  const std::string expected =
      lines(low, 18) + "-------------------------------- 17(2594 Hz) 1\n" + lines(high, 18) +
      lines(low, 18) + "-------------------------------- 53(1225 Hz) 0\n" + lines(high, 18) +
      lines(low, 18) + "-------------------------------- 89(1225 Hz) 0\n" + lines(high, 18) +
      lines(low, 16) + tilde + lines(high, 18) + lines(low, 16) + tilde;
  run_result r = run_cli({"-s", "0", "-m", "0", "-display", "rec.wav"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(expected, r.out);
  EXPECT_EQ(std::vector<uint8_t>{}, read_file("rec.wav.bin"));  // three waves hold no byte
}

// Recordings that load but have no rate the calibration can use: a message naming the file and
// the reason, then the driver's own "Cannot read %s" (no line end).
TEST(DecodeCli, RecordingsWithoutAUsableRateAreReported) {
  const std::vector<uint8_t> tone = modulated(300, {0x00, 0x55});
  struct rate_case {
    std::vector<uint8_t> file;
    std::string err;
  };
  // The RIFF size is left at 0 in each.
  const rate_case cases[] = {
      {riff({chunk("data", tone)}, 0),
       "Cannot decode rec.wav: no sample rate\nCannot read rec.wav"},
      {riff({fmt_chunk(1, 1799, 8), chunk("data", tone)}, 0),
       "Cannot decode rec.wav: sample rate 1799 Hz is too low\nCannot read rec.wav"},
      {riff({fmt_chunk(1, 0, 8), chunk("data", tone)}, 0),
       "Cannot decode rec.wav: no sample rate\nCannot read rec.wav"},
      {riff({fmt_chunk(1, 0x80000000u, 8), chunk("data", tone)}, 0),
       "Cannot decode rec.wav: sample rate 2147483648 Hz is too high\nCannot read rec.wav"},
  };
  for (const rate_case& c : cases) {
    scoped_temp_dir dir;
    write_file("rec.wav", c.file);
    run_result r = run_cli({"rec.wav"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
  }
  // The lowest rate that calibrates is read, if only to find nothing in this tone.
  scoped_temp_dir dir;
  write_file("rec.wav", riff({fmt_chunk(1, 1800, 8), chunk("data", tone)}, 0));
  run_result r = run_cli({"rec.wav"});
  EXPECT_EQ(0, r.status) << r.err;
}

TEST(DecodeCli, UnloadableRecordingIsReportedTwice) {
  scoped_temp_dir dir;
  // RIFF/WAVE, so a WAV conversion, but without a data chunk.
  write_file("rec.wav", riff({fmt_chunk(1, 44100, 8)}, 0));
  run_result r = run_cli({"rec.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot open rec.wav\nCannot read rec.wav", r.err);
}

// Option values that would make a pass read outside the samples are taken in range: a negative
// smoothing as none, a negative mid as the constant baseline; both still read the tone.
TEST(DecodeCli, OutOfRangeOptionValuesStillDecode) {
  scoped_temp_dir dir;
  const std::vector<uint8_t> bytes = sample_bytes();
  ASSERT_LE(0, wav_create("rec.wav", modulated(300, bytes)));
  const std::vector<std::vector<std::string>> option_sets = {
      {"-s", "-5"}, {"-s", "-100000"}, {"-m", "-1400"}, {"-t", "-3"}, {"-t", "0"},
  };
  for (const std::vector<std::string>& options : option_sets) {
    std::vector<std::string> args = options;
    args.push_back("rec.wav");
    run_result r = run_cli(args);
    EXPECT_EQ(0, r.status) << options[0] << " " << options[1] << ": " << r.err;
    EXPECT_EQ(bytes, read_file("rec.wav.bin")) << options[0] << " " << options[1];
  }
}

}  // namespace
