// What the capture report says of a recording's figures: the line of figures, and a line of
// advice for each figure past its limit, at either side of each limit.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/input_file.hpp"
#include "recovery/recovery.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

// Checks the text built from a capture's figures, then the measuring of those figures on a long
// recording. The first two tests start from one set of good figures, change some of them and
// compare what capture_report returns: a line of figures first, then a line of advice if one is
// due. Because the starting set draws no advice, a line that appears comes from the change. The
// last test builds a WAV in memory, writes it out and runs measure_capture on it, with no report
// involved.
capture_figures good() {
  capture_figures f;
  f.measured = true;
  f.peak = 0.5;
  f.has_gaps = true;
  f.noise_db = -40.0;
  f.tone_db = -10.0;
  f.has_speed = true;
  return f;
}

struct advice_row {
  const char* why;
  // A plain function pointer, so the lambdas in the table can capture nothing and work on the
  // figures passed in alone.
  void (*spoil)(capture_figures&);
  const char* advice;  // the only line of advice; nullptr: none
};

// The decibels are 20 times the base-10 logarithm of the ratio: a peak of 0.05 gives -26 dB, and
// 20 dB more brings it to the -6 dB of the good capture's 0.5. Likewise 2/128 gives -36 dB and
// asks for 30 dB.
const advice_row advice_rows[] = {
    {"a good capture", [](capture_figures&) {}, nullptr},
    {"clipped just under the limit", [](capture_figures& f) { f.clipped = 0.001; }, nullptr},
    {"clipped", [](capture_figures& f) { f.clipped = 0.02; },
     "clipped 2.0 % of the time: record 6 dB lower"},
    {"quiet", [](capture_figures& f) { f.peak = 0.05; },
     "peak only -26 dB of full scale: record about 20 dB louder"},
    {"a step from the centre at most: no signal to record louder",
     [](capture_figures& f) { f.peak = 1.0 / 128.0; }, nullptr},
    {"two steps", [](capture_figures& f) { f.peak = 2.0 / 128.0; },
     "peak only -36 dB of full scale: record about 30 dB louder"},
    {"quiet and clipped: the clipping counts", [](capture_figures& f) {
       f.peak = 0.05;
       f.clipped = 0.5;
     }, "clipped 50.0 % of the time: record 6 dB lower"},
    {"an offset", [](capture_figures& f) { f.offset = 0.12; },
     "offset +12 % of full scale: it costs headroom; record through a line input"},
    {"hiss", [](capture_figures& f) { f.noise_db = -22.0; },
     "noise only 12 dB below the tone: clean the heads, check the azimuth and keep the leads "
     "away from mains hum"},
    {"no gaps to measure the hiss in", [](capture_figures& f) {
       f.has_gaps = false;
       // Level with the tone, so far worse than the hiss row; only the cleared has_gaps keeps the
       // advice away.
       f.noise_db = -10.0;
     }, nullptr},
    {"fast", [](capture_figures& f) { f.speed = 1.05; },
     "plays 5.0 % fast: check the deck's speed"},
    {"slow, within the limit", [](capture_figures& f) { f.speed = 0.975; }, nullptr},
    {"wow", [](capture_figures& f) { f.wow = 0.029; },
     "wow of 2.9 %: clean the capstan and the pinch roller, or use another deck"},
    {"stereo, alike", [](capture_figures& f) {
       f.stereo = true;
       f.channels_alike = 0.97;
     }, nullptr},
    {"stereo, out of step", [](capture_figures& f) {
       f.stereo = true;
       f.channels_alike = 0.07;
     }, "left and right alike only 0.07: adjust the head's azimuth, or record one channel alone"},
    {"stereo, one inverted", [](capture_figures& f) {
       f.stereo = true;
       f.channels_alike = -0.95;
     }, "left and right opposed (-0.95): one channel is inverted and their mix cancels; record "
        "one channel alone"},
    {"stereo, the left dead", [](capture_figures& f) {
       f.stereo = true;
       f.channels_alike = 0.01;
       // A ratio of amplitudes: 16 is 24 dB. The likeness of 0.01 is below that of the out-of-step
       // row, yet the dead channel must be the one line given.
       f.right_to_left = 16.0;
     }, "the left channel is nearly silent (24 dB below the other): record the right one alone"},
};

