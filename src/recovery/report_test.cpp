// The report, line by line, for tapes combined from readings made by hand at known frames.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/recovery.hpp"
#include "recovery/test_readings.hpp"
#include "tapeformat/record1200.hpp"

namespace {

using namespace test_readings;

std::string report(const combined_tape& tape, const std::vector<take_info>& takes) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  EXPECT_NE(nullptr, out);
  const int32_t lines = print_report(out, tape, takes);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  size_t newlines = 0;
  for (char c : result) newlines += c == '\n';
  EXPECT_EQ(static_cast<size_t>(lines), newlines);
  return result;
}

take_info info(const std::string& name, std::vector<reading_way> ways) {
  return {name, rate, std::move(ways)};
}

const tape_name hello = {'H', 'E', 'L', 'L', 'O', ' ', '.', 'B'};

// Two blocks and the block without data, each after a second of silence (the first at 1 s):
// their sync bytes begin 65 bytes of 1617 frames later.
std::vector<std::vector<uint8_t>> three_blocks() {
  return {block(hello, 1, 1, 0x1000, random_bytes(256, 1)),
          block(hello, 1, 2, 0x1100, random_bytes(40, 2)), block(hello, 0, 3, 0x1128, {})};
}

TEST(Report, ALineForEveryBlockThenTheSummary) {
  std::vector<way_reading> r = alike({standard, smoothed, matched}, three_blocks(), 300);
  r[2].reading.bursts[1].bytes[data + 3] ^= 0x08;  // the matched reading's second block is wrong
  r[0].reading.bursts[1].bytes[data + 4] ^= 0x08;  // and so are the others'
  r[1].reading.bursts[1].bytes[data + 5] ^= 0x08;
  r[2].reading.bursts[1].confidence[data + 3] = 1.0f;
  const combined_tape tape = combine_readings(r, 300, 0);
  EXPECT_EQ(
      "HELLO .B.1\t1000 256\t0:03.383-0:13.393\tsums right\tstandard\tside-a.wav\t"
      "3 of 3 readings agree\n"
      "HELLO .B.2\t1100 40\t0:16.777-0:18.867\tsums right\tvote, mostly standard\tside-a.wav\t"
      "2 of 3 readings agree, 3 bytes disputed\n"
      "HELLO .B.3\t1128 0\t0:22.250-0:22.873\tsums right\tstandard\tside-a.wav\t"
      "3 of 3 readings agree\n"
      "3 of 3 blocks read right\n",
      report(tape, {info("side-a.wav", {standard, smoothed, matched})}));
}

TEST(Report, WrongSumsTakesAndNames) {
  // A block with a control byte in its name (shown as the listing shows it) and its data sum wrong in the one reading there is,
  // pooled with a take that shares no block with it.
  const tape_name odd = {'O', 'D', 0x07, ' ', ' ', ' ', '.', 'B'};
  std::vector<std::vector<uint8_t>> bad = {block(odd, 1, 1, 0x2000, random_bytes(8, 3))};
  bad[0][data + 2] ^= 0x01;
  std::vector<combined_tape> takes = {
      combine_readings(alike({standard}, bad, 300), 300, 0),
      combine_readings(alike({standard, matched}, {three_blocks()[1]}, 300), 300, 1)};
  const combined_tape merged = merge_takes(takes, 300);
  EXPECT_EQ(
      "OD^G   .B.1\t2000 8\t0:03.383-0:04.300\tdata sum wrong\tstandard\ta.wav\t"
      "1 of 1 readings agree\tin 1 of 2 takes\n"
      "HELLO .B.2\t1100 40\t0:03.383-0:05.473\tsums right\tstandard\tb.wav\t"
      "2 of 2 readings agree\tin 1 of 2 takes\n"
      "b.wav shares no block with the takes before it: a take of another tape?\n"
      "1 of 2 blocks read right\n",
      report(merged, {info("a.wav", {standard}), info("b.wav", {standard, matched})}));
}

// A block a dropout took whole: a line of its own where it would have been.
TEST(Report, ABlockMissingFromAFile) {
  const std::vector<std::vector<uint8_t>> blocks = {
      block(hello, 1, 1, 0x1000, random_bytes(256, 1)),
      block(hello, 1, 3, 0x1200, random_bytes(40, 2))};
  const combined_tape tape = combine_readings(alike({standard, matched}, blocks, 300), 300, 0);
  EXPECT_EQ(
      "HELLO .B.1\t1000 256\t0:03.383-0:13.393\tsums right\tstandard\tside-a.wav\t"
      "2 of 2 readings agree\n"
      "HELLO .B.2\t1100-11ff\t0:13.393-0:16.777\tmissing\tside-a.wav\n"
      "HELLO .B.3\t1200 40\t0:16.777-0:18.867\tsums right\tstandard\tside-a.wav\t"
      "2 of 2 readings agree\n"
      "2 of 2 blocks read right\n",
      report(tape, {info("side-a.wav", {standard, matched})}));
}

TEST(Report, RecordsTenMinutesIn) {
  std::vector<uint8_t> record;
  build_record1200(record, hello, 0x1000, 0x103F, random_bytes(64, 4), 0, 0, std::nullopt);
  std::vector<way_reading> r = alike({standard, matched}, {record}, 1200);
  for (way_reading& w : r)
    for (int64_t& s : w.reading.bursts[0].starts) s += 600 * rate;
  const combined_tape tape = combine_readings(r, 1200, 0);
  EXPECT_EQ(
      "HELLO .B\t1000 64 0000 0\t10:03.336-10:04.087\tno sums\tstandard\tside-b.wav\t"
      "2 of 2 readings agree\n"
      "1 of 1 record read alike by every reading (no sums at 1200 baud)\n",
      report(tape, {info("side-b.wav", {standard, matched})}));
  EXPECT_EQ("no record found\n", report(combine_readings({}, 1200, 0), {}));
  EXPECT_EQ("no block found\n", report(combine_readings({}, 300, 0), {}));
}

}  // namespace
