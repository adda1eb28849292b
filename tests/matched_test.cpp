// "-matched" end to end: tapes composed and modulated by the program's own code, made worn (white
// noise added here with a fixed seed, speed, rate, width, polarity, level, hum and channel
// layouts through sox), read back by the built fsktape with -matched. Every byte of a 2 KiB
// random payload must come back: the tape image exactly, and the same files and listing as the
// clean recording gives without the option.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cassette.hpp"
#include "modulator/modulator.hpp"
#include "tapeformat/compose.hpp"
#include "test_support.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using bytes = std::vector<uint8_t>;
using namespace test_support;

const tape_name rand_name = {'R', 'A', 'N', 'D', ' ', ' ', '.', 'B'};

bytes payload() { return random_bytes(2048, 2024); }

// The tape image of the payload as a binary program at 0x1000.
bytes tape_image(int32_t baud) {
  bytes image;
  EXPECT_GT(compose_binary(image, baud == 600 ? 300 : baud, rand_name, 0x1000, payload()), 0);
  return image;
}

// The clean recording: as the program writes it at 300 and 1200 baud; at 600 baud, for which
// nothing composes, the 300-baud blocks each after its second of silence, modulated at 600.
void write_clean(const std::string& path, int32_t baud) {
  if (baud != 600) {
    ASSERT_GE(image_to_wav(path, baud, rand_name, 0x1000, payload()), 0);
    return;
  }
  const bytes image = tape_image(300);
  bytes samples;
  size_t p = 0;
  while (p < image.size()) {
    const size_t n = image[p + 66] == 0 ? 82 : 82 + (image[p + 77] == 0 ? 256 : image[p + 77]);
    modulate_silence(samples, 1);
    modulate_bytes(samples, 600, std::span<const uint8_t>(image).subspan(p, n));
    p += n;
  }
  ASSERT_GE(wav_append(path, samples), 0);
}

// The clean 0/255 recording at a quarter of full swing (amplitude 32 around 128), with white
// noise for the SNR (tone power over noise power, whole band) measured on the finished 8-bit
// file, and hum and DC offset when asked.
struct worn {
  double snr_db = 99.0;
  double hum = 0.0;     // 50 Hz amplitude, 8-bit steps
  double offset = 0.0;  // DC, 8-bit steps
};

double wear(const std::string& from, const std::string& to, const worn& w) {
  const bytes clean = read_file(from);
  EXPECT_GT(clean.size(), 44u);
  const double amplitude = 24.0;
  bytes samples(clean.size() > 44 ? clean.size() - 44 : 0);
  // Clipping takes a little off the loudest noise; the noise is scaled until the finished file
  // holds the SNR asked for.
  double sigma = amplitude / std::pow(10.0, w.snr_db / 20.0), measured = 0.0;
  for (int round = 0; round < 4; ++round) {
    gauss noise(99);
    double added = 0.0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const double tone = (clean[44 + i] - 127.5) / 127.5 * amplitude;
      const double v = 128.0 + tone + w.offset +
                       w.hum * std::sin(2.0 * std::numbers::pi * 50.0 * i / 44100.0) +
                       sigma * noise.next();
      samples[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      const double rest = samples[i] - 128.0 - tone - w.offset;
      added += rest * rest;
    }
    measured = 10.0 * std::log10(amplitude * amplitude / (added / samples.size()));
    if (w.snr_db > 60.0 || std::fabs(measured - w.snr_db) < 0.02) break;
    sigma *= std::pow(10.0, (measured - w.snr_db) / 20.0);
  }
  EXPECT_GE(wav_create(to, samples), 0);
  return measured;
}

void sox(const std::vector<std::string>& args) {
  std::vector<std::string> all{"sox", "-D"};
  all.insert(all.end(), args.begin(), args.end());
  const run_result r = run_command(all);
  ASSERT_EQ(0, r.status) << r.err;
}

// What the clean recording gives without the option: the reference for files and listing.
struct reference {
  std::string listing;
  bytes file;
};

reference read_clean(int32_t baud) {
  scoped_temp_dir dir;
  write_clean("clean.wav", baud);
  const run_result r = run_cli({"-" + std::to_string(baud), "clean.wav"});
  EXPECT_EQ(0, r.status) << r.err;
  return {r.err, read_file("RAND.B")};
}

// Reads path with -matched and checks every byte.
void expect_every_byte(const std::string& path, int32_t baud, const reference& clean,
                       const std::string& why) {
  const run_result r = run_cli({"-matched", "-" + std::to_string(baud), path});
  EXPECT_EQ(baud == 600 ? 1 : 0, r.status) << why;
  EXPECT_EQ(tape_image(baud), read_file(path + ".bin")) << why;
  if (baud == 600) return;  // nothing is extracted at 600 baud
  EXPECT_EQ(clean.listing, r.err) << why;
  EXPECT_EQ(clean.file, read_file("RAND.B")) << why;
}