TEST(CaptureReport, AdviceForEachFigurePastItsLimit) {
  for (const advice_row& row : advice_rows) {
    SCOPED_TRACE(row.why);
    capture_figures f = good();
    row.spoil(f);
    const std::vector<std::string> lines = capture_report("a.wav", f);
    // The fatal checks guard the indexing below; a failure here ends the whole test, so later rows
    // do not run.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines[0].find("capture of a.wav: peak ")) << lines[0];
    if (row.advice == nullptr) {
      EXPECT_EQ(1u, lines.size()) << lines.back();
    } else {
      ASSERT_EQ(2u, lines.size());
      EXPECT_EQ(row.advice, lines[1]);
    }
  }
}

TEST(CaptureReport, TheFiguresLine) {
  capture_figures f = good();
  // 0.04 %, which one decimal place shows as 0.0 %.
  f.clipped = 0.0004;
  f.offset = -0.003;
  f.speed = 1.002;
  f.wow = 0.004;
  f.stereo = true;
  f.channels_alike = 0.98;
  EXPECT_EQ(std::vector<std::string>{"capture of a.wav: peak -6 dB, clipped 0.0 %, offset -0.3 %, "
                                     "noise between blocks -40 dB (30 dB below the tone), speed "
                                     "+0.2 % off nominal, wow 0.4 %, left and right alike 0.98"},
            capture_report("a.wav", f));
  // The other figures stay set, so this shows that the written flag replaces the whole line.
  f.written = true;
  EXPECT_EQ(std::vector<std::string>{"capture of a.wav: a square wave at full scale, as written "
                                     "by a program"},
            capture_report("a.wav", f));
  EXPECT_TRUE(capture_report("a.wav", capture_figures{}).empty()) << "not measured";
}

// An 8-bit mono WAV of these samples at 8000 Hz.
std::vector<uint8_t> wav_of(const std::vector<uint8_t>& samples) {
  std::vector<uint8_t> w;
  auto id = [&](const char* four) {
    for (int k = 0; k < 4; ++k) w.push_back(static_cast<uint8_t>(four[k]));
  };
  // Lowest byte first, as WAV stores its numbers.
  auto le = [&](uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) w.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  const auto size = static_cast<uint32_t>(samples.size());
  // 36 is what follows the RIFF size field before the samples: 4 for WAVE, 24 for the fmt chunk
  // and 8 for the data chunk's header.
  id("RIFF"), le(36 + size, 4), id("WAVE");
  id("fmt "), le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(8000, 4), le(1, 2), le(8, 2);
  id("data"), le(size, 4);
  w.reserve(w.size() + samples.size());
  for (uint8_t v : samples) w.push_back(v);
  return w;
}

// A recording long enough (17 minutes at 8000 Hz) to be measured in stretches side by side:
// each frame counts once, those at the ends of the stretches too.
TEST(CaptureFigures, EveryFrameCountsOnceInALongRecording) {
  scoped_temp_dir dir;
  const size_t frames = (size_t{1} << 23) + 5000;
  std::vector<uint8_t> samples(frames, 128);
  const std::vector<size_t> clipped_at = {0, (size_t{1} << 22) - 1, (size_t{1} << 23) - 1,
                                          size_t{1} << 23, frames - 1};
  // Even positions get the lowest value and odd ones the highest, so both ends of the range are
  // met; the rest stays at 128, the centre.
  for (size_t at : clipped_at) samples[at] = at % 2 ? 255 : 0;
  write_file("long.wav", wav_of(samples));
  input_file in = open_input("long.wav");
  std::vector<way_reading> readings(1);
  readings[0].reading.rate = 8000;
  readings[0].reading.frames = static_cast<int64_t>(frames);
  const capture_figures f = measure_capture(in, readings, 300);
  ASSERT_TRUE(f.measured);
  // Exact equality on purpose: one clipped frame missed or counted twice would make it 4 or 6 over
  // the frames instead of 5.
  EXPECT_EQ(static_cast<double>(clipped_at.size()) / static_cast<double>(frames), f.clipped);
  EXPECT_EQ(1.0, f.peak);
}

}  // namespace
