// The picture's stages on small hand-made inputs: the text it writes, the level meter, what a
// reading becomes (boxes, verdicts, places), what a combined or merged tape becomes in each take,
// and the bounds on what a take can cost.
#include "picture/picture.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture/svg_text.hpp"
#include "recovery/recovery.hpp"
#include "recovery/test_readings.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"
#include "test_support.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using bytes = std::vector<uint8_t>;
using test_support::name_of;

struct text_case {
  std::string in;
  std::string out;
};
const text_case text_cases[] = {
    {"HELLO .B.1 0600 256", "HELLO .B.1 0600 256"},
    {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},  // markup in a name cannot close the element
    {"back\\slash", "back\\slash"},
    {"\x01\t\x7f", "\\x01\\x09\\x7F"},              // control bytes are not allowed in XML text
    {"caf\xc3\xa9", "caf\xc3\xa9"},                 // UTF-8 file names stay readable
    {"\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},       // four bytes
    {"\xc3", "\\xC3"},                              // a sequence cut short
    {"\xc3(", "\\xC3("},
    {"\xc0\xaf", "\\xC0\\xAF"},                     // overlong
    {"\xed\xa0\x80", "\\xED\\xA0\\x80"},            // a surrogate
    {"\xef\xbf\xbe", "\\xEF\\xBF\\xBE"},            // U+FFFE, not an XML character
    {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},   // past U+10FFFF
};

TEST(SvgText, EscapesWhatXmlDoesNotAllow) {
  for (const text_case& c : text_cases) EXPECT_EQ(c.out, svg_text(c.in)) << c.in;
}

TEST(SvgText, NumbersAndTimes) {
  EXPECT_EQ("12", svg_number(12.0));
  EXPECT_EQ("12.5", svg_number(12.46));
  EXPECT_EQ("0", svg_number(-0.01));
  EXPECT_EQ("-3.2", svg_number(-3.21));
  EXPECT_EQ("0", svg_number(std::nan("")));
  EXPECT_EQ("0:00.000", picture_time(0, 44100));
  EXPECT_EQ("1:02.500", picture_time(44100 * 62 + 22050, 44100));
  EXPECT_EQ("75:00.000", picture_time(int64_t{44100} * 4500, 44100));
  EXPECT_EQ("0:00.000", picture_time(1000, 0));
}

// --- Level meter ---------------------------------------------------------------------------

constexpr int32_t rate = 44100;

// Seconds of a 1200 Hz square wave of amplitude level (0 .. 1) around 128, 8-bit mono.
bytes tone(double seconds, double level) {
  bytes v(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<uint8_t>(128 + ((i * 2400 / rate) % 2 ? -1 : 1) * std::lround(level * 127));
  return v;
}

std::vector<level_column> levels_of(const bytes& data, int32_t bits, int32_t channels,
                                    size_t piece = 0) {
  const int64_t frames = static_cast<int64_t>(data.size()) / ((bits == 16 ? 2 : 1) * channels);
  level_meter m = make_level_meter(rate, bits, channels, frames);
  if (piece == 0) piece = data.size();
  for (size_t at = 0; at < data.size(); at += piece)
    level_feed(m, std::span<const uint8_t>(data).subspan(at, std::min(piece, data.size() - at)));
  return level_finish(m);
}

TEST(LevelMeter, ASteadyToneADropoutAndSilence) {
  bytes data = tone(10.0, 0.5);
  // 10 ms of dropout at 5 s, in column 333 of 15 ms: one 5 ms window at least lies in it.
  std::fill_n(data.begin() + 5 * rate, rate / 100, uint8_t{128});
  data.insert(data.end(), 5 * rate, 128);  // then five seconds of silence
  const std::vector<level_column> levels = levels_of(data, 8, 1);
  ASSERT_EQ(static_cast<size_t>(picture_columns), levels.size());
  const double full = 64.0 / 128.0;  // the square wave's RMS
  for (size_t c = 0; c < levels.size(); ++c) {
    if (c < 665 && c != 333) {
      EXPECT_NEAR(full, levels[c].loud, 0.01) << c;
      EXPECT_NEAR(full, levels[c].quiet, 0.01) << c;
    } else if (c > 667) {
      EXPECT_EQ(0.0f, levels[c].loud) << c;
    }
  }
  EXPECT_NEAR(full, levels[333].loud, 0.01);
  EXPECT_LT(levels[333].quiet, 0.1 * full) << "the dropout pulls the quietest 5 ms down";
}

TEST(LevelMeter, TheLouderChannelAndPiecesSplitInsideAFrame) {
  // 16-bit stereo: a dead left channel, a right one at a quarter of full scale with a DC offset.
  bytes data;
  for (size_t i = 0; i < static_cast<size_t>(2 * rate); ++i) {
    const int16_t right = static_cast<int16_t>(((i * 2400 / rate) % 2 ? -8192 : 8192) + 3000);
    for (int16_t v : {int16_t{0}, right}) {
      data.push_back(static_cast<uint8_t>(v & 0xFF));
      data.push_back(static_cast<uint8_t>(v >> 8 & 0xFF));
    }
  }
  const std::vector<level_column> whole = levels_of(data, 16, 2);
  for (const level_column& c : whole) EXPECT_NEAR(0.25, c.quiet, 0.005);
  for (size_t piece : {1u, 3u, 7u, 4096u}) {
    const std::vector<level_column> pieces = levels_of(data, 16, 2, piece);
    ASSERT_EQ(whole.size(), pieces.size());
    for (size_t c = 0; c < whole.size(); ++c) {
      EXPECT_EQ(whole[c].quiet, pieces[c].quiet) << piece << " bytes a piece, column " << c;
      EXPECT_EQ(whole[c].loud, pieces[c].loud) << piece << " bytes a piece, column " << c;
    }
  }
}

TEST(LevelMeter, RecordingsShorterThanTheColumnsOrEndingEarly) {
  // 300 frames: most columns hold no frame and take the level before them.
  std::vector<level_column> levels = levels_of(tone(300.0 / rate, 0.5), 8, 1);
  ASSERT_EQ(static_cast<size_t>(picture_columns), levels.size());
  for (const level_column& c : levels) EXPECT_GT(c.loud, 0.4f);
  // Said to hold 10 s, fed 5 s: the rest is silence.
  level_meter m = make_level_meter(rate, 8, 1, 10 * rate);
  level_feed(m, tone(5.0, 0.5));
  levels = level_finish(m);
  EXPECT_GT(levels[499].loud, 0.4f);
  EXPECT_EQ(0.0f, levels[501].loud);
  // Fed more than it was said to hold: the rest is not counted.
  m = make_level_meter(rate, 8, 1, 10);
  level_feed(m, tone(1.0, 0.5));
  EXPECT_EQ(static_cast<size_t>(picture_columns), level_finish(m).size());
}

// The recording is read again from its input after the decoder has read it: a file where it
// lies, a pipe from the memory its first reading left.
TEST(LevelMeter, MeasuresAnInputAgainAFileOrAPipe) {
  test_support::scoped_temp_dir dir;
  ASSERT_GE(wav_create("tone.wav", tone(0.5, 0.5)), 0);
  input_file file = open_input("tone.wav");
  std::vector<level_column> levels, again;
  ASSERT_TRUE(measure_levels(file, levels));
  ASSERT_EQ(static_cast<size_t>(picture_columns), levels.size());
  EXPECT_NEAR(0.5, levels[500].quiet, 0.01);

  const bytes wav = test_support::read_file("tone.wav");
  int ends[2];
  ASSERT_EQ(0, ::pipe(ends));
  ASSERT_EQ(static_cast<ssize_t>(wav.size()), ::write(ends[1], wav.data(), wav.size()));
  ::close(ends[1]);
  input_file piped = open_input("/dev/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  ASSERT_TRUE(piped.held);
  for (int reading = 0; reading < 2; ++reading) {
    ASSERT_TRUE(measure_levels(piped, again)) << reading;
    ASSERT_EQ(levels.size(), again.size());
    for (size_t c = 0; c < levels.size(); ++c) EXPECT_EQ(levels[c].quiet, again[c].quiet) << c;
  }
  input_file absent = open_input("absent.wav");
  EXPECT_FALSE(measure_levels(absent, again));
  EXPECT_TRUE(again.empty());
}

// --- From a reading to boxes -----------------------------------------------------------------

// A reading of one burst holding image, byte i starting at frame first + i * frames_a_byte.
tape_reading reading_of(const bytes& image, int32_t baud, int64_t first = 1000) {
  tape_reading reading;
  reading.rate = rate;
  const int64_t per_byte = 11 * rate / baud;
  burst_reading burst;
  burst.first_frame = first;
  burst.bytes = image;
  for (size_t i = 0; i < image.size(); ++i)
    burst.starts.push_back(first + static_cast<int64_t>(i) * per_byte);
  burst.last_frame = first + static_cast<int64_t>(image.size()) * per_byte - 1;
  burst.speeds = {{first + 100, 1.02f}};
  reading.frames = burst.last_frame + 5000;
  reading.bursts.push_back(burst);
  return reading;
}

// Four blocks, each broken one way, the last cut short by the end of the recording.
TEST(DescribeReading, BlocksAtTheFramesOfTheirBytesWithTheVerdictOfTheirSums) {
  const tape_name name = name_of("HELLO .B");
  bytes image, data = test_support::counting(256);
  build_block300(image, name, 1, 1, 1, 0x0600, data, 256);
  const size_t second = image.size();
  build_block300(image, name, 1, 1, 2, 0x0700, data, 256);
  image[second + 67] ^= 0x40;  // the sequence byte: the header sum no longer holds
  const size_t third = image.size();
  build_block300(image, name, 1, 1, 3, 0x0800, data, 10);
  image[third + 81 + 4] ^= 1;  // a data byte
  const size_t fourth = image.size();
  build_block300(image, name, 0x10, 7, 4, 0x0900, data, 100);
  image.resize(image.size() - 20);

  const tape_reading reading = reading_of(image, 300);
  const picture_take take = describe_reading("rec.wav", reading, 300);
  EXPECT_EQ("rec.wav", take.name);
  EXPECT_EQ(reading.frames, take.frames);
  ASSERT_EQ(1u, take.bursts.size());
  EXPECT_EQ(static_cast<int64_t>(image.size()), take.bursts[0].bytes);
  ASSERT_EQ(1u, take.speeds.size());
  EXPECT_EQ(1.02f, take.speeds[0].speed);

  struct expected {
    box_verdict verdict;
    std::string label;
    std::string note;
    size_t first_byte, end_byte;
  };
  const expected want[] = {
      {box_verdict::sums_right, "HELLO .B.1 0600 256", "sums right", 0, second},
      {box_verdict::header_sum_wrong, "HELLO .B.2 0700 256", "header sum wrong (H:f1 A:b1)",
       second, third},
      {box_verdict::data_sum_wrong, "HELLO .B.3 0800 10", "data sum wrong (H:d3 A:d2)", third,
       fourth},
      // A text block is listed by its sequence byte.
      {box_verdict::cut_short, "HELLO .B.7 0900 100", "cut short: the recording ends inside it",
       fourth, image.size()},
  };
  ASSERT_EQ(std::size(want), take.boxes.size());
  const int64_t per_byte = 11 * rate / 300;
  for (size_t k = 0; k < take.boxes.size(); ++k) {
    const picture_box& box = take.boxes[k];
    EXPECT_EQ(want[k].verdict, box.verdict) << k;
    EXPECT_EQ(want[k].label, box.label) << k;
    EXPECT_EQ(want[k].note, box.note) << k;
    // From the first leader byte to the end of the last byte, the data sum's (or, cut short,
    // the recording's last).
    EXPECT_EQ(1000 + static_cast<int64_t>(want[k].first_byte) * per_byte, box.first_frame) << k;
    EXPECT_EQ(1000 + static_cast<int64_t>(want[k].end_byte) * per_byte - 1, box.last_frame) << k;
  }
}

TEST(DescribeReading, RecordsAt1200BaudCarryNoSums) {
  bytes image;
  build_record1200(image, name_of("HELLO .B"), 0x0600, 0x0601, bytes{0x41, 0x42}, 0, 0,
                   std::nullopt);
  const size_t second = image.size();
  build_record1200(image, name_of("BAD\x01  .B"), 0x0600, 0x0601, bytes{0x41, 0x42}, 0, 0,
                   std::nullopt);
  (void)second;
  const picture_take take = describe_reading("r.wav", reading_of(image, 1200), 1200);
  ASSERT_EQ(2u, take.boxes.size());
  EXPECT_EQ(box_verdict::no_sums, take.boxes[0].verdict);
  EXPECT_EQ("HELLO .B 0600 2 0000 0", take.boxes[0].label);
  EXPECT_EQ(box_verdict::not_a_file, take.boxes[1].verdict);
  EXPECT_EQ("BAD\\x01  .B 0600 2 0000 0", take.boxes[1].label);  // no control byte gets through
  EXPECT_TRUE(describe_reading("r.wav", reading_of(image, 600), 600).boxes.empty());
}

// --- -best and -merge -----------------------------------------------------------------------

namespace tr = test_readings;

constexpr size_t data_at = 65 + 16;  // where a block's data begin, from its leader's first byte

// Four blocks and the block without data, each its own burst.
std::vector<bytes> four_blocks(uint32_t seed) {
  std::vector<bytes> bursts;
  for (int32_t b = 0; b < 4; ++b)
    bursts.push_back(tr::block(name_of("PROG  .B"), 1, b + 1, 0x1000 + 0x100 * b,
                               tr::random_bytes(64, seed + b)));
  bursts.push_back(tr::block(name_of("PROG  .B"), 0, 5, 0x1400, {}));
  return bursts;
}

// A take combined from its readings, with what the report and the picture know of it.
struct combined_take {
  combined_tape tape;
  take_info info;
  take_as_read drawn;
};

combined_take combine(const std::string& name, const std::vector<way_reading>& readings,
                      int32_t baud, int32_t take) {
  combined_take c{combine_readings(readings, baud, take), {name, tr::rate, {}},
                  describe_readings(name, readings)};
  for (const way_reading& r : readings) c.info.ways.push_back(r.way);
  return c;
}

// The takes of a -merge run drawn, takes[t] its own combination.
std::vector<picture_take> draw_merged(std::vector<combined_take> takes, combined_tape& merged) {
  std::vector<combined_tape> tapes;
  std::vector<take_info> infos;
  std::vector<take_as_read> drawn;
  for (combined_take& t : takes) {
    tapes.push_back(std::move(t.tape));
    infos.push_back(std::move(t.info));
    drawn.push_back(std::move(t.drawn));
  }
  merged = merge_takes(tapes, 300);
  return describe_combined(std::move(drawn), tapes, merged, infos);
}

std::vector<picture_take> draw_best(combined_take take) {
  std::vector<take_as_read> drawn;
  drawn.push_back(std::move(take.drawn));
  return describe_combined(std::move(drawn), std::span(&take.tape, 1), take.tape,
                           std::span(&take.info, 1));
}

// Blocks missing from a file leave a gap between the blocks around them, in a reading and with
// -best; the picture outlines it with its name for a title, counts it in the heading and
// explains it in the legend.
TEST(DescribeReading, BlocksMissingLeaveAGap) {
  std::vector<bytes> lost = four_blocks(11);
  lost.erase(lost.begin() + 2);
  bytes image;
  for (const bytes& b : lost) image.insert(image.end(), b.begin(), b.end());
  const picture_take read = describe_reading("rec.wav", reading_of(image, 300), 300);
  const std::vector<picture_take> best =
      draw_best(combine("rec.wav", tr::alike({reading_way::standard}, lost, 300), 300, 0));
  ASSERT_EQ(1u, best.size());
  for (const picture_take* take : {&read, &best[0]}) {
    ASSERT_EQ(4u, take->boxes.size());
    ASSERT_EQ(1u, take->gaps.size());
    const picture_gap& gap = take->gaps[0];
    EXPECT_EQ("PROG  .B.3 1140-12ff", gap.label);
    EXPECT_EQ(1, gap.blocks);
    EXPECT_EQ(take->boxes[1].last_frame, gap.first_frame);
    EXPECT_EQ(take->boxes[2].first_frame, gap.last_frame);
    const std::string svg = picture_svg(tape_picture{"rec.wav", "300 baud", {*take}});
    EXPECT_NE(std::string::npos, svg.find("<title>missing: PROG  .B.3 1140-12ff; ")) << svg;
    EXPECT_NE(std::string::npos, svg.find(", 1 missing"));
    EXPECT_NE(std::string::npos, svg.find("blocks missing from a file"));
  }
  bytes whole;
  for (const bytes& b : four_blocks(11)) whole.insert(whole.end(), b.begin(), b.end());
  const picture_take complete = describe_reading("rec.wav", reading_of(whole, 300), 300);
  EXPECT_TRUE(complete.gaps.empty());
  EXPECT_EQ(std::string::npos, picture_svg(tape_picture{"rec.wav", "300 baud", {complete}})
                                   .find("missing"));
}

TEST(DescribeCombined, EachTakeDrawsTheMergedBlocksWhereItHoldsThem) {
  // a.wav misreads block 2's data; b.wav block 1's, and has lost block 3 whole.
  const std::vector<bytes> tape = four_blocks(10);
  std::vector<bytes> spoilt = tape, lost = tape;
  spoilt[1][data_at + 5] ^= 0x20;
  lost[0][data_at + 9] ^= 0x01;
  lost.erase(lost.begin() + 2);
  const std::vector<way_reading> a = tr::alike({reading_way::standard}, spoilt, 300);
  const std::vector<way_reading> b = tr::alike({reading_way::standard}, lost, 300);
  combined_tape merged;
  const std::vector<picture_take> drawn =
      draw_merged({combine("a.wav", a, 300, 0), combine("b.wav", b, 300, 1)}, merged);
  ASSERT_EQ(5u, merged.blocks.size());
  ASSERT_EQ(2u, drawn.size());

  struct expected {
    std::vector<box_verdict> verdicts;
    std::vector<int> numbers;  // the blocks' numbers on tape
    int64_t not_found;
  };
  const box_verdict right = box_verdict::sums_right, other = box_verdict::elsewhere;
  const expected want[] = {{{right, other, right, right, right}, {1, 2, 3, 4, 5}, 0},
                           {{other, right, right, right}, {1, 2, 4, 5}, 1}};
  const std::vector<way_reading>* readings[] = {&a, &b};
  for (size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(drawn[t].name);
    const std::vector<picture_box>& boxes = drawn[t].boxes;
    ASSERT_EQ(want[t].verdicts.size(), boxes.size());
    EXPECT_EQ(want[t].not_found, drawn[t].not_found);
    for (size_t k = 0; k < boxes.size(); ++k) {
      EXPECT_EQ(want[t].verdicts[k], boxes[k].verdict) << k;
      EXPECT_EQ(0u, boxes[k].label.find("PROG  .B." + std::to_string(want[t].numbers[k]) + " "))
          << boxes[k].label;
      // Over the block's burst in this take, leader included.
      const burst_reading& burst = (*readings[t])[0].reading.bursts[k];
      EXPECT_EQ(burst.first_frame, boxes[k].first_frame) << k;
      EXPECT_EQ(burst.last_frame, boxes[k].last_frame) << k;
      EXPECT_EQ("", boxes[k].source) << k;
    }
    EXPECT_TRUE(drawn[t].marks.empty());
  }
  // The title says where the block was read right, and how it reads here.
  const std::string& note = drawn[0].boxes[1].note;
  EXPECT_EQ(0u, note.find("read right in another take: sums right; kept whole from the standard "
                          "reading of b.wav at 0:"))
      << note;
  EXPECT_NE(std::string::npos, note.find("; here: data sum wrong (H:")) << note;
  EXPECT_NE(std::string::npos, drawn[0].boxes[0].note.find("; found in 2 of 2 takes"));
  EXPECT_NE(std::string::npos,
            drawn[0].boxes[2].note.find("kept whole from the standard reading of a.wav; read right "
                                        "by 1 of 1 reading; found in 1 of 2 takes"))
      << drawn[0].boxes[2].note;
}

TEST(DescribeCombined, ABlockKeptFromAnotherReadingBringsItsNameItsSpeedAndItsDispute) {
  // The standard reading misreads one byte of block 2, which the matched reading reads right.
  // The standard reading measured the speed as 1.00 throughout, the matched reading as 1.05.
  std::vector<way_reading> readings =
      tr::alike({reading_way::standard, reading_way::matched}, four_blocks(20), 300);
  burst_reading& misread = readings[0].reading.bursts[1];
  misread.bytes[data_at + 3] ^= 0x10;
  for (size_t r = 0; r < readings.size(); ++r)
    for (burst_reading& burst : readings[r].reading.bursts)
      for (size_t i = 0; i < burst.starts.size(); i += 16)
        burst.speeds.push_back({burst.starts[i], r == 0 ? 1.0f : 1.05f});
  const burst_reading block_2 = readings[1].reading.bursts[1];
  const std::vector<picture_take> drawn = draw_best(combine("r.wav", readings, 300, 0));
  ASSERT_EQ(1u, drawn.size());
  const std::vector<picture_box>& boxes = drawn[0].boxes;
  ASSERT_EQ(5u, boxes.size());
  for (size_t k = 0; k < boxes.size(); ++k) {
    EXPECT_EQ(box_verdict::sums_right, boxes[k].verdict) << k;
    EXPECT_EQ(k == 1 ? "matched" : "", boxes[k].source) << k;
  }
  EXPECT_NE(std::string::npos,
            boxes[1].note.find("sums right; kept whole from the matched reading of r.wav; read "
                               "right by 1 of 2 readings"))
      << boxes[1].note;

  // Inside block 2 (from its sync byte) the matched reading's speeds, elsewhere the standard's.
  const int64_t sync = block_2.starts[65];
  size_t matched_speeds = 0;
  for (const speed_reading& s : drawn[0].speeds) {
    const bool inside = s.frame >= sync && s.frame <= block_2.last_frame;
    EXPECT_EQ(inside ? 1.05f : 1.0f, s.speed) << s.frame;
    matched_speeds += inside;
  }
  EXPECT_GT(matched_speeds, 3u);

  // The one byte the readings disputed, kept from the block the matched reading read right.
  ASSERT_EQ(1u, drawn[0].marks.size());
  const picture_mark& mark = drawn[0].marks[0];
  EXPECT_EQ(mark_kind::disagreement, mark.kind);
  EXPECT_EQ(block_2.starts[data_at + 3], mark.frame);
  EXPECT_EQ(1, mark.count);
  EXPECT_NE(std::string::npos,
            mark.note.find("kept from the matched reading, read so by 1 of the 2 readings"))
      << mark.note;
}

TEST(DescribeCombined, AnyNumberOfDisputedBytesMakesAFewMarks) {
  // Three readings of 20000 bytes at 1200 baud, each misreading a third of them: every byte is
  // voted, yet a take draws at most a triangle a kind in each few columns, counting the rest.
  const bytes truth = tr::random_bytes(20000, 7);
  std::vector<way_reading> readings = tr::alike(
      {reading_way::standard, reading_way::standard_left, reading_way::matched}, {truth}, 1200);
  for (size_t r = 0; r < readings.size(); ++r)
    for (size_t i = r; i < truth.size(); i += 3) readings[r].reading.bursts[0].bytes[i] ^= 0x81;
  combined_take take = combine("r.wav", readings, 1200, 0);
  int64_t disputed = 0;
  for (const byte_origin& o : take.tape.origin) disputed += o.agreeing < o.present;
  EXPECT_GT(disputed, 15000);
  const std::vector<picture_take> drawn = draw_best(std::move(take));
  const std::vector<picture_mark>& marks = drawn[0].marks;
  EXPECT_LE(marks.size(), 2u * picture_columns / picture_mark_pixels);
  int64_t counted = 0;
  for (const picture_mark& m : marks) counted += m.count;
  EXPECT_EQ(disputed, counted);
}

// --- The SVG ---------------------------------------------------------------------------------

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A take with every verdict and mark, names from a hostile tape, and a file name that is no
// UTF-8: the SVG holds nothing raw that could break the XML, and a renderer reads it.
TEST(PictureSvg, HostileNamesAreEscapedAndTheFileRenders) {
  tape_picture picture;
  picture.title = "a&b<\x01>.wav";
  picture.reading = "300 baud, the standard decoder";
  picture_take take;
  take.name = "dir/\xff\xfe.wav";
  take.rate = rate;
  take.frames = 60 * rate;
  take.levels.assign(picture_columns, {0.1f, 0.4f});
  take.speeds = {{rate, 1.01f}, {rate + 2000, 0.99f}, {30 * rate, 1.2f}};
  take.bursts = {{rate / 2, 20 * rate, 900}};
  int64_t at = rate;
  for (box_verdict v : {box_verdict::sums_right, box_verdict::header_sum_wrong,
                        box_verdict::data_sum_wrong, box_verdict::cut_short, box_verdict::no_sums,
                        box_verdict::not_a_file, box_verdict::elsewhere}) {
    take.boxes.push_back({at, at + 2 * rate, v, "</title><script>\x02", "\"note\""});
    at += 3 * rate;
  }
  take.marks = {{2 * rate, mark_kind::disagreement, "<&>"}, {3 * rate, mark_kind::vote, ""}};
  picture.takes = {take, take};
  const std::string svg = picture_svg(picture);
  for (char c : svg) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int{c};
  EXPECT_EQ(0u, count_of(svg, "<script>"));
  EXPECT_EQ(14u, count_of(svg, "&lt;/title&gt;&lt;script&gt;\\x02: &quot;note&quot;"));
  EXPECT_NE(std::string::npos, svg.find("dir/\\xFF\\xFE.wav"));
  EXPECT_EQ(2u, count_of(svg, "class=\"box header-sum-wrong\""));
  EXPECT_EQ(2u, count_of(svg, "class=\"mark vote\""));

  REQUIRE_PEER("rsvg-convert");
  test_support::scoped_temp_dir dir;
  ASSERT_GE(write_picture("p.svg", picture), 0);
  const test_support::run_result r = test_support::run_command({"rsvg-convert", "p.svg", "-o", "p.png"});
  EXPECT_EQ(0, r.status) << r.err;
}

// Whatever a reading holds, a take costs a bounded number of shapes: ten thousand blocks (a tape
// of noise full of false sync bytes) and as many marks stay under 300 KB.
TEST(PictureSvg, ManyBlocksAndMarksAreDrawnInGroups) {
  tape_picture picture;
  picture_take take;
  take.rate = rate;
  take.frames = int64_t{3600} * rate;
  take.levels.assign(picture_columns, {0.2f, 0.3f});
  for (int64_t k = 0; k < 10000; ++k) {
    const int64_t first = k * take.frames / 10000;
    take.boxes.push_back({first, first + rate / 10,
                          k == 5000 ? box_verdict::data_sum_wrong : box_verdict::sums_right,
                          "NOISE .B." + std::to_string(k % 256) + " 0000 256", "sums right"});
    take.bursts.push_back({first, first + rate / 10, 300});
    take.marks.push_back({first, k % 2 ? mark_kind::vote : mark_kind::disagreement, "a byte"});
    take.speeds.push_back({first, 1.0f});
  }
  picture.takes = {take};
  const std::string svg = picture_svg(picture);
  EXPECT_LT(svg.size(), 300u * 1024);
  EXPECT_EQ(500u, count_of(svg, "<rect class=\"box "));
  EXPECT_EQ(500u, count_of(svg, "<rect class=\"burst\""));
  EXPECT_LE(count_of(svg, "<path class=\"mark "), 2u * picture_columns);
  // The group with the bad block takes its colour and says what it holds.
  EXPECT_EQ(1u, count_of(svg, "class=\"box data-sum-wrong\""));
  EXPECT_NE(std::string::npos, svg.find("20 blocks drawn as one, from NOISE .B.136 0000 256 to "
                                        "NOISE .B.155 0000 256: 19 sums right, 1 data sum wrong"));
}

// What only a combination draws: a reading's name inside a box where it fits (escaped, and named
// in the legend), marks that stand for several places, and blocks a take was not found to hold.
TEST(PictureSvg, SourcesInBoxesMarksThatCountAndBlocksNotFound) {
  tape_picture picture;
  picture_take take;
  take.name = "take2.wav";
  take.rate = rate;
  take.frames = 100 * rate;
  take.levels.assign(picture_columns, {0.1f, 0.4f});
  take.boxes = {{rate, 20 * rate, box_verdict::sums_right, "A", "sums right", "matched"},
                {30 * rate, 31 * rate, box_verdict::sums_right, "B", "sums right", "matched-right"},
                {40 * rate, 60 * rate, box_verdict::elsewhere, "C", "read right", "<vote>"}};
  take.marks = {{50 * rate, mark_kind::vote, "first", 3},
                {50 * rate + 10, mark_kind::vote, "second", 2},
                {80 * rate, mark_kind::disagreement, "", 1}};
  take.not_found = 2;
  picture.takes = {take};
  const std::string svg = picture_svg(picture);
  EXPECT_NE(std::string::npos, svg.find(">matched</text>"));
  EXPECT_EQ(std::string::npos, svg.find(">matched-right</text>")) << "a second is too narrow";
  EXPECT_NE(std::string::npos, svg.find(">&lt;vote&gt;</text>"));
  EXPECT_NE(std::string::npos, svg.find("A name in a box: the reading it was kept from"));
  EXPECT_NE(std::string::npos, svg.find(">read right in another take</text>"));
  EXPECT_NE(std::string::npos, svg.find("byte voted at 0:50.000: first (and 4 more here)"));
  EXPECT_NE(std::string::npos, svg.find("readings disagree at 1:20.000</title>"));
  EXPECT_NE(std::string::npos, svg.find("; 2 blocks of the merged tape not found here"));

  // Without a name drawn in any box, the legend does not explain them.
  for (picture_box& b : picture.takes[0].boxes) b.source.clear();
  picture.takes[0].not_found = 0;
  const std::string plain = picture_svg(picture);
  EXPECT_EQ(std::string::npos, plain.find("class=\"source\""));
  EXPECT_EQ(std::string::npos, plain.find("A name in a box"));
  EXPECT_EQ(std::string::npos, plain.find("not found here"));
}

}  // namespace
