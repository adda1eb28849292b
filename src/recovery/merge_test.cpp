// Pooling takes made by hand: each take is one tape, spoilt in other places, and the pooled tape
// must hold each block once, right where some take has it right, in tape order.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/recovery.hpp"
#include "recovery/test_readings.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"

namespace {

using namespace test_readings;

const tape_name one = {'O', 'N', 'E', ' ', ' ', ' ', '.', 'B'};
const tape_name two = {'T', 'W', 'O', ' ', ' ', ' ', '.', 'B'};

// A program of four blocks and the block without data, each block its own burst.
std::vector<std::vector<uint8_t>> program(const tape_name& name, uint32_t seed) {
  std::vector<std::vector<uint8_t>> bursts;
  for (int32_t b = 0; b < 4; ++b)
    bursts.push_back(block(name, 1, b + 1, 0x1000 + 0x100 * b, random_bytes(64, seed + b)));
  bursts.push_back(block(name, 0, 5, 0x1400, {}));
  return bursts;
}

bool holds(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& bursts) {
  std::vector<uint8_t> all;
  for (const auto& b : bursts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

// A take read the standard way alone (every sum error stays), as take number t.
combined_tape take_of(const std::vector<std::vector<uint8_t>>& bursts, int32_t t,
                      int32_t baud = 300) {
  return combine_readings(alike({standard}, bursts, baud), baud, t);
}

// The blocks a tape image splits into, as (number, data) pairs.
std::vector<std::pair<int, std::vector<uint8_t>>> blocks_of(const std::vector<uint8_t>& image) {
  std::vector<std::pair<int, std::vector<uint8_t>>> out;
  for (const block300& b : parse_300(image).blocks)
    out.emplace_back(b.number, std::vector<uint8_t>(b.data.begin(), b.data.end()));
  return out;
}

TEST(Merge, EachBlockFromATakeInWhichItReadsRight) {
  // Take 0 spoils blocks 2 and 4, take 1 block 1, take 2 block 3: every block is right in
  // some take, and no take has them all.
  const auto tape = program(one, 10);
  std::vector<combined_tape> takes;
  const std::vector<std::vector<size_t>> spoilt = {{1, 3}, {0}, {2}};
  for (size_t t = 0; t < spoilt.size(); ++t) {
    auto bursts = tape;
    for (size_t b : spoilt[t]) bursts[b][data + 5] ^= 0x20;
    takes.push_back(take_of(bursts, static_cast<int32_t>(t)));
  }
  const combined_tape merged = merge_takes(takes, 300);
  EXPECT_EQ(joined(tape), merged.image);
  ASSERT_EQ(5u, merged.blocks.size());
  const int32_t from[] = {0, 1, 0, 1, 0};  // the first take that reads it right
  for (size_t b = 0; b < 5; ++b) {
    EXPECT_EQ(block_verdict::sums_right, merged.blocks[b].verdict) << b;
    EXPECT_EQ(from[b], merged.blocks[b].take) << b;
    EXPECT_EQ(3, merged.blocks[b].takes_with_it) << b;
    // Where each take has it, for a picture of each take.
    ASSERT_EQ(3u, merged.blocks[b].versions.size()) << b;
    for (int32_t t = 0; t < 3; ++t) {
      EXPECT_EQ(t, merged.blocks[b].versions[t].take) << b;
      EXPECT_EQ(b, merged.blocks[b].versions[t].block) << b;
    }
  }
  EXPECT_TRUE(merged.lone_takes.empty());
  EXPECT_EQ((std::vector<int32_t>{1, 1, 1}), merged.take_readings);
}

TEST(Merge, ABlockLostInOneTakeGoesInItsPlace) {
  // Take 0 lost block 3 whole (a dropout as long as the block), take 1 block 1's data.
  const auto tape = program(one, 20);
  auto lost = tape;
  lost.erase(lost.begin() + 2);
  auto spoilt = tape;
  spoilt[0][data + 9] ^= 0x01;
  const combined_tape merged = merge_takes({take_of(lost, 0), take_of(spoilt, 1)}, 300);
  EXPECT_EQ(blocks_of(joined(tape)), blocks_of(merged.image));
  ASSERT_EQ(5u, merged.blocks.size());
  EXPECT_EQ(1, merged.blocks[2].take);
  EXPECT_EQ(1, merged.blocks[2].takes_with_it);
  for (const kept_block& k : merged.blocks) EXPECT_EQ(block_verdict::sums_right, k.verdict);
  // Take 0 has no block 3; its blocks after it are one on in take 1.
  ASSERT_EQ(1u, merged.blocks[2].versions.size());
  EXPECT_EQ(1, merged.blocks[2].versions[0].take);
  EXPECT_EQ(2u, merged.blocks[2].versions[0].block);
  ASSERT_EQ(2u, merged.blocks[3].versions.size());
  EXPECT_EQ(2u, merged.blocks[3].versions[0].block);
  EXPECT_EQ(3u, merged.blocks[3].versions[1].block);
}

TEST(Merge, AMisreadHeaderIsTheSameBlock) {
  // Take 0 misreads block 2's address (its header sum then fails), take 1 reads it right: the
  // two are one block, kept once, from take 1.
  const auto tape = program(one, 30);
  auto misread = tape;
  misread[1][65 + 13] ^= 0x40;
  const combined_tape merged = merge_takes({take_of(misread, 0), take_of(tape, 1)}, 300);
  EXPECT_EQ(joined(tape), merged.image);
  ASSERT_EQ(5u, merged.blocks.size());
  EXPECT_EQ(1, merged.blocks[1].take);
  EXPECT_EQ(2, merged.blocks[1].takes_with_it);
}

TEST(Merge, TakesOfDifferentTapesKeepEveryBlockOfEach) {
  // Two programs with the same addresses and block numbers but different names are different
  // blocks: all ten are kept, the second take's after the first's, and the second take is
  // noted as sharing nothing.
  const auto first = program(one, 40), second = program(two, 50);
  const combined_tape merged = merge_takes({take_of(first, 0), take_of(second, 1)}, 300);
  EXPECT_EQ(10u, merged.blocks.size());
  std::vector<uint8_t> both = joined(first);
  const std::vector<uint8_t> rest = joined(second);
  both.insert(both.end(), rest.begin(), rest.end());
  EXPECT_EQ(blocks_of(both), blocks_of(merged.image));
  EXPECT_EQ(std::vector<int32_t>{1}, merged.lone_takes);
}

// A take that holds no block shares none, but is no take of another tape; nor is the first take
// that holds blocks after takes that held none.
TEST(Merge, OnlyATakeWithBlocksAfterOthersWithBlocksSharesNothing) {
  const combined_tape empty = take_of({}, 0);
  const auto first = program(one, 80), second = program(two, 90);
  struct lone_case {
    const char* why;
    std::vector<combined_tape> takes;
    std::vector<int32_t> lone;
    size_t blocks;  // every block of every take is kept
  };
  const lone_case cases[] = {
      {"the first take empty", {empty, take_of(first, 1)}, {}, 5},
      {"a later take empty", {take_of(first, 0), empty}, {}, 5},
      {"two empty, then two tapes", {empty, empty, take_of(first, 2), take_of(second, 3)}, {3}, 10},
  };
  for (const lone_case& c : cases) {
    const combined_tape merged = merge_takes(c.takes, 300);
    EXPECT_EQ(c.lone, merged.lone_takes) << c.why;
    EXPECT_EQ(c.blocks, merged.blocks.size()) << c.why;
  }
}

TEST(Merge, ThreeTakesOutvoteWhereNoneReadsARecordAlike) {
  // A 1200-baud record, each take read three ways that disagree on one byte (another in each
  // take), and each take's vote wrong there. Across the takes each byte is right in two of
  // three.
  std::vector<uint8_t> record;
  build_record1200(record, one, 0x1000, 0x103F, random_bytes(64, 60), 0, 0, std::nullopt);
  std::vector<combined_tape> takes;
  for (int32_t t = 0; t < 3; ++t) {
    std::vector<way_reading> r = alike({standard, smoothed, matched}, {record}, 1200);
    const size_t at = 255 + 17 + 10 + static_cast<size_t>(t) * 7;
    r[0].reading.bursts[0].bytes[at] ^= 0x01;
    r[1].reading.bursts[0].bytes[at] ^= 0x02;
    r[2].reading.bursts[0].bytes[at] ^= 0x04;  // and sure of it
    takes.push_back(combine_readings(r, 1200, t));
    ASSERT_NE(record, takes.back().image) << "take " << t << " alone must be wrong";
  }
  const combined_tape merged = merge_takes(takes, 1200);
  EXPECT_EQ(record, merged.image);
  ASSERT_EQ(1u, merged.blocks.size());
  EXPECT_TRUE(merged.blocks[0].several_takes);
  EXPECT_EQ(3, merged.blocks[0].takes_with_it);
}

TEST(Merge, TakesWhoseBytesShiftAreLinedUpBeforeTheVote) {
  // Each take lost a byte of block 2's data (and one made one up besides), each at another
  // place: every later byte of the block shifts, and no take reads it right.
  const auto tape = program(one, 40);
  std::vector<combined_tape> takes;
  const struct {
    size_t lost, made_up;  // bytes into the block's data
  } damage[] = {{5, 40}, {30, 50}, {55, 12}};
  for (size_t t = 0; t < std::size(damage); ++t) {
    auto bursts = tape;
    std::vector<uint8_t>& b = bursts[1];
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(data + damage[t].made_up), 0x5A);
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(data + damage[t].lost));
    takes.push_back(take_of(bursts, static_cast<int32_t>(t)));
    ASSERT_NE(block_verdict::sums_right, takes.back().blocks[1].verdict);
  }
  const combined_tape merged = merge_takes(takes, 300);
  EXPECT_EQ(blocks_of(joined(tape)), blocks_of(merged.image));
  ASSERT_EQ(5u, merged.blocks.size());
  EXPECT_EQ(block_verdict::sums_right, merged.blocks[1].verdict);
  EXPECT_TRUE(merged.blocks[1].several_takes);
}

TEST(Merge, LongRecordsWhoseBytesShiftAreLinedUpToo) {
  // A 1200-baud record of 40000 bytes, each take one byte short at another place: the takes are
  // lined up within a band of a few dozen bytes, so that the work stays in proportion to the
  // record.
  std::vector<uint8_t> record;
  build_record1200(record, one, 0x1000, 0x1000 + 39999, random_bytes(40000, 61), 0, 0,
                   std::nullopt);
  std::vector<combined_tape> takes;
  for (size_t t = 0; t < 3; ++t) {
    std::vector<uint8_t> short_one = record;
    short_one.erase(short_one.begin() + static_cast<std::ptrdiff_t>(1000 + 13000 * t));
    takes.push_back(take_of({short_one}, static_cast<int32_t>(t), 1200));
  }
  const combined_tape merged = merge_takes(takes, 1200);
  EXPECT_TRUE(holds(merged.image, record));
  ASSERT_EQ(1u, merged.blocks.size());
  EXPECT_TRUE(merged.blocks[0].several_takes);
}

// A bit of a block (offset from its leader's first byte) that a take read wrong, and the margin
// the take's matched reading gave it.
struct wrong_bit {
  size_t at;
  uint8_t bit;
  float margin;
};

struct take_damage {
  std::vector<wrong_bit> wrong;
  size_t lost = 0;  // a byte both readings lost (0: none), offset as above
  std::vector<wrong_bit> weak = {};  // bits read right, but as unsure as said
};

// One take of a block, read by the standard and the matched decoder alike but for the damage:
// the bits named read wrong (the matched reading as unsure of them as said, sure of every other
// bit), and a byte lost by both. A few leader bytes follow the block, as the next block's leader
// would, for a block that lost a byte to run into.
combined_tape sure_take(const std::vector<uint8_t>& block_bytes, const take_damage& damage,
                        int32_t t) {
  std::vector<uint8_t> bytes = block_bytes;
  bytes.insert(bytes.end(), 4, 0xFF);
  byte_doubt sure;
  sure.bit[0] = 0;
  sure.bit[1] = 1;
  sure.margin[0] = sure.margin[1] = 10.0f;
  sure.rest = 6.0f * std::exp(-10.0f);
  std::vector<byte_doubt> doubt(bytes.size(), sure);
  for (const wrong_bit& w : damage.weak) {
    doubt[w.at].bit[0] = w.bit;
    doubt[w.at].margin[0] = w.margin;
    doubt[w.at].bit[1] = static_cast<uint8_t>((w.bit + 1) % 8);
  }
  for (const wrong_bit& w : damage.wrong) {
    bytes[w.at] ^= static_cast<uint8_t>(1u << w.bit);
    doubt[w.at].bit[0] = w.bit;
    doubt[w.at].margin[0] = w.margin;
    doubt[w.at].bit[1] = static_cast<uint8_t>((w.bit + 1) % 8);
  }
  if (damage.lost > 0) {
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(damage.lost));
    doubt.erase(doubt.begin() + static_cast<std::ptrdiff_t>(damage.lost));
  }
  std::vector<way_reading> readings = alike({standard, matched}, {bytes}, 300);
  readings[1].reading.bursts[0].doubt = doubt;
  return combine_readings(readings, 300, t);
}