// White noise at a few SNR points per rate, down to 1 dB past the limits where a
// sine-correlating modem keeps every byte of these files (-4 dB at 300 baud, +2 dB at 1200).
struct noise_row {
  int32_t baud;
  double snr_db;
};
const noise_row noise_rows[] = {
    {300, 6.0}, {300, -4.0}, {300, -5.0}, {600, 3.0}, {600, -1.0}, {1200, 6.0}, {1200, 2.0},
    {1200, 1.0},
};

TEST(MatchedCli, EveryByteBackThroughWhiteNoise) {
  for (int32_t baud : {300, 600, 1200}) {
    const reference clean = baud == 600 ? reference{} : read_clean(baud);
    for (const noise_row& row : noise_rows) {
      if (row.baud != baud) continue;
      scoped_temp_dir dir;
      write_clean("clean.wav", baud);
      const double measured = wear("clean.wav", "noisy.wav", {.snr_db = row.snr_db});
      ASSERT_NEAR(row.snr_db, measured, 0.1) << "the file must hold the row's SNR";
      expect_every_byte("noisy.wav", baud, clean,
                        std::to_string(baud) + " baud at " + std::to_string(row.snr_db) + " dB");
    }
  }
}

// What tapes and their transfers do, each through sox from a lightly noisy file (20 dB).
struct sox_row {
  int32_t baud;
  std::vector<std::string> output_options;  // before the output name
  std::vector<std::string> effects;         // after it
};
const sox_row sox_rows[] = {
    {300, {}, {"speed", "1.05"}},
    {300, {}, {"speed", "0.95"}},
    {1200, {}, {"speed", "1.05"}},
    {1200, {}, {"speed", "0.95"}},
    {300, {}, {"rate", "22050"}},
    {1200, {}, {"rate", "22050"}},
    {1200, {}, {"rate", "48000"}},
    {300, {}, {"rate", "96000"}},
    {1200, {"-b", "16"}, {}},
    {300, {}, {"vol", "-1"}},
    {1200, {}, {"vol", "-1"}},
    {300, {}, {"vol", "0.09"}},  // 3% of full scale: the file holds a quarter of it
    {1200, {}, {"vol", "0.09"}},
    {300, {}, {"remix", "1", "0"}},   // stereo, right channel silent
    {1200, {}, {"remix", "0", "1"}},  // stereo, left channel silent
};

TEST(MatchedCli, EveryByteBackFromWhatTapesDo) {
  REQUIRE_PEER("sox");
  for (int32_t baud : {300, 1200}) {
    const reference clean = read_clean(baud);
    for (const sox_row& row : sox_rows) {
      if (row.baud != baud) continue;
      scoped_temp_dir dir;
      write_clean("clean.wav", baud);
      wear("clean.wav", "noisy.wav", {.snr_db = 20.0});
      std::vector<std::string> args{"noisy.wav"};
      args.insert(args.end(), row.output_options.begin(), row.output_options.end());
      args.push_back("worn.wav");
      args.insert(args.end(), row.effects.begin(), row.effects.end());
      sox(args);
      std::string why = std::to_string(baud) + " baud:";
      for (const std::string& a : row.output_options) why += " " + a;
      for (const std::string& a : row.effects) why += " " + a;
      expect_every_byte("worn.wav", baud, clean, why);
    }
  }
}

TEST(MatchedCli, EveryByteBackWithHumDcAndANoiseChannel) {
  REQUIRE_PEER("sox");
  for (int32_t baud : {300, 1200}) {
    const reference clean = read_clean(baud);
    scoped_temp_dir dir;
    write_clean("clean.wav", baud);
    wear("clean.wav", "hum.wav", {.snr_db = 20.0, .hum = 40.0, .offset = 30.0});
    expect_every_byte("hum.wav", baud, clean, "hum and DC at " + std::to_string(baud));
    // Left: the tape at 20 dB; right: noise alone, louder than the tone.
    wear("clean.wav", "left.wav", {.snr_db = 20.0});
    const bytes left = read_file("left.wav");
    bytes right(left.begin() + 44, left.end());
    gauss noise(5);
    for (uint8_t& s : right)
      s = static_cast<uint8_t>(std::lround(std::clamp(128.0 + 50.0 * noise.next(), 0.0, 255.0)));
    ASSERT_GE(wav_create("right.wav", right), 0);
    sox({"-M", "left.wav", "right.wav", "stereo.wav"});
    expect_every_byte("stereo.wav", baud, clean, "noise channel at " + std::to_string(baud));
  }
}

