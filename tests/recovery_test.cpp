// -best and -merge end to end: tapes composed and modulated by the program's own code, worn by
// the cassette chain of cassette.hpp (seeded), read back by the built fsktape. What a clean
// recording gives without the options (its listing and its files) is the reference.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cassette.hpp"
#include "driver/test_cli.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/compose.hpp"
#include "tapeformat/record1200.hpp"
#include "test_support.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using bytes = std::vector<uint8_t>;
using namespace test_support;
using cassette::dropout;
using cassette::wear;
using cassette::wear_out;

const tape_name rand_name = {'R', 'A', 'N', 'D', ' ', ' ', '.', 'B'};

// The clean recording of a program as the program writes it, without its WAV header.
bytes clean_samples(int32_t baud, const tape_name& name, const bytes& program) {
  const bytes samples = program_samples("clean.wav", baud, name, program);
  EXPECT_FALSE(samples.empty());
  return samples;
}

// What the clean recording gives without options: the listing and the program's file.
struct reference {
  std::string listing;
  bytes file;
};

reference read_clean(int32_t baud, const bytes& samples) {
  EXPECT_GE(wav_create("clean.wav", samples), 0);
  const run_result r = run_cli({"-" + std::to_string(baud), "clean.wav"});
  EXPECT_EQ(0, r.status) << r.err;
  reference ref{r.err, read_file("RAND.B")};
  std::remove("clean.wav");
  std::remove("clean.wav.bin");
  std::remove("RAND.B");
  return ref;
}

const std::string report_header =
    "name\ttype\tnumber\taddress\tlength\tstart\tend\tverdict\tsource\ttake\tagreement\n";

// A run gives the program back with no message before its listing, or with -best before its
// report, which takes the listing's place.
bool gives_back(const run_result& r, const reference& clean) {
  const bool listed = r.err.compare(0, clean.listing.size(), clean.listing) == 0 ||
                      r.err.compare(0, report_header.size(), report_header) == 0;
  return r.status == 0 && listed && read_file("RAND.B") == clean.file;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t end; (end = text.find(by, at)) != std::string::npos; at = end + 1)
    parts.push_back(text.substr(at, end - at));
  parts.push_back(text.substr(at));
  return parts;
}

// The report on standard error: its rows (split into their fields), the lines between them and
// the summary (takes of another tape), the summary, and the advice after it.
struct report {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> between;
  std::string summary;
  std::vector<std::string> advice;
};

report report_of(const std::string& err) {
  report r;
  const size_t at = err.find(report_header);
  if (at == std::string::npos) return r;
  std::vector<std::string> lines = split(err.substr(at + report_header.size()), '\n');
  size_t i = 0;
  for (; i < lines.size() && split(lines[i], '\t').size() == 11; ++i)
    r.rows.push_back(split(lines[i], '\t'));
  for (; i < lines.size() && lines[i].find(" shares no block ") != std::string::npos; ++i)
    r.between.push_back(lines[i]);
  if (i < lines.size()) r.summary = lines[i++];
  for (; i < lines.size() && !lines[i].empty(); ++i) r.advice.push_back(lines[i]);
  return r;
}

// A row as the listing gives the block or record: "RAND  .B.1\t1000 256".
std::string as_listing(const std::vector<std::string>& row) {
  if (row[1] != "record") return row[0] + "." + row[2] + "\t" + row[3] + " " + row[4];
  return row[0] + "\t" + row[3] + " " + row[4] + " 0000 0";
}

// m:ss.mmm in seconds.
double seconds_of(const std::string& time) {
  const size_t colon = time.find(':');
  return std::stod(time.substr(0, colon)) * 60 + std::stod(time.substr(colon + 1));
}

// What tapes and decks do, each row a recording the standard decoder or -matched alone reads
// every byte of (the test checks that too: a row neither reads is no test of -best).
struct worn_row {
  const char* why;
  int32_t baud;
  wear w;
};

void expect_every_byte_back(const worn_row* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const worn_row& row = rows[i];
    SCOPED_TRACE(row.why);
    scoped_temp_dir dir;
    const bytes program =
        random_bytes(row.baud == 300 ? 300 : 512, 2024 + static_cast<uint32_t>(i));
    const bytes clean = clean_samples(row.baud, rand_name, program);
    const reference ref = read_clean(row.baud, clean);
    write_file("worn.wav", wear_out(clean, row.w));
    const std::string baud = "-" + std::to_string(row.baud);
    const bool standard = gives_back(run_cli({baud, "worn.wav"}), ref);
    const bool matched = gives_back(run_cli({baud, "-matched", "worn.wav"}), ref);
    ASSERT_TRUE(standard || matched) << "neither decoder alone reads this row";
    const run_result best = run_cli({baud, "-best", "worn.wav"});
    EXPECT_TRUE(gives_back(best, ref)) << best.err;
    const report rep = report_of(best.err);
    ASSERT_FALSE(rep.rows.empty()) << best.err;
    const std::string blocks = std::to_string(rep.rows.size());
    if (row.baud == 300) {
      EXPECT_EQ(blocks + " of " + blocks + " blocks read right", rep.summary);
    } else {
      // Records carry no sums: the report can only say how the readings agreed.
      ASSERT_EQ(1u, rep.rows.size()) << best.err;
      EXPECT_EQ("no sums", rep.rows[0][7]);
    }
    // Nothing to record again: the advice begins with the capture's figures.
    ASSERT_FALSE(rep.advice.empty()) << best.err;
    EXPECT_EQ(0u, rep.advice[0].find("capture of worn.wav: peak ")) << rep.advice[0];
  }
}