// A block spoilt in every take, in other bits or bytes in each, and beyond a repair in each:
// neither a take nor a vote of whole bytes reads it right (the takes split on each spoilt byte,
// or with two takes lose a byte each), but each bit is read surely in some take, and weighing
// the takes' bits gives it back, its sums then holding. Where the takes are sure of bits they
// read differently, or all unsure of one, weighing cannot tell, and the sums decide.
TEST(Merge, BitsWeighedAcrossTakesWhereNoTakeNorVoteReadsABlockRight) {
  const std::vector<uint8_t> clean = block(one, 1, 1, 0x1000, random_bytes(64, 100));
  struct weigh_case {
    const char* why;
    std::vector<take_damage> takes;
    const char* verdict;  // as the report words it
    bool gives_back;      // the block comes out as written
  };
  const weigh_case cases[] = {
      {"two takes, three unsure bits each, in other bytes",
       {{{{data + 3, 1, 1.0f}, {data + 17, 6, 0.8f}, {data + 40, 2, 1.5f}}},
        {{{data + 9, 4, 1.2f}, {data + 30, 0, 0.6f}, {data + 55, 7, 1.0f}}}},
       "sums right, bits weighed across takes", true},
      {"three takes, two of them spoilt in each spoilt byte, in other bits",
       {{{{data + 5, 1, 1.0f}, {data + 20, 3, 1.1f}, {data + 44, 0, 0.9f}}},
        {{{data + 5, 6, 0.7f}, {data + 33, 2, 1.3f}, {data + 44, 5, 1.0f}}},
        {{{data + 20, 7, 0.8f}, {data + 33, 4, 0.6f}, {data + 50, 1, 1.2f}}}},
       "sums right, bits weighed across takes", true},
      {"two takes that each lost a byte, at another place",
       {{{{data + 50, 2, 1.0f}}, data + 10}, {{{data + 20, 5, 0.9f}}, data + 40}},
       "sums right, bits weighed across takes", true},
      {"two takes unsure alike of one bit: weighed, then mended from the sums",
       {{{{data + 3, 1, 1.0f}, {data + 17, 6, 0.8f}, {data + 40, 2, 0.4f}}},
        {{{data + 9, 4, 1.2f}, {data + 30, 0, 0.6f}, {data + 40, 2, 0.5f}}}},
       "repaired, 1 bit", true},
      {"two takes sure of one bit they read differently: weighed, then mended from the sums",
       {{{{data + 3, 1, 10.0f}, {data + 17, 6, 0.8f}, {data + 40, 2, 1.5f}}},
        {{{data + 9, 4, 1.2f}, {data + 30, 0, 0.6f}, {data + 55, 7, 1.0f}}}},
       "repaired, 1 bit", true},
      {"two takes sure of three bits each that they read differently: left as the first has it",
       {{{{data + 3, 1, 10.0f}, {data + 17, 6, 10.0f}, {data + 40, 2, 10.0f}}},
        {{{data + 9, 4, 10.0f}, {data + 30, 0, 10.0f}, {data + 55, 7, 10.0f}}}},
       "data sum wrong", false},
  };
  for (const weigh_case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<combined_tape> takes;
    for (size_t t = 0; t < c.takes.size(); ++t) {
      takes.push_back(sure_take(clean, c.takes[t], static_cast<int32_t>(t)));
      ASSERT_FALSE(takes.back().blocks.empty());
      EXPECT_EQ(block_verdict::data_sum_wrong, takes.back().blocks[0].verdict)
          << "take " << t << " alone must read it wrong, beyond a repair";
    }
    const combined_tape merged = merge_takes(takes, 300);
    ASSERT_FALSE(merged.blocks.empty());
    const kept_block& k = merged.blocks[0];
    EXPECT_STREQ(c.verdict, block_verdict_text(k.verdict));
    EXPECT_EQ(c.gives_back, holds(merged.image, clean));
    EXPECT_EQ(static_cast<int32_t>(c.takes.size()), k.takes_with_it);
    if (c.gives_back) {
      EXPECT_TRUE(k.several_takes);
      EXPECT_EQ("weighed bit by bit", report_agreement(merged, k));
      EXPECT_EQ(k.verdict == block_verdict::bits_weighed
                    ? "1 of 1 block read right"
                    : "0 of 1 block read right, 1 repaired from the sums",
                report_summary(merged));
    } else {
      EXPECT_EQ(takes[0].image, merged.image);
    }
  }
}

