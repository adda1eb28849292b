// The report, line by line, for tapes combined from readings made by hand at known frames.
#include <sys/stat.h>
#include <unistd.h>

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
using test_support::read_text;
using test_support::scoped_temp_dir;
using test_support::write_text;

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
  return {name, rate, std::move(ways), {}};
}

const std::string header =
    "name\ttype\tnumber\taddress\tlength\tstart\tend\tverdict\tsource\ttake\tagreement\n";

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t end; (end = text.find(by, at)) != std::string::npos; at = end + 1)
    parts.push_back(text.substr(at, end - at));
  parts.push_back(text.substr(at));
  return parts;
}

const tape_name hello = {'H', 'E', 'L', 'L', 'O', ' ', '.', 'B'};

// Two blocks and the block without data, each after a second of silence (the first at 1 s):
// their sync bytes begin 65 bytes of 1617 frames later.
std::vector<std::vector<uint8_t>> three_blocks() {
  return {block(hello, 1, 1, 0x1000, random_bytes(256, 1)),
          block(hello, 1, 2, 0x1100, random_bytes(40, 2)), block(hello, 0, 3, 0x1128, {})};
}

TEST(Report, AHeaderThenARowForEveryBlockThenTheSummary) {
  std::vector<way_reading> r = alike({standard, smoothed, matched}, three_blocks(), 300);
  r[2].reading.bursts[1].bytes[data + 3] ^= 0x08;  // the matched reading's second block is wrong
  r[0].reading.bursts[1].bytes[data + 4] ^= 0x08;  // and so are the others'
  r[1].reading.bursts[1].bytes[data + 5] ^= 0x08;
  r[2].reading.bursts[1].confidence[data + 3] = 1.0f;
  r[1].reading.bursts[2].bytes[data - 3] ^= 0x01;  // the smoothed reading has the third one wrong
  const combined_tape tape = combine_readings(r, 300, 0);
  // Each span from the first leader byte (a second of silence before each block) to the last
  // frame of the last byte.
  EXPECT_EQ(header +
                "HELLO .B\tbinary\t1\t1000\t256\t0:01.000\t0:13.393\tsums right\tstandard\t"
                "side-a.wav\tread right by 3 of 3 readings\n"
                "HELLO .B\tbinary\t2\t1100\t40\t0:14.393\t0:18.866\tsums right\t"
                "vote, mostly standard\tside-a.wav\tread right by none of 3 readings, 3 bytes "
                "disputed\n"
                "HELLO .B\tend\t3\t1128\t0\t0:19.866\t0:22.873\tsums right\tstandard\t"
                "side-a.wav\tread right by 2 of 3 readings\n"
                "3 of 3 blocks read right\n",
            report(tape, {info("side-a.wav", {standard, smoothed, matched})}));
  // One field a column, in every row.
  for (const std::string& row : report_rows(tape, {info("side-a.wav", {standard})}))
    EXPECT_EQ(11u, split(row, '\t').size()) << row;
  EXPECT_EQ(11u, split(report_header(), '\t').size());
}

TEST(Report, WrongSumsTakesAndNames) {
  // A block with a control byte in its name (shown as the listing shows it) and its data sum
  // wrong in the one reading there is, pooled with a take that shares no block with it; a tab in
  // a take's name stays in its field.
  const tape_name odd = {'O', 'D', 0x07, ' ', ' ', ' ', '.', 'B'};
  std::vector<std::vector<uint8_t>> bad = {block(odd, 1, 1, 0x2000, random_bytes(8, 3))};
  bad[0][data + 2] ^= 0x01;
  std::vector<combined_tape> takes = {
      combine_readings(alike({standard}, bad, 300), 300, 0),
      combine_readings(alike({standard, matched}, {three_blocks()[1]}, 300), 300, 1)};
  const combined_tape merged = merge_takes(takes, 300);
  EXPECT_EQ(header +
                "OD^G   .B\tbinary\t1\t2000\t8\t0:01.000\t0:04.299\tdata sum wrong\tstandard\t"
                "a.wav\tread alike by 1 of 1 reading, found in 1 of 2 takes\n"
                "HELLO .B\tbinary\t2\t1100\t40\t0:01.000\t0:05.473\tsums right\tstandard\t"
                "b?.wav\tread right by 2 of 2 readings, found in 1 of 2 takes\n"
                "b?.wav shares no block with the takes before it: a take of another tape?\n"
                "1 of 2 blocks read right\n"
                "record again 0:01-0:05 of a.wav: OD^G   .B.1\n",
            report(merged, {info("a.wav", {standard}), info("b\t.wav", {standard, matched})}));
}