const worn_row noise_rows[] = {
    {"white noise at -5 dB, 300 baud", 300, {.snr_db = -5.0, .seed = 1}},
    {"white noise at 0 dB, 300 baud", 300, {.snr_db = 0.0, .seed = 2}},
    {"white noise at 8 dB, 300 baud", 300, {.snr_db = 8.0, .seed = 3}},
    {"white noise at +1 dB, 1200 baud", 1200, {.snr_db = 1.0, .seed = 4}},
    {"white noise at 5 dB, 1200 baud", 1200, {.snr_db = 5.0, .seed = 5}},
    {"white noise at 10 dB, 1200 baud", 1200, {.snr_db = 10.0, .seed = 6}},
    {"hiss through a narrow band and a swinging level, 1200 baud", 1200,
     {.low_hz = 200, .high_hz = 3500, .hiss_db = 18, .level_swing = 0.3, .snr_db = 20, .seed = 7}},
};

TEST(BestCli, EveryByteBackThroughNoise) {
  expect_every_byte_back(noise_rows, std::size(noise_rows));
}

// Noisy recordings, each with one block the vote leaves with a wrong sum and -matched unsure of
// the bits read wrong there: the block is mended, the file comes back whole, and neither the
// report nor the picture says its sums were right.
struct mended_row {
  double snr_db;
  uint32_t seed;
  const char* block;    // its number in the report
  const char* verdict;
};
const mended_row mended_rows[] = {
    {-6.0, 6, "3", "repaired, 1 bit"},
    {-6.5, 26, "3", "repaired, 2 bits"},
};

TEST(BestCli, BlockMendedFromItsSumsThroughNoise) {
  for (const mended_row& row : mended_rows) {
    SCOPED_TRACE(row.verdict);
    scoped_temp_dir dir;
    // Recorded by a run of its own: the modulator's phase carries from one recording to the
    // next within a process, and this material is near the edge.
    test_cli::record_program("rand", random_bytes(1024, row.seed), "-300", "clean.wav");
    bytes clean = read_file("clean.wav");
    clean.erase(clean.begin(), clean.begin() + 44);
    const reference ref = read_clean(300, clean);
    write_file("worn.wav", wear_out(clean, {.snr_db = row.snr_db, .seed = row.seed}));
    const run_result best = run_cli({"-300", "-best", "-picture", "worn.wav"});
    EXPECT_TRUE(gives_back(best, ref)) << best.err;
    const report rep = report_of(best.err);
    int mended = 0;
    for (const std::vector<std::string>& r : rep.rows) {
      if (r[7] == "sums right") continue;
      ++mended;
      EXPECT_EQ(row.block, r[2]);
      EXPECT_EQ(row.verdict, r[7]);
    }
    EXPECT_EQ(1, mended) << best.err;
    EXPECT_EQ(std::to_string(rep.rows.size() - 1) + " of " + std::to_string(rep.rows.size()) +
                  " blocks read right, 1 repaired from the sums",
              rep.summary);
    const std::string svg = test_support::read_text("worn.wav.svg");
    EXPECT_NE(std::string::npos, svg.find("class=\"box repaired\"")) << "the picture marks it";
    EXPECT_NE(std::string::npos, svg.find(std::string(": ") + row.verdict + ": both sums hold"));
  }
}

const worn_row speed_rows[] = {
    {"5% fast, 300 baud", 300, {.speed = 1.05, .snr_db = 20, .seed = 11}},
    {"5% slow, 1200 baud", 1200, {.speed = 0.95, .snr_db = 20, .seed = 12}},
    {"3% wow at 0.5 Hz, 300 baud", 300, {.wow_depth = 0.03, .wow_hz = 0.5, .snr_db = 25, .seed = 13}},
    {"3% wow at 2 Hz, 300 baud", 300, {.wow_depth = 0.03, .wow_hz = 2, .snr_db = 25, .seed = 14}},
    {"2% wow at 10 Hz, 300 baud", 300, {.wow_depth = 0.02, .wow_hz = 10, .snr_db = 25, .seed = 15}},
    {"3% wow at 2 Hz, 1200 baud", 1200, {.wow_depth = 0.03, .wow_hz = 2, .snr_db = 25, .seed = 16}},
    {"2% wow at 10 Hz, 1200 baud", 1200, {.wow_depth = 0.02, .wow_hz = 10, .snr_db = 25, .seed = 17}},
    {"6% drift and flutter, 300 baud", 300,
     {.drift = 0.06, .flutter_depth = 0.004, .flutter_hz = 12, .snr_db = 25, .seed = 18}},
    {"4% drift down, 1200 baud", 1200, {.drift = -0.04, .snr_db = 25, .seed = 19}},
};

