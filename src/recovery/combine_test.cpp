// Combining readings made by hand: each row spoils the readings of one tape the way a worn tape
// spoils a decoder's reading, and the combination must give the tape's bytes back.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/recovery.hpp"
#include "recovery/test_readings.hpp"
#include "tapeformat/block300.hpp"

namespace {

using namespace test_readings;

// The readings of the standard decoder, its smoothed reading and the matched decoder, in that
// order (readings[0], [1], [2]), of one burst of 64 bytes at 600 baud, where the combination is
// the vote alone.
constexpr int32_t vote_baud = 600;
const std::vector<uint8_t> tape_bytes = random_bytes(64, 7);
const int64_t step = byte_frames(vote_baud);
const int64_t first = rate;  // the burst's first byte

struct vote_case {
  const char* why;
  std::function<void(std::vector<way_reading>&)> spoil;
};

const vote_case vote_cases[] = {
    {"three readings alike", [](std::vector<way_reading>&) {}},
    {"bytes the matched reading lost in a dropout come from the others",
     [](std::vector<way_reading>& r) {
       for (size_t i = 0; i < 3; ++i) lose(r[2], 0, 10);
     }},
    {"bytes the standard decoder lost come from the matched reading, and its stray bytes go",
     [](std::vector<way_reading>& r) {
       for (size_t w = 0; w < 2; ++w) {
         for (size_t i = 0; i < 5; ++i) lose(r[w], 0, 20);
         add_stray(r[w], 0, first + 20 * step + step / 3, 0x5A);
         add_stray(r[w], 0, first + 23 * step + step / 2, 0xA5);
       }
     }},
    {"hiss the standard decoder took for bytes before the tape goes",
     [](std::vector<way_reading>& r) {
       r[0].reading.bursts.insert(r[0].reading.bursts.begin(),
                                  burst_of({0x01, 0xAA}, rate / 4, step * 3 / 2));
     }},
    {"the standard decoder's two readings err alike, the matched reading is sure: it wins",
     [](std::vector<way_reading>& r) {
       r[0].reading.bursts[0].bytes[7] ^= 0x10;
       r[1].reading.bursts[0].bytes[7] ^= 0x10;
     }},
    {"the matched reading is unsure of a byte it reads otherwise: it loses",
     [](std::vector<way_reading>& r) {
       r[2].reading.bursts[0].bytes[7] ^= 0x10;
       r[2].reading.bursts[0].confidence[7] = -5.0f;
     }},
    {"a reading in step on a grid of its own, half a byte off, adds nothing",
     [](std::vector<way_reading>& r) {
       r[1].reading.bursts[0] =
           burst_of(random_bytes(64, 8), first + step / 2, step);
     }},
    {"the standard reading lost in hiss, the smoothed one lost otherwise: the matched one wins",
     [](std::vector<way_reading>& r) {
       r[0].reading.bursts[0].bytes = random_bytes(64, 9);
       r[1].reading.bursts[0].bytes = random_bytes(64, 10);
       for (size_t i = 0; i < 64; i += 4) r[1].reading.bursts[0].bytes[i] = tape_bytes[i];
     }},
    {"the matched reading reads garbage, fairly sure of it, where the standard decoder's two "
     "readings agree: they win",
     [](std::vector<way_reading>& r) {
       r[2].reading.bursts[0].bytes = random_bytes(64, 11);
       for (float& c : r[2].reading.bursts[0].confidence) c = 4.0f;
     }},
    {"the standard decoder's two readings agree on garbage framed in step, the matched reading is "
     "sure of every bit: it wins",
     [](std::vector<way_reading>& r) {
       r[0].reading.bursts[0].bytes = random_bytes(64, 11);
       r[1].reading.bursts[0].bytes = random_bytes(64, 11);
     }},
    {"a reading without bytes takes no part",
     [](std::vector<way_reading>& r) { r[1].reading.bursts.clear(); }},
};

TEST(Combine, TheVoteGivesTheTapeBack) {
  for (const vote_case& c : vote_cases) {
    std::vector<way_reading> readings = alike({standard, smoothed, matched}, {tape_bytes}, vote_baud);
    c.spoil(readings);
    const combined_tape tape = combine_readings(readings, vote_baud, 0);
    EXPECT_EQ(tape_bytes, tape.image) << c.why;
    ASSERT_EQ(tape.image.size(), tape.origin.size()) << c.why;
    for (size_t i = 0; i < tape.origin.size(); ++i)
      EXPECT_EQ(first + static_cast<int64_t>(i) * step, tape.origin[i].frame)
          << c.why << ", byte " << i;
  }
}

// Taking the matched reading's bytes into the combination instead of copying them combines
// alike, empties that reading's bytes but keeps its bursts' frames and speeds, and leaves the
// standard decoder's readings as they were.
TEST(Combine, TakingTheMatchedBytesCombinesAlike) {
  for (const vote_case& c : vote_cases) {
    std::vector<way_reading> readings = alike({standard, smoothed, matched}, {tape_bytes}, vote_baud);
    c.spoil(readings);
    for (way_reading& w : readings)
      for (burst_reading& b : w.reading.bursts) b.speeds = {{b.first_frame, 1.01f}};
    const std::vector<way_reading> before = readings;
    const combined_tape copied = combine_readings(readings, vote_baud, 0);
    const combined_tape taken = combine_readings_taking(readings, vote_baud, 0);
    EXPECT_EQ(copied.image, taken.image) << c.why;
    ASSERT_EQ(copied.origin.size(), taken.origin.size()) << c.why;
    for (size_t i = 0; i < copied.origin.size(); ++i) {
      const byte_origin &x = copied.origin[i], &y = taken.origin[i];
      EXPECT_TRUE(x.frame == y.frame && x.reading == y.reading && x.present == y.present &&
                  x.agreeing == y.agreeing && x.alike == y.alike &&
                  x.doubt().bit[0] == y.doubt().bit[0] && x.doubt().margin[0] == y.doubt().margin[0])
          << c.why << ", byte " << i;
    }
    EXPECT_EQ(copied.dropped, taken.dropped) << c.why;
    for (size_t r = 0; r < readings.size(); ++r) {
      const tape_reading &now = readings[r].reading, &was = before[r].reading;
      ASSERT_EQ(was.bursts.size(), now.bursts.size()) << c.why;
      for (size_t b = 0; b < now.bursts.size(); ++b) {
        EXPECT_EQ(was.bursts[b].first_frame, now.bursts[b].first_frame);
        EXPECT_EQ(was.bursts[b].last_frame, now.bursts[b].last_frame);
        EXPECT_EQ(was.bursts[b].speeds.size(), now.bursts[b].speeds.size());
        EXPECT_EQ(is_matched(readings[r].way) ? std::vector<uint8_t>{} : was.bursts[b].bytes,
                  now.bursts[b].bytes)
            << c.why << ", reading " << r;
      }
    }
  }
}

// A tape long enough to be voted in pieces side by side: every piece, and the slots where one
// ends and the next begins, gives the tape back, each reading's spoilt bytes mended by the
// others, wherever they fall.
TEST(Combine, ALongTapeVotedInPiecesGivesTheTapeBack) {
  const std::vector<uint8_t> long_tape = random_bytes(100000, 12);
  std::vector<way_reading> r = alike({standard, smoothed, matched}, {long_tape}, vote_baud);
  for (size_t i = 0; i < long_tape.size(); i += 97) r[i % 2].reading.bursts[0].bytes[i] ^= 0x21;
  for (size_t i = 24; i-- > 0;) lose(r[2], 0, 1000 + i * 4093);  // from the last, so each stays
  const combined_tape tape = combine_readings(r, vote_baud, 0);
  EXPECT_EQ(long_tape, tape.image);
  EXPECT_EQ(0, tape.dropped);
}

TEST(Combine, NothingToCombine) {
  EXPECT_TRUE(combine_readings({}, 300, 0).image.empty());
  std::vector<way_reading> silent = alike({standard, matched}, {}, 300);
  const combined_tape tape = combine_readings(silent, 300, 0);
  EXPECT_TRUE(tape.image.empty());
  EXPECT_TRUE(tape.blocks.empty());
}

const tape_name hello = {'H', 'E', 'L', 'L', 'O', ' ', '.', 'B'};

// Three blocks, each its own burst: two binary blocks and the block without data after them.
std::vector<std::vector<uint8_t>> three_blocks() {
  return {block(hello, 1, 1, 0x1000, random_bytes(256, 1)),
          block(hello, 1, 2, 0x1100, random_bytes(40, 2)), block(hello, 0, 3, 0x1128, {})};
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& bursts) {
  std::vector<uint8_t> all;
  for (const auto& b : bursts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST(Combine300, KeepsEachBlockWhereItsSumsHold) {
  // The standard reading spoils the first block's data, the matched one the second's, the
  // smoothed one both: no reading is right, and no byte-by-byte vote is needed.
  const auto bursts = three_blocks();
  std::vector<way_reading> r = alike({standard, smoothed, matched}, bursts, 300);
  r[0].reading.bursts[0].bytes[data + 19] ^= 0x01;
  r[1].reading.bursts[0].bytes[data + 19] ^= 0x01;
  r[1].reading.bursts[1].bytes[data + 9] ^= 0x80;
  r[2].reading.bursts[1].bytes[data + 9] ^= 0x80;  // and sure of it
  const combined_tape tape = combine_readings(r, 300, 0);
  EXPECT_EQ(joined(bursts), tape.image);
  ASSERT_EQ(3u, tape.blocks.size());
  const int32_t from[] = {2, 0, 0};  // matched, standard, standard
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(block_verdict::sums_right, tape.blocks[b].verdict) << b;
    EXPECT_EQ(from[b], tape.blocks[b].reading) << b;
  }
  EXPECT_EQ(1, tape.blocks[0].agreeing) << "the matched reading alone reads one of its bytes so";
  EXPECT_EQ(1, tape.blocks[0].disputed);
}

TEST(Combine300, ABlockRightByChanceLosesToTheOneTheVoteBacks) {
  // Two data bytes of the standard reading's first block are off by +1 and -1: its sums still
  // hold. The matched reading has the block right; the smoothed one lost it.
  const auto bursts = three_blocks();
  std::vector<way_reading> r = alike({standard, smoothed, matched}, bursts, 300);
  r[0].reading.bursts[0].bytes[data + 19] += 1;
  r[0].reading.bursts[0].bytes[data + 20] -= 1;
  r[1].reading.bursts.erase(r[1].reading.bursts.begin());
  const combined_tape tape = combine_readings(r, 300, 0);
  EXPECT_EQ(joined(bursts), tape.image);
  ASSERT_EQ(3u, tape.blocks.size());
  EXPECT_EQ(2, tape.blocks[0].reading);
}

TEST(Combine300, ABlockNoReadingHasRightComesFromTheVote) {
  // Each reading spoils another byte of the second block: the vote mends it.
  const auto bursts = three_blocks();
  std::vector<way_reading> r = alike({standard, smoothed, matched}, bursts, 300);
  r[0].reading.bursts[1].bytes[data + 30] ^= 0x04;
  r[1].reading.bursts[1].bytes[data + 31] ^= 0x04;
  r[2].reading.bursts[1].bytes[data + 32] ^= 0x04;
  r[2].reading.bursts[1].confidence[data + 32] = 1.0f;  // a decoder's slip is seldom sure
  const combined_tape tape = combine_readings(r, 300, 0);
  EXPECT_EQ(joined(bursts), tape.image);
  ASSERT_EQ(3u, tape.blocks.size());
  EXPECT_EQ(from_vote, tape.blocks[1].reading);
  EXPECT_EQ(block_verdict::sums_right, tape.blocks[1].verdict);
  EXPECT_EQ(3, tape.blocks[1].disputed);
}

TEST(Combine300, AVotedSyncByteDoesNotSwallowAKeptBlock) {
  // All readings take two bytes of the hiss before the second block's leader for 0x00 and 0x01:
  // the "block" of that 0x01 would run over the second block, which every reading has right
  // but which the extractor would not find in any of them.
  const auto bursts = three_blocks();
  std::vector<way_reading> r = alike({standard, smoothed, matched}, bursts, 300);
  for (way_reading& w : r) {
    const int64_t leader = w.reading.bursts[1].starts.front();
    add_stray(w, 1, leader - 12 * byte_300, 0x00, 10.0f);
    add_stray(w, 1, leader - 10 * byte_300, 0x01, 10.0f);
  }
  const combined_tape tape = combine_readings(r, 300, 0);
  std::vector<uint8_t> expected = joined(bursts);
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(bursts[0].size()), 0x00);
  EXPECT_EQ(expected, tape.image);
  EXPECT_EQ(1, tape.dropped);
  const parsed300 parsed = parse_300(tape.image);
  ASSERT_EQ(3u, parsed.blocks.size());
  EXPECT_EQ(2, parsed.blocks[1].number);
}

TEST(Combine300, AnEndBlockTheVoteLeavesWithoutLeaderStillEndsItsFile) {
  // The standard decoder's readings read a byte 0x42 right after the block without data, which
  // the matched reading ends its burst with. Kept whole from the matched reading and followed by
  // the vote's 0x42, that block would read as one of 256 bytes and swallow the next file's
  // first block; a leader byte after it keeps it the block without data it is.
  std::vector<std::vector<uint8_t>> bursts = three_blocks();
  bursts.push_back(block(hello, 1, 1, 0x2000, random_bytes(16, 3)));
  std::vector<way_reading> r = alike({standard, smoothed, matched}, bursts, 300);
  for (size_t w = 0; w < 2; ++w) {
    burst_reading& b = r[w].reading.bursts[2];
    b.bytes.push_back(0x42);
    b.starts.push_back(b.starts.back() + byte_300);
    b.last_frame += byte_300;
  }
  const combined_tape tape = combine_readings(r, 300, 0);
  const parsed300 parsed = parse_300(tape.image);
  ASSERT_EQ(4u, parsed.blocks.size());
  EXPECT_TRUE(parsed.blocks[2].empty_end_block);
  EXPECT_EQ(0xFF, tape.image[parsed.blocks[2].end]);
  EXPECT_EQ(0x42, tape.image[parsed.blocks[2].end + 1]);
  EXPECT_EQ(0x2000, parsed.blocks[3].address);
  ASSERT_EQ(4u, tape.blocks.size());
  EXPECT_EQ(block_verdict::sums_right, tape.blocks[3].verdict);
}

}  // namespace