// Sums of 8 bits hold by chance once in 256: a weighed block whose bits the takes split on
// nearly evenly is a toss of a coin for each, and sums that hold do not confirm it.
TEST(Merge, SumsThatHoldDoNotConfirmBitsTheTakesSplitOn) {
  const std::vector<uint8_t> clean = block(one, 1, 1, 0x1000, random_bytes(64, 100));
  // Four bits that take 0 reads wrong, barely surer of them than take 1, which reads them
  // right: at bit 3 and bit 5, each once from 0 to 1 and once from 1 to 0, so that they cancel
  // in the data sum.
  auto data_byte = [&](size_t from, uint8_t bit, bool one) {
    size_t at = from;
    while (((clean[at] >> bit) & 1) != (one ? 1 : 0)) ++at;
    return at;
  };
  take_damage first{{{data + 2, 0, 1.0f}, {data + 60, 6, 1.0f}}};
  take_damage second{{{data + 7, 1, 1.0f}, {data + 26, 2, 1.0f}, {data + 49, 7, 1.0f}}};
  size_t from = data + 8;
  for (uint8_t bit : {3, 5})
    for (bool one : {false, true}) {
      const size_t at = data_byte(from, bit, one);
      first.wrong.push_back({at, bit, 0.6f});
      second.weak.push_back({at, bit, 0.5f});
      from = at + 3;
    }
  ASSERT_LT(from, data + 60);
  const std::vector<combined_tape> takes = {sure_take(clean, first, 0), sure_take(clean, second, 1)};
  for (const combined_tape& t : takes)
    ASSERT_EQ(block_verdict::data_sum_wrong, t.blocks.at(0).verdict);
  const combined_tape merged = merge_takes(takes, 300);
  ASSERT_FALSE(merged.blocks.empty());
  EXPECT_STREQ("data sum wrong", block_verdict_text(merged.blocks[0].verdict));
  EXPECT_EQ(takes[0].image, merged.image);
}

TEST(Merge, NoTakesNothingMerged) {
  EXPECT_TRUE(merge_takes({}, 300).image.empty());
  const combined_tape single = merge_takes({take_of(program(one, 70), 0)}, 300);
  EXPECT_EQ(joined(program(one, 70)), single.image);
}

}  // namespace