TEST(BestCli, EveryByteBackThroughSpeedWowAndDrift) {
  expect_every_byte_back(speed_rows, std::size(speed_rows));
}

const worn_row dropout_rows[] = {
    {"2 ms dropouts, 300 baud", 300,
     {.dropouts = {{4.0, 0.002}, {8.0, 0.002}, {16.5, 0.002}}, .snr_db = 25, .seed = 21}},
    {"dropouts to a tenth, 1200 baud", 1200,
     {.dropouts = {{3.5, 0.002, 0.1}, {5.0, 0.003, 0.1}}, .snr_db = 25, .seed = 22}},
};

TEST(BestCli, EveryByteBackThroughDropouts) {
  expect_every_byte_back(dropout_rows, std::size(dropout_rows));
}

const worn_row stereo_rows[] = {
    {"stereo, right channel dead, 300 baud", 300,
     {.stereo = true, .right_gain = 0.0, .snr_db = 20, .seed = 31}},
    {"stereo, right channel dead, 1200 baud", 1200,
     {.stereo = true, .right_gain = 0.0, .snr_db = 20, .seed = 32}},
    {"channels a quarter of a millisecond apart, 300 baud", 300,
     {.stereo = true, .right_delay_ms = 0.25, .snr_db = 20, .seed = 33}},
    {"channels half a millisecond apart, 1200 baud", 1200,
     {.stereo = true, .right_delay_ms = 0.5, .snr_db = 20, .seed = 34}},
    {"right channel 6 dB weaker and lagging, 300 baud", 300,
     {.stereo = true, .right_gain = 0.5, .right_delay_ms = 0.3, .snr_db = 20, .seed = 35}},
    {"right channel 6 dB weaker and lagging, 1200 baud", 1200,
     {.stereo = true, .right_gain = 0.5, .right_delay_ms = 0.3, .snr_db = 20, .seed = 36}},
};

TEST(BestCli, EveryByteBackFromStereoLayouts) {
  expect_every_byte_back(stereo_rows, std::size(stereo_rows));
}

const worn_row rate_rows[] = {
    {"22050 Hz, 300 baud", 300, {.rate = 22050, .snr_db = 25, .seed = 41}},
    {"22050 Hz, 1200 baud", 1200, {.rate = 22050, .snr_db = 25, .seed = 42}},
    {"48000 Hz 8-bit, 1200 baud", 1200, {.rate = 48000, .bits = 8, .snr_db = 25, .seed = 43}},
    {"96000 Hz, 300 baud", 300, {.rate = 96000, .snr_db = 25, .seed = 44}},
    {"inverted, 300 baud", 300, {.invert = true, .snr_db = 20, .seed = 45}},
    {"inverted, 1200 baud", 1200, {.invert = true, .snr_db = 20, .seed = 46}},
    {"50 Hz hum above the tone, 300 baud", 300, {.hum = 1.5, .snr_db = 20, .seed = 47}},
    {"50 Hz hum, 1200 baud", 1200, {.hum = 0.8, .snr_db = 20, .seed = 48}},
};

TEST(BestCli, EveryByteBackAtEveryRateAndPolarity) {
  expect_every_byte_back(rate_rows, std::size(rate_rows));
}

TEST(BestCli, EveryByteBackFromRecordingsSoxResampled) {
  // At 11025 Hz, resampled by sox from the program's own 44100 Hz audio, the standard decoder
  // reads a 1200-baud record as garbage; at 22050 Hz it takes the silence before the leader
  // for a record of its own.
  REQUIRE_PEER("sox");
  for (const char* rate : {"11025", "22050"}) {
    SCOPED_TRACE(rate);
    scoped_temp_dir dir;
    const bytes clean = clean_samples(1200, rand_name, random_bytes(512, 5));
    const reference ref = read_clean(1200, clean);
    ASSERT_GE(wav_create("clean.wav", clean), 0);
    const run_result sox = run_command({"sox", "-D", "clean.wav", "-r", rate, "worn.wav"});
    ASSERT_EQ(0, sox.status) << sox.err;
    EXPECT_TRUE(gives_back(run_cli({"-1200", "-matched", "worn.wav"}), ref));
    EXPECT_TRUE(gives_back(run_cli({"-1200", "-best", "worn.wav"}), ref));
  }
}

// What the capture shows, and the first line of advice when a figure is off.
struct capture_row {
  const char* why;
  wear w;
  const char* advice;  // the start of the first line of advice; nullptr: none
};

const capture_row capture_rows[] = {
    {"a good capture", {.snr_db = 25, .seed = 51}, nullptr},
    {"5% fast", {.speed = 1.05, .snr_db = 25, .seed = 52}, "plays 5.0 % fast: check the deck's"},
    {"3% wow", {.wow_depth = 0.03, .wow_hz = 2, .snr_db = 25, .seed = 53}, "wow of 2.9 %: clean"},
    {"right channel dead", {.stereo = true, .right_gain = 0.0, .snr_db = 20, .seed = 54},
     "the right channel is nearly silent"},
    {"channels a quarter of a millisecond apart",
     {.stereo = true, .right_delay_ms = 0.25, .snr_db = 20, .seed = 55},
     "left and right alike only -0."},
    {"hum as loud as the tone", {.hum = 1.5, .snr_db = 20, .seed = 56}, "clipped "},
};