TEST(MatchedCli, ReadsSineRecordingsOfAGeneralModem) {
  REQUIRE_PEER("minimodem");
  // The tape image of the payload sent as one stream of bytes by another modem: sine tones of
  // continuous phase, 48000 Hz, 16 bits, its own lead-in and trailer tones.
  for (int32_t baud : {300, 1200}) {
    scoped_temp_dir dir;
    const bytes image = tape_image(baud);
    write_file("image.bin", image);
    const std::string command = "minimodem --tx -f modem.wav " + std::to_string(baud) +
                                " -M 2400 -S 1200 --startbits 1 --stopbits 2 -8 < image.bin";
    ASSERT_EQ(0, run_command({"sh", "-c", command}).status);
    const run_result r = run_cli({"-matched", "-" + std::to_string(baud), "modem.wav"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(image, read_file("modem.wav.bin")) << baud;
  }
}

// The blocks (300 baud) or records (1200 baud) of a composed tape image, each from its sync byte
// on: what a reading must hold whole for the block to count.
std::vector<bytes> units_of(const bytes& image, int32_t baud) {
  std::vector<bytes> units;
  for (size_t p = 0; p < image.size();) {
    size_t from = p + (baud == 300 ? 65 : 255), end;
    if (baud == 300) {
      end = p + 82 + (image[p + 66] == 0 ? 0 : image[p + 77] == 0 ? 256 : image[p + 77]);
    } else {
      auto word = [&](size_t at) { return image[p + at] << 8 | image[p + at + 1]; };
      end = p + 273 + static_cast<size_t>(word(258) - word(256) + 1);
    }
    units.push_back(bytes(image.begin() + static_cast<std::ptrdiff_t>(from),
                          image.begin() + static_cast<std::ptrdiff_t>(end)));
    p = end;
  }
  return units;
}

size_t units_held(const std::vector<bytes>& units, const bytes& reading) {
  size_t n = 0;
  for (const bytes& u : units) n += cassette::holds(reading, u) ? 1 : 0;
  return n;
}

// The two 16-bit channels of a stereo WAV averaged, as a mono WAV.
bytes mono_mix(const bytes& both) {
  bytes mono;
  for (size_t k = 44; k + 3 < both.size(); k += 4) {
    const int left = static_cast<int16_t>(both[k] | both[k + 1] << 8);
    const int right = static_cast<int16_t>(both[k + 2] | both[k + 3] << 8);
    const uint16_t mix = static_cast<uint16_t>(static_cast<int16_t>((left + right) / 2));
    mono.insert(mono.end(), {static_cast<uint8_t>(mix & 0xFF), static_cast<uint8_t>(mix >> 8)});
  }
  return pcm_wav(mono, 44100, 1, 16);
}

// A block tape through two channels of a head out of true, mixed to mono (see the matched
// decoder's cassette tests): -matched must keep as many blocks as minimodem.
TEST(MatchedCli, ABlockTapeMixedFromAMisalignedHead) {
  REQUIRE_PEER("minimodem");
  struct row {
    int32_t baud;
    double late_ms;
  };
  const row rows[] = {{300, 0.34},  {300, 0.38},  {300, 0.40},  {300, 0.44},  {1200, 0.20},
                      {1200, 0.25}, {1200, 0.34}, {1200, 0.36}, {1200, 0.38}};
  for (const row& r : rows) {
    scoped_temp_dir dir;
    // 300 baud: a program of seven blocks and the block without data; 1200 baud: eight records.
    bytes image, samples;
    for (uint32_t k = 0; k < (r.baud == 300 ? 1u : 8u); ++k) {
      const bytes program = random_bytes(r.baud == 300 ? 7 * 256 : 256, 20 + k);
      ASSERT_GT(compose_binary(image, r.baud, rand_name, 0x1000, program), 0);
      append(samples, program_samples("clean.wav", r.baud, rand_name, program));
    }
    cassette::wear w;
    w.stereo = true;
    w.right_delay_ms = r.late_ms;
    w.deck_low_hz = 100.0;
    w.deck_high_hz = 6000.0;
    w.snr_db = 30.0;
    w.seed = 2;
    const bytes both = cassette::wear_out(samples, w);
    write_file("mix.wav", mono_mix(both));
    const std::string baud = std::to_string(r.baud);
    run_cli({"-matched", "-" + baud, "mix.wav"});
    const run_result peer =
        run_command({"sh", "-c", "minimodem --rx -q -f mix.wav " + baud +
                                     " -M 2400 -S 1200 --startbits 1 --stopbits 2 -8 > heard.bin"});
    ASSERT_EQ(0, peer.status) << peer.err;
    const std::vector<bytes> units = units_of(image, r.baud);
    const size_t ours = units_held(units, read_file("mix.wav.bin"));
    const size_t theirs = units_held(units, read_file("heard.bin"));
    EXPECT_GE(ours, theirs) << baud << " baud, " << r.late_ms << " ms apart: " << ours << " of "
                            << units.size() << ", minimodem " << theirs;
  }
}

// Blocks whose tones the mix made unequal are read again the other ways even where the
// first reading looks sure: the crossovers of the two copies read as the other tone and turn
// bits over that the framer does not doubt. 0.40 ms apart at 300 baud the 1200 Hz tone is
// cancelled so far that it seldom wins a window, and must still be raised; 0.36 ms apart at
// 1200 baud only a reading whose weak tone is raised a quarter as far reads them all, and 0.25
// ms apart, where the weak tone lies some 2 dB down and is not raised, one whose tones are
// made even; at 0.38 and 0.40 ms (300 baud) and 0.20 ms (1200 baud) the bit period must be
// timed from each kind of transition alone, which the mix moves apart, and at 0.20 ms, where the
// tones lie 8 to 12 dB apart, a reading raised part of the way to even reads them all. A few
// blocks at the delays that lost them.
TEST(MatchedCli, BlocksOfAnUnequalMixAreReadAgain) {
  struct row {
    int32_t baud;
    double late_ms;
    uint32_t seed;
    uint32_t blocks;  // 300 baud: data blocks of one program; 1200 baud: records
  };
  const row rows[] = {{300, 0.44, 5, 2},  {300, 0.40, 4, 2},  {1200, 0.36, 2, 2},
                      {1200, 0.38, 2, 2}, {1200, 0.25, 2, 4}, {300, 0.38, 3, 2},
                      {1200, 0.20, 5, 2}, {1200, 0.20, 3, 2}, {300, 0.40, 5, 2},
                      {1200, 0.20, 4, 2}};
  for (const row& r : rows) {
    scoped_temp_dir dir;
    bytes image, samples;
    for (uint32_t k = 0; k < (r.baud == 300 ? 1u : r.blocks); ++k) {
      const bytes program = r.baud == 300 ? random_bytes(r.blocks * 256, r.seed)
                                          : random_bytes(256, r.seed * 10 + k);
      ASSERT_GT(compose_binary(image, r.baud, rand_name, 0x1000, program), 0);
      append(samples, program_samples("clean.wav", r.baud, rand_name, program));
    }
    cassette::wear w;
    w.stereo = true;
    w.right_delay_ms = r.late_ms;
    w.deck_low_hz = 100.0;
    w.deck_high_hz = 6000.0;
    w.snr_db = 30.0;
    w.seed = r.seed;
    const bytes both = cassette::wear_out(samples, w);
    write_file("mix.wav", mono_mix(both));
    run_cli({"-matched", "-" + std::to_string(r.baud), "mix.wav"});
    const std::vector<bytes> units = units_of(image, r.baud);
    EXPECT_EQ(units.size(), units_held(units, read_file("mix.wav.bin")))
        << r.baud << " baud, " << r.late_ms << " ms apart, seed " << r.seed;
  }
}

// Wow of 3 % at 4 Hz on a noisy block tape: a timing loop fast enough to follow it can drift,
// through the sparse transitions of a leader of 0xFF bytes, onto 11/10 of the bit period (each
// byte then reads as one of one stop bit) and read the first bytes after the leader (its sync,
// type and number) a bit short. Such a burst is read again at the period of its data.
TEST(MatchedCli, BlocksAfterALeaderTheWowLedAstray) {
  scoped_temp_dir dir;
  bytes image;
  const bytes program = random_bytes(3 * 256, 1);
  ASSERT_GT(compose_binary(image, 300, rand_name, 0x1000, program), 0);
  cassette::wear w;
  w.deck_low_hz = 100.0;
  w.deck_high_hz = 6000.0;
  w.snr_db = 10.0;
  w.wow_depth = 0.03;
  w.wow_hz = 4.0;
  w.seed = 1;
  write_file("wow.wav",
             cassette::wear_out(program_samples("clean.wav", 300, rand_name, program), w));
  run_cli({"-matched", "-300", "wow.wav"});
  const std::vector<bytes> units = units_of(image, 300);
  EXPECT_EQ(units.size(), units_held(units, read_file("wow.wav.bin")));
}

TEST(MatchedCli, ARecordingWithoutDataEndsTheRun) {
  scoped_temp_dir dir;
  write_file("broken.wav", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
  const run_result r = run_cli({"-matched", "broken.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot open broken.wav\nCannot read broken.wav", r.err);
}

}  // namespace
