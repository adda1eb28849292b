// What the capture report says of a recording's figures: the line of figures, and a line of
// advice for each figure past its limit, at either side of each limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/recovery.hpp"

namespace {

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
  void (*spoil)(capture_figures&);
  const char* advice;  // the only line of advice; nullptr: none
};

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
       f.right_to_left = 16.0;
     }, "the left channel is nearly silent (24 dB below the other): record the right one alone"},
};

TEST(CaptureReport, AdviceForEachFigurePastItsLimit) {
  for (const advice_row& row : advice_rows) {
    SCOPED_TRACE(row.why);
    capture_figures f = good();
    row.spoil(f);
    const std::vector<std::string> lines = capture_report("a.wav", f);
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
  f.written = true;
  EXPECT_EQ(std::vector<std::string>{"capture of a.wav: a square wave at full scale, as written "
                                     "by a program"},
            capture_report("a.wav", f));
  EXPECT_TRUE(capture_report("a.wav", capture_figures{}).empty()) << "not measured";
}

}  // namespace