TEST(BestCli, TheCaptureSaysWhatIsOff) {
  const bytes clean = clean_samples(300, rand_name, random_bytes(300, 7));
  for (const capture_row& row : capture_rows) {
    SCOPED_TRACE(row.why);
    scoped_temp_dir dir;
    write_file("worn.wav", wear_out(clean, row.w));
    const run_result r = run_cli({"-best", "worn.wav"});
    const report rep = report_of(r.err);
    ASSERT_FALSE(rep.advice.empty()) << r.err;
    EXPECT_EQ(0u, rep.advice[0].find("capture of worn.wav: peak ")) << r.err;
    EXPECT_EQ(row.w.stereo, rep.advice[0].find(", left and right alike ") != std::string::npos);
    if (row.advice == nullptr) {
      EXPECT_EQ(1u, rep.advice.size()) << r.err;
    } else {
      ASSERT_LE(2u, rep.advice.size()) << r.err;
      EXPECT_EQ(0u, rep.advice[1].find(row.advice)) << rep.advice[1];
    }
  }
}

// A program's square wave copied to 16 bits reaches the ends of the scale by its own shape (its
// silence and its lows at the bottom, its highs a step below the top): no clipping. Digital
// silence carries no signal: no advice to record it louder. In either case the capture's line
// is the last one.
TEST(BestCli, NoAdviceForASquareWaveCopiedOrForSilence) {
  const bytes clean = clean_samples(300, rand_name, random_bytes(300, 7));
  bytes copy16;
  for (const uint8_t s : clean) put_le(copy16, static_cast<uint32_t>((s - 128) * 256) & 0xFFFF, 2);
  const struct {
    const char* why;
    bytes wav;
    const char* capture;  // the start of the last line
  } rows[] = {
      {"the program's own recording at 16 bits", pcm_wav(copy16, 44100, 1, 16),
       "capture of rec.wav: peak 0 dB, clipped 0.0 %, offset "},
      {"digital silence", pcm_wav(bytes(4 * 44100, 0), 44100, 1, 16),
       "capture of rec.wav: peak -42 dB, clipped 0.0 %, offset +0.0 %"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    scoped_temp_dir dir;
    write_file("rec.wav", row.wav);
    const run_result r = run_cli({"-best", "rec.wav"});
    const std::vector<std::string> lines = split(r.err, '\n');
    ASSERT_LE(2u, lines.size()) << r.err;
    EXPECT_EQ("", lines.back()) << r.err;
    EXPECT_EQ(0u, lines[lines.size() - 2].find(row.capture)) << r.err;
  }
}

TEST(BestCli, ACleanRecordingReadsAsWithoutIt) {
  // The same tape image and files; the report takes the listing's place, its rows the blocks
  // the listing lists (and the block without data that ends the program).
  for (int32_t baud : {300, 1200}) {
    SCOPED_TRACE(baud);
    scoped_temp_dir dir;
    ASSERT_GE(wav_create("tape.wav", clean_samples(baud, rand_name, random_bytes(300, 6))), 0);
    const std::string rate = "-" + std::to_string(baud);
    const run_result plain = run_cli({rate, "tape.wav"});
    const bytes image = read_file("tape.wav.bin"), file = read_file("RAND.B");
    const run_result best = run_cli({rate, "-best", "tape.wav"});
    EXPECT_EQ(0, best.status);
    EXPECT_EQ(0u, best.err.find(report_header)) << best.err;
    std::string listed;
    for (const std::vector<std::string>& row : report_of(best.err).rows) {
      if (row[1] != "end") listed += as_listing(row) + "\n";
      EXPECT_EQ(baud == 300 ? "read right by 3 of 3 readings" : "read alike by every reading",
                row[10]);
    }
    EXPECT_EQ(plain.err, listed);
    EXPECT_EQ(image, read_file("tape.wav.bin"));
    EXPECT_EQ(file, read_file("RAND.B"));
  }
}

// -- Takes ------------------------------------------------------------------------------------

// An 8-block program (7 blocks of 256 bytes and one of 100, then the block without data): its
// blocks' sizes on tape, and where block k's data lie in the clean recording.
const bytes eight_blocks = random_bytes(7 * 256 + 100, 77);
std::vector<size_t> eight_block_sizes() {
  std::vector<size_t> sizes(7, 82 + 256);
  sizes.push_back(82 + 100);
  sizes.push_back(82);
  return sizes;
}
double data_time(size_t block) {  // 40 bytes into block (1-based) k's data or end block
  const double at = cassette::block_times_300(eight_block_sizes())[block - 1];
  return at + (65 + 16 + (block == 9 ? 0 : 40)) * 11.0 / 300.0;
}

// The blocks of a tape image: number, address and data of each, in order.
std::vector<std::tuple<int, int, bytes>> blocks_of(const bytes& image) {
  std::vector<std::tuple<int, int, bytes>> out;
  for (const block300& b : parse_300(image).blocks)
    out.emplace_back(b.number, b.address, bytes(b.data.begin(), b.data.end()));
  return out;
}

// A take with dropouts of 30 ms (9 bits, more than any decoder reads through) in some blocks.
bytes take_with_dropouts(const bytes& clean, const std::vector<size_t>& blocks, uint32_t seed) {
  wear w{.snr_db = 25, .seed = seed};
  for (size_t b : blocks) w.dropouts.push_back({data_time(b), 0.03, 0.0});
  return wear_out(clean, w);
}

void expect_merged(const std::vector<std::vector<size_t>>& bad_blocks) {
  scoped_temp_dir dir;
  const bytes clean = clean_samples(300, rand_name, eight_blocks);
  const reference ref = read_clean(300, clean);
  std::vector<std::string> args{"-merge"};
  for (size_t t = 0; t < bad_blocks.size(); ++t) {
    const std::string name = "take" + std::to_string(t + 1) + ".wav";
    write_file(name, take_with_dropouts(clean, bad_blocks[t], static_cast<uint32_t>(t + 1)));
    args.push_back(name);
    const run_result alone = run_cli({"-best", name});
    EXPECT_FALSE(gives_back(alone, ref)) << name << " alone must not give the program back";
  }
  const run_result r = run_cli(args);
  EXPECT_TRUE(gives_back(r, ref)) << r.err;
  bytes composed;
  compose_binary(composed, 300, rand_name, 0x1000, eight_blocks);
  EXPECT_EQ(blocks_of(composed), blocks_of(read_file("take1.wav.bin")))
      << "the tape image holds each block once, in tape order";
  const report rep = report_of(r.err);
  ASSERT_EQ(9u, rep.rows.size()) << r.err;
  const std::vector<double> starts = cassette::block_times_300(eight_block_sizes());
  for (size_t b = 0; b < 9; ++b) {
    const std::vector<std::string>& row = rep.rows[b];
    SCOPED_TRACE(row[0] + "." + row[2]);
    // From the leader's first byte (the decoder may hear a few of them late) to the data sum.
    const double start = seconds_of(row[5]), end = seconds_of(row[6]);
    EXPECT_LE(starts[b] - 0.01, start);
    EXPECT_GE(starts[b] + 0.3, start);
    const double sum_ends = starts[b] + eight_block_sizes()[b] * 11.0 / 300.0;
    EXPECT_NEAR(sum_ends, end, 0.05);
    EXPECT_EQ("sums right", row[7]);
    const std::string takes = std::to_string(bad_blocks.size());
    EXPECT_NE(std::string::npos, row[10].find(", found in " + takes + " of " + takes + " takes"));
  }
  EXPECT_EQ("9 of 9 blocks read right", rep.summary);
}

TEST(MergeCli, TwoTakesEachWithDropoutsInOtherBlocks) {
  expect_merged({{2, 5, 7}, {1, 4, 8}});
}

TEST(MergeCli, ThreeTakesEachBlockBadInOne) {
  expect_merged({{1, 4, 7}, {2, 5, 8}, {3, 6, 9}});
}

TEST(MergeCli, ABlockDamagedInEveryTakeIsVotedFromTheirGoodStretches) {
  // Three takes with a dropout of 40 ms or more (20 ms at 1200 baud) in one block, each at
  // another place: a byte lost there shifts the rest of the block, so the takes are lined up by
  // content before the vote.
  struct dropout_at {
    double at_byte, seconds;  // bytes into the block's data (record's at 1200 baud), length
  };
  const struct {
    int32_t baud;
    bytes program;
    double data_at;  // where the damaged block's data begin in the clean recording
    size_t block;    // its line in the report (300 baud, where its sums must hold)
    std::vector<dropout_at> dropouts;
  } cases[] = {
      {300, eight_blocks,
       cassette::block_times_300(eight_block_sizes())[2] + (65 + 16) * 11.0 / 300.0, 2,
       {{30, 0.04}, {120, 0.05}, {210, 0.045}}},
      {1200, random_bytes(512, 78), 1.0 + (255 + 17) * 11.0 / 1200.0, 0,
       {{60, 0.02}, {250, 0.025}, {430, 0.022}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    scoped_temp_dir dir;
    const bytes clean = clean_samples(c.baud, rand_name, c.program);
    const reference ref = read_clean(c.baud, clean);
    const std::string baud = "-" + std::to_string(c.baud);
    std::vector<std::string> args{baud, "-merge"};
    for (size_t t = 0; t < c.dropouts.size(); ++t) {
      const std::string name = "take" + std::to_string(t + 1) + ".wav";
      wear w{.snr_db = 25, .seed = static_cast<uint32_t>(t + 31)};
      w.dropouts.push_back({c.data_at + c.dropouts[t].at_byte * 11.0 / c.baud,
                            c.dropouts[t].seconds, 0.0});
      write_file(name, wear_out(clean, w));
      args.push_back(name);
      EXPECT_FALSE(gives_back(run_cli({baud, "-best", name}), ref)) << name << " alone";
    }
    const run_result r = run_cli(args);
    EXPECT_TRUE(gives_back(r, ref)) << r.err;
    if (c.baud != 300) continue;
    const report rep = report_of(r.err);
    ASSERT_LT(c.block, rep.rows.size()) << r.err;
    EXPECT_EQ("sums right", rep.rows[c.block][7]) << r.err;
    EXPECT_EQ("vote of 3 takes", rep.rows[c.block][8]) << r.err;
  }
}

TEST(MergeCli, TakesOfDifferentTapesKeepEveryBlockOfEach) {
  scoped_temp_dir dir;
  const tape_name one = {'O', 'N', 'E', ' ', ' ', ' ', '.', 'B'};
  const tape_name two = {'T', 'W', 'O', ' ', ' ', ' ', '.', 'B'};
  write_file("one.wav", wear_out(clean_samples(300, one, random_bytes(40, 1)), {.seed = 1}));
  write_file("two.wav", wear_out(clean_samples(300, two, random_bytes(50, 2)), {.seed = 2}));
  ASSERT_EQ(0, run_cli({"one.wav"}).status);
  ASSERT_EQ(0, run_cli({"two.wav"}).status);
  const bytes one_file = read_file("ONE.B"), two_file = read_file("TWO.B");
  std::remove("ONE.B");
  std::remove("TWO.B");
  const run_result r = run_cli({"-merge", "one.wav", "two.wav"});
  EXPECT_EQ(0, r.status) << r.err;
  const report rep = report_of(r.err);
  ASSERT_EQ(4u, rep.rows.size()) << r.err;
  EXPECT_EQ("ONE   .B.1\t1000 40", as_listing(rep.rows[0]));
  EXPECT_EQ("TWO   .B.1\t1000 50", as_listing(rep.rows[2]));
  EXPECT_EQ(std::vector<std::string>{"two.wav shares no block with the takes before it: a take "
                                     "of another tape?"},
            rep.between);
  EXPECT_EQ("4 of 4 blocks read right", rep.summary);
  EXPECT_EQ(one_file, read_file("ONE.B"));
  EXPECT_EQ(two_file, read_file("TWO.B"));
}

TEST(MergeCli, ATakeThatIsNotAWavGivesTheOrdinaryMessages) {
  scoped_temp_dir dir;
  write_file("tape.wav", wear_out(clean_samples(300, rand_name, random_bytes(20, 3)), {}));
  write_text("notes.txt", "not a recording\n");
  // -merge reads every take before it writes anything.
  const run_result merged = run_cli({"-merge", "tape.wav", "notes.txt"});
  EXPECT_EQ(1, merged.status);
  EXPECT_EQ("Cannot open notes.txt\nCannot read notes.txt", merged.err);
  EXPECT_FALSE(file_exists("RAND.B"));
  // -best goes recording by recording, as without it.
  const run_result best = run_cli({"-best", "tape.wav", "notes.txt"});
  EXPECT_EQ(1, best.status);
  EXPECT_EQ("RAND  .B.1\t1000 20", as_listing(report_of(best.err).rows.at(0))) << best.err;
  EXPECT_EQ("2 of 2 blocks read right", report_of(best.err).summary);
  const std::string end = "\nCannot open notes.txt\nCannot read notes.txt";
  EXPECT_EQ(best.err.size() - end.size(), best.err.rfind(end)) << best.err;
  EXPECT_TRUE(file_exists("RAND.B"));
  // At 600 baud the run ends after the tape image, with no listing and no report.
  const run_result slow = run_cli({"-600", "-best", "tape.wav"});
  EXPECT_EQ(1, slow.status);
  EXPECT_EQ("", slow.err);
  EXPECT_TRUE(file_exists("tape.wav.bin"));
}

}  // namespace

// -- -report ----------------------------------------------------------------------------------

namespace {

// -report FILE: the header and the rows of every recording's report as tab-separated values,
// the same rows standard error shows; the option implies -best.
TEST(ReportCli, TheFileHoldsTheRowsOfEveryRecording) {
  scoped_temp_dir dir;
  const tape_name other = {'O', 'T', 'H', 'E', 'R', ' ', '.', 'B'};
  write_file("a.wav", wear_out(clean_samples(300, rand_name, random_bytes(40, 8)), {.seed = 8}));
  write_file("b.wav", wear_out(clean_samples(300, other, random_bytes(30, 9)), {.seed = 9}));
  const run_result r = run_cli({"-report", "report.tsv", "a.wav", "b.wav"});
  ASSERT_EQ(0, r.status) << r.err;
  std::string rows;
  for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
    if (split(r.err.substr(at, end - at), '\t').size() == 11 &&
        r.err.compare(at, report_header.size(), report_header) != 0)
      rows += r.err.substr(at, end + 1 - at);
  EXPECT_EQ(4u, split(rows, '\n').size() - 1) << r.err;  // two blocks and two end blocks
  EXPECT_EQ(report_header + rows, read_text("report.tsv"));
  EXPECT_NE(std::string::npos, rows.find("\tb.wav\t")) << "each row names its recording";
  EXPECT_TRUE(file_exists("RAND.B"));
  EXPECT_TRUE(file_exists("OTHER.B"));
}

// The report file is an output like the others: never one of the inputs, nor another output,
// nor replaced by a file from the tape.
TEST(ReportCli, TheFileIsNeverAnInputNorAnotherOutputNorATapeFile) {
  scoped_temp_dir dir;
  write_file("a.wav", wear_out(clean_samples(300, rand_name, random_bytes(40, 8)), {.seed = 8}));
  const bytes recording = read_file("a.wav");
  run_result r = run_cli({"-report", "a.wav", "a.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot write a.wav: it is the input a.wav", r.err);
  EXPECT_EQ(recording, read_file("a.wav"));

  // However the path is written: relative, through "..", or absolute.
  const std::string here = std::filesystem::current_path().string();
  const std::string up = "../" + std::filesystem::current_path().filename().string() + "/";
  for (const std::string& image : std::vector<std::string>{"a.wav.bin", "./a.wav.bin",
                                                          up + "a.wav.bin", here + "/a.wav.bin"}) {
    write_file("a.wav.bin", {1, 2, 3});
    r = run_cli({"-report", image, "a.wav"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Cannot write " + image + ": it is another output of the run", r.err);
    EXPECT_EQ((bytes{1, 2, 3}), read_file("a.wav.bin")) << image;
  }

  r = run_cli({"-report", "RAND.B", "a.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("Cannot write RAND.B\n")) << r.err;
  EXPECT_EQ(0u, read_text("RAND.B").find(report_header));

  r = run_cli({"-report", "no-such-dir/report.tsv", "a.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot write no-such-dir/report.tsv", r.err);

  // A FIFO (a script reading the report as it comes) is written into, not replaced.
  ASSERT_EQ(0, ::mkfifo("rows", 0600));
  std::string read_back;
  std::thread reader([&read_back] {
    std::ifstream from("rows");
    read_back.assign(std::istreambuf_iterator<char>(from), {});
  });
  r = run_cli({"-report", "rows", "a.wav"});
  reader.join();
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, read_back.find(report_header)) << read_back;
  EXPECT_NE(std::string::npos, read_back.find("\ta.wav\t")) << read_back;
  struct stat st;
  ASSERT_EQ(0, ::stat("rows", &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // With nothing after it, like the other value options: the usage line.
  r = run_cli({"-report"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.err.find("fsktape [-300|-1200]")) << r.err;
}

}  // namespace

// -- Readings that disagree -------------------------------------------------------------------

// Where no sum tells a right reading from a wrong one, -best weighs each reading by what it
// shows about itself. Each row is a recording on which one of -best's readings (the standard
// decoder, the same smoothed, -matched) reads more than the others: -best must read at least
// as much as the best of them.
namespace {
namespace evidence {

enum class material : uint8_t {
  records,   // 1200 baud: eight programs, one record each, a second of silence before each
  no_blocks, // bytes with no block or record around them, as a tape image played back
};

struct row {
  const char* why;
  int32_t baud;
  material kind;
  wear w;
  std::vector<std::string> sox;  // effects sox applies after the chain (none: no sox)
  bool chain = true;             // false: sox works on the program's own clean recording
};

tape_name record_name(size_t k) {
  return {'P', 'R', 'O', 'G', static_cast<uint8_t>('1' + k), ' ', '.', 'B'};
}

// The clean recording (without its WAV header) and its tape image.
std::pair<bytes, bytes> clean_recording(const row& r) {
  const std::string path = "clean.wav";
  ::unlink(path.c_str());
  bytes image;
  if (r.kind == material::records) {
    for (size_t k = 0; k < 8; ++k) {
      const bytes data = random_bytes(200 + 40 * k, 300 + static_cast<uint32_t>(k));
      EXPECT_GE(image_to_wav(path, r.baud, record_name(k), 0x1000, data), 0);
      bytes one;
      compose_binary(one, r.baud, record_name(k), 0x1000, data);
      append(image, one);
    }
  } else {
    image = random_bytes(r.baud == 300 ? 600 : 2400, 99);
    write_file("clean.bin", image);
    EXPECT_EQ(0, run_cli({"-" + std::to_string(r.baud), "clean.bin"}).status);
    std::rename("clean.bin.wav", path.c_str());
    std::remove("clean.bin");
  }
  bytes samples = read_file(path);
  ::unlink(path.c_str());
  samples.erase(samples.begin(),
                samples.begin() + std::min<std::ptrdiff_t>(44, std::ssize(samples)));
  return {samples, image};
}

// How well a reading's image matches the clean one: their longest common subsequence, as a
// share of the longer of the two (so that bytes made up of hiss count against it).
double share_read(const bytes& clean, const bytes& read) {
  std::vector<uint32_t> row(read.size() + 1, 0), next(read.size() + 1, 0);
  for (size_t i = clean.size(); i-- > 0;) {
    for (size_t j = read.size(); j-- > 0;)
      next[j] = clean[i] == read[j] ? row[j + 1] + 1 : std::max(row[j], next[j + 1]);
    std::swap(row, next);
  }
  const size_t longer = std::max(clean.size(), read.size());
  return longer == 0 ? 1.0 : static_cast<double>(row[0]) / static_cast<double>(longer);
}

// The records of the clean image that a reading's image holds byte for byte.
int records_read(const bytes& clean, const bytes& read) {
  int found = 0;
  for (const record1200& r : parse_1200(clean).records)
    found += cassette::holds(read, bytes(clean.begin() + static_cast<std::ptrdiff_t>(r.at),
                                         clean.begin() + static_cast<std::ptrdiff_t>(r.end)));
  return found;
}

}  // namespace evidence

const evidence::row evidence_rows[] = {
    {"two channels 0.34 ms apart mixed to mono, 1200 baud", 1200, evidence::material::no_blocks,
     {.stereo = true, .right_delay_ms = 0.34, .snr_db = 30, .seed = 51}, {"channels", "1"}},
    {"two channels 0.36 ms apart mixed to mono, records at 1200 baud", 1200,
     evidence::material::records,
     {.stereo = true, .right_delay_ms = 0.36, .snr_db = 40, .seed = 52}, {"channels", "1"}},
    {"two channels 0.34 ms apart mixed to mono, records at 1200 baud", 1200,
     evidence::material::records,
     {.stereo = true, .right_delay_ms = 0.34, .snr_db = 40, .seed = 52}, {"channels", "1"}},
    {"tremolo of 99 % at 2 Hz, 1200 baud", 1200, evidence::material::no_blocks,
     {.snr_db = 30, .seed = 53}, {"tremolo", "2", "99"}},
    {"tremolo of 99 % at 2 Hz, records at 1200 baud", 1200, evidence::material::records,
     {.snr_db = 30, .seed = 54}, {"tremolo", "2", "99"}},
    {"5 % wow at 4 Hz, records at 1200 baud", 1200, evidence::material::records,
     {.wow_depth = 0.05, .wow_hz = 4, .snr_db = 30, .seed = 55}, {}},
    {"a notch at 1200 Hz, 1200 baud", 1200, evidence::material::no_blocks, {},
     {"bandreject", "1200", "100h"}, false},
    {"a narrow notch at 1200 Hz, 1200 baud", 1200, evidence::material::no_blocks, {},
     {"bandreject", "1200", "20h"}, false},
    {"a notch at 1200 Hz, records at 1200 baud", 1200, evidence::material::records,
     {.snr_db = 30, .seed = 56}, {"bandreject", "1200", "100h"}},
    {"a notch at 2400 Hz, 300 baud", 300, evidence::material::no_blocks,
     {.snr_db = 30, .seed = 57}, {"bandreject", "2400", "20h"}},
};

TEST(BestCli, NeverBelowTheBestOfItsReadings) {
  REQUIRE_PEER("sox");
  for (const evidence::row& row : evidence_rows) {
    SCOPED_TRACE(row.why);
    scoped_temp_dir dir;
    const auto [clean, image] = evidence::clean_recording(row);
    write_file("chain.wav", row.chain ? wear_out(clean, row.w) : pcm_wav(clean, 44100, 1, 8));
    std::vector<std::string> sox{"sox", "-D", "chain.wav", "-b", "16", "worn.wav"};
    sox.insert(sox.end(), row.sox.begin(), row.sox.end());
    if (row.sox.empty()) std::rename("chain.wav", "worn.wav");
    else ASSERT_EQ(0, run_command(sox).status);
    const std::string baud = "-" + std::to_string(row.baud);
    struct way {
      const char* name;
      std::vector<std::string> args;
      double share = 0.0;
      int records = 0;
    };
    way ways[] = {{"standard", {baud, "worn.wav"}},
                  {"smoothed", {baud, "-s", "9", "worn.wav"}},  // as -best smooths it
                  {"matched", {baud, "-matched", "worn.wav"}},
                  {"best", {baud, "-best", "worn.wav"}}};
    std::string scores;  // every reading's, for the message
    for (way& w : ways) {
      std::remove("worn.wav.bin");
      run_cli(w.args);
      const bytes read = read_file("worn.wav.bin");
      w.share = evidence::share_read(image, read);
      if (row.kind == evidence::material::records) w.records = evidence::records_read(image, read);
      char line[80];
      std::snprintf(line, sizeof line, "%s %.2f %% of the bytes, %d records; ", w.name,
                    100.0 * w.share, w.records);
      scores += line;
    }
    // On a tape of records, the records read right are what counts; elsewhere the bytes.
    const way& best = ways[3];
    for (size_t k = 0; k < 3; ++k) {
      if (row.kind == evidence::material::records)
        EXPECT_GE(best.records, ways[k].records) << ways[k].name << ": " << scores;
      else
        EXPECT_GE(best.share + 1e-9, ways[k].share) << ways[k].name << ": " << scores;
    }
  }
}

}  // namespace