TEST(Report, NeighbouringBadBlocksAreOneSpanToRecordAgain) {
  // Five blocks, the second, third and fifth with a data sum wrong in every reading.
  std::vector<std::vector<uint8_t>> blocks;
  for (int b = 1; b <= 5; ++b) {
    blocks.push_back(block(hello, 1, b, 0x1000 + 0x100 * b, random_bytes(20, 10 + b)));
    if (b == 2 || b == 3 || b == 5) blocks.back()[data + 1] ^= 0x40;
  }
  const combined_tape tape = combine_readings(alike({standard, matched}, blocks, 300), 300, 0);
  const std::vector<std::string> advice = report_advice(tape, {info("side-a.wav", {standard})});
  ASSERT_EQ(2u, advice.size());
  // Block 2's leader begins at 0:05.8 and block 3 ends at 0:14.0; block 5 from 0:19.9 to 0:23.8.
  EXPECT_EQ("record again 0:05-0:15: HELLO .B.2, HELLO .B.3", advice[0]);
  EXPECT_EQ("record again 0:19-0:24: HELLO .B.5", advice[1]);
  EXPECT_EQ("2 of 5 blocks read right", report_summary(tape));
}

// A block a dropout took whole: a line of its own where it would have been.
TEST(Report, ABlockMissingFromAFile) {
  const std::vector<std::vector<uint8_t>> blocks = {
      block(hello, 1, 1, 0x1000, random_bytes(256, 1)),
      block(hello, 1, 3, 0x1200, random_bytes(40, 2))};
  const combined_tape tape = combine_readings(alike({standard, matched}, blocks, 300), 300, 0);
  EXPECT_EQ(header +
                "HELLO .B\tbinary\t1\t1000\t256\t0:01.000\t0:13.393\tsums right\tstandard\t"
                "side-a.wav\tread right by 2 of 2 readings\n"
                "HELLO .B\tbinary\t2\t1100\t256\t0:13.393\t0:14.393\tmissing\t-\tside-a.wav\t-\n"
                "HELLO .B\tbinary\t3\t1200\t40\t0:14.393\t0:18.866\tsums right\tstandard\t"
                "side-a.wav\tread right by 2 of 2 readings\n"
                "2 of 2 blocks read right\n"
                "record again 0:13-0:15: HELLO .B.2 (missing)\n",
            report(tape, {info("side-a.wav", {standard, matched})}));
}

TEST(Report, RecordsTenMinutesIn) {
  std::vector<uint8_t> record;
  build_record1200(record, hello, 0x1000, 0x103F, random_bytes(64, 4), 0, 0, std::nullopt);
  std::vector<way_reading> r = alike({standard, matched}, {record}, 1200);
  for (way_reading& w : r)
    for (int64_t& s : w.reading.bursts[0].starts) s += 600 * rate;
  const combined_tape tape = combine_readings(r, 1200, 0);
  EXPECT_EQ(header +
                "HELLO .B\trecord\t-\t1000\t64\t10:01.000\t10:04.087\tno sums\tstandard\t"
                "side-b.wav\tread alike by every reading\n"
                "1 record read alike by every reading (no sums at 1200 baud)\n",
            report(tape, {info("side-b.wav", {standard, matched})}));
  // A record one reading reads otherwise: the rest read it whole, so it is not to record again.
  r[1].reading.bursts[0].bytes[300] ^= 0x10;
  const combined_tape disputed = combine_readings(r, 1200, 0);
  EXPECT_EQ("1 record, read alike by 1 of 2 readings (no sums at 1200 baud)",
            report_summary(disputed));
  EXPECT_TRUE(report_advice(disputed, {info("side-b.wav", {standard, matched})}).empty());
  EXPECT_EQ("no record found\n", report(combine_readings({}, 1200, 0), {}));
  EXPECT_EQ("no block found\n", report(combine_readings({}, 300, 0), {}));
}

TEST(Report, TheReportFileHoldsTheHeaderAndTheRowsAndFollowsNoLink) {
  scoped_temp_dir dir;
  const combined_tape tape = combine_readings(alike({standard}, three_blocks(), 300), 300, 0);
  const std::vector<take_info> takes = {info("side-a.wav", {standard})};
  // A link in the report's place is replaced, and what it points to stays as it was.
  write_text("elsewhere.txt", "kept\n");
  ASSERT_EQ(0, symlink("elsewhere.txt", "report.tsv"));
  const int fd = report_file_create("report.tsv");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(report_file_add(fd, tape, takes));
  EXPECT_TRUE(report_file_add(fd, tape, takes));  // a second recording's rows follow
  close(fd);
  std::string expected = header;
  for (int twice = 0; twice < 2; ++twice)
    for (const std::string& row : report_rows(tape, takes)) expected += row + "\n";
  EXPECT_EQ(expected, read_text("report.tsv"));
  EXPECT_EQ("kept\n", read_text("elsewhere.txt"));
  struct stat st {};
  ASSERT_EQ(0, lstat("report.tsv", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(-1, report_file_create("no-such-dir/report.tsv"));
}

}  // namespace
