// Mending a block from its sums, through the combination of readings made by hand: the standard
// decoder's reading and the matched decoder's read the same bytes, one or two bits of a block
// read wrong alike, and the matched reading tells how sure it is of each byte's weakest bits.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/recovery.hpp"
#include "recovery/test_readings.hpp"
#include "tapeformat/block300.hpp"

namespace {

using namespace test_readings;

const tape_name rand_name = {'R', 'A', 'N', 'D', ' ', ' ', '.', 'B'};
const std::vector<uint8_t> clean = block(rand_name, 1, 1, 0x1000, random_bytes(64, 3));
constexpr size_t address_low = 65 + 14;

// A bit of the block (offset from its leader's first byte) and the margin the matched reading
// gives it.
struct bit_at {
  size_t at;
  uint8_t bit;
  float margin;
};

struct repair_case {
  const char* why;
  std::vector<bit_at> wrong;  // read wrong, with these margins
  std::vector<bit_at> weak;   // read right, but as unsure
  bool rival = false;         // a bit as unsure as the first wrong one mends the sum as well
  bool margins = true;        // the matched reading is there to give margins
  const char* verdict;        // as the report words it
};

const repair_case repair_cases[] = {
    {"one data bit read wrong, the least sure of the block", {{data + 5, 3, 0.5f}}, {}, false,
     true, "repaired, 1 bit"},
    {"a header bit and a data bit, one in each sum", {{address_low, 1, 1.0f}, {data + 20, 6, 0.8f}},
     {}, false, true, "repaired, 2 bits"},
    {"two data bits", {{data + 3, 0, 0.7f}, {data + 30, 5, 1.2f}}, {}, false, true,
     "repaired, 2 bits"},
    {"the wrong bit among other unsure bits that do not mend the sum",
     {{data + 5, 3, 0.5f}}, {{data + 9, 0, 1.0f}, {data + 40, 7, 1.5f}}, false, true,
     "repaired, 1 bit"},
    // Any bit of the same weight and value mends an 8-bit sum: which was wrong is a guess.
    {"another bit as unsure mends the sum as well: left alone", {{data + 5, 3, 0.5f}}, {}, true,
     true, "data sum wrong"},
    {"the wrong bit read as sure: nothing to go by", {{data + 5, 3, 10.0f}}, {}, false, true,
     "data sum wrong"},
    {"no reading gives margins", {{data + 5, 3, 0.5f}}, {}, false, false,
     "data sum wrong"},
    {"a header bit alone", {{address_low, 4, 0.3f}}, {}, false, true,
     "repaired, 1 bit"},
};

// The bytes' doubts as the matched decoder gives them: every bit sure, but those named.
std::vector<byte_doubt> doubts(size_t n, const std::vector<bit_at>& unsure) {
  byte_doubt sure;
  sure.bit[0] = 0;
  sure.bit[1] = 1;
  sure.margin[0] = sure.margin[1] = 10.0f;
  sure.rest = 6.0f * std::exp(-10.0f);
  std::vector<byte_doubt> all(n, sure);
  for (const bit_at& b : unsure) {
    byte_doubt& d = all[b.at];
    d.bit[0] = b.bit;
    d.margin[0] = b.margin;
    d.bit[1] = static_cast<uint8_t>((b.bit + 1) % 8);
  }
  return all;
}

// One take of the block as the standard and the matched decoder read it alike, the matched
// reading unsure of the bits named.
combined_tape take_of(const std::vector<uint8_t>& bytes, const std::vector<bit_at>& unsure,
                      int32_t take) {
  std::vector<way_reading> readings = alike({standard, matched}, {bytes}, 300);
  readings[1].reading.bursts[0].doubt = doubts(bytes.size(), unsure);
  return combine_readings(readings, 300, take);
}

TEST(Repair, BlocksMendedFromTheirSums) {
  for (const repair_case& row : repair_cases) {
    SCOPED_TRACE(row.why);
    std::vector<uint8_t> spoilt = clean;
    std::vector<bit_at> unsure = row.weak;
    for (const bit_at& b : row.wrong) {
      spoilt[b.at] ^= static_cast<uint8_t>(1u << b.bit);
      unsure.push_back(b);
    }
    if (row.rival) {
      // A data byte whose bit has the value the wrong one now has: turning it mends the sum too.
      const bit_at& w = row.wrong.front();
      const uint8_t mask = static_cast<uint8_t>(1u << w.bit);
      size_t b = data;
      while (b == w.at || (spoilt[b] & mask) != (spoilt[w.at] & mask)) ++b;
      unsure.push_back({b, w.bit, w.margin + 0.1f});
    }
    const combined_tape tape =
        row.margins ? take_of(spoilt, unsure, 0)
                    : combine_readings(alike({standard}, {spoilt}, 300), 300, 0);
    ASSERT_EQ(1u, tape.blocks.size());
    EXPECT_EQ(std::string(row.verdict), block_verdict_text(tape.blocks[0].verdict));
    const bool mended = std::string(row.verdict).starts_with("repaired");
    EXPECT_EQ(mended ? clean : spoilt, tape.image);
  }
}

// -merge: a block mended in one take gives way to a take that reads it right, and is kept, with
// its verdict, where no take does.
TEST(Repair, MendedBlocksAcrossTakes) {
  const bit_at wrong = {data + 5, 3, 0.5f};
  std::vector<uint8_t> spoilt = clean;
  spoilt[wrong.at] ^= static_cast<uint8_t>(1u << wrong.bit);
  std::vector<uint8_t> worse = clean;
  worse[data + 7] ^= 0x21;
  worse[address_low] ^= 0x04;

  const combined_tape mended = take_of(spoilt, {wrong}, 0);
  ASSERT_EQ(1u, mended.blocks.size());
  ASSERT_EQ(block_verdict::repaired_one_bit, mended.blocks[0].verdict);

  const combined_tape right = merge_takes({mended, take_of(clean, {}, 1)}, 300);
  ASSERT_EQ(1u, right.blocks.size());
  EXPECT_STREQ("sums right", block_verdict_text(right.blocks[0].verdict));
  EXPECT_EQ(1, right.blocks[0].take);

  const combined_tape guess =
      merge_takes({combine_readings(alike({standard}, {worse}, 300), 300, 0), mended}, 300);
  ASSERT_EQ(1u, guess.blocks.size());
  EXPECT_STREQ("repaired, 1 bit", block_verdict_text(guess.blocks[0].verdict));
  EXPECT_EQ(clean, guess.image);
}

}  // namespace
