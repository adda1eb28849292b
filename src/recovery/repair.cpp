// Mending a 300-baud block from its sums.
//
// Both sums of a block are negated 8-bit sums: the header bytes with their sum add up to 0, and
// so do the data with theirs. Turning bit j of a byte moves the total of its part by +2^j (a 0
// turned to 1) or -2^j, so which turns of at most two bits make both totals 0 again follows from
// the totals alone: one turn in each part where both fail, one or two in the part that fails
// where only one does. Such sums are weak (any bit j of the right value anywhere in the part
// mends a one-bit error at j), so the bits' margins decide. A turn's odds are the product of the
// odds that each bit it turns was read wrong; the likeliest turn is made only when its bits are
// among the least sure of the block and it is odds_needed times as likely as all its rivals
// together: the other turns of one or two bits that make the sums hold, and every turn of three
// bits or more (of which about one in 256 makes a sum hold by chance). A 2-bit turn thus needs
// no 1-bit rival near it, and the other way round.
//
// A reading tells the margins of a byte's two least sure data bits, and the odds of the other
// six together. A turn of one of those six is given the odds of the six together (or of the
// second bit, if less), which can only make a rival look nearer and a repair rarer, never more.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "recovery/stages.hpp"
#include "tapeformat/block300.hpp"

namespace recovery {
namespace {

// A repair is made when the cheapest turn is at least this many times as likely as every other
// that also makes the sums hold, of any size, together.
constexpr double odds_needed = 50.0;
// Only the least sure bits of a block are turned.
constexpr size_t least_sure_bits = 16;
// The margins are log-likelihoods under Gaussian noise, but on noisy recordings bits of margin m
// read wrong up to as often as exp(-m / 1.5) says, not exp(-m) (from m = 2 to m = 8 alike; see
// bench/repair_sweep), so the margins are read as that much weaker ...
constexpr double margin_scale = 1.0 / 1.5;
// ... except at the largest margin the decoder gives (10), which holds most bits: fewer than 5
// in 100000 of them read wrong there, and they are given these odds.
constexpr double largest_margin = 10.0;
constexpr double odds_at_largest = 1e-4;

double odds_of(double margin) {
  if (margin >= largest_margin - 1e-3) return odds_at_largest;
  return std::max(std::exp(-margin * margin_scale), odds_at_largest);
}
// The odds of six bits together whose odds at full margin add up to rest: as six bits of the
// same margin (the most they can be, the scaled odds being concave in the full ones).
double rest_odds(double rest) {
  return rest > 0.0 ? 6.0 * odds_of(-std::log(rest / 6.0)) : 6.0 * odds_at_largest;
}

// Offsets from the sync byte.
constexpr size_t header_first = 1;   // the type byte, the first one the header sum covers
constexpr size_t length_at = 12;     // the length byte: turning it would move the block's end
constexpr size_t header_last = 15;   // the header sum
constexpr size_t data_first = 16;

struct bit_turn {
  size_t at = 0;       // the byte, in the image
  uint8_t bit = 0;
  float cost = 0.0f;
  bool known = false;  // among the block's least sure bits that a reading told the margin of
};

// The cheapest three turns that move a part's total by each amount.
struct cheapest {
  std::array<bit_turn, 3> turns{};
  size_t count = 0;
  void add(const bit_turn& t) {
    size_t i = std::min(count, turns.size() - 1);
    if (count == turns.size() && turns[i].cost <= t.cost) return;
    while (i > 0 && turns[i - 1].cost > t.cost) {
      turns[i] = turns[i - 1];
      --i;
    }
    turns[i] = t;
    count = std::min(count + 1, turns.size());
  }
};

struct candidate {
  std::array<bit_turn, 2> turns{};
  size_t count = 0;
  float cost = 0.0f;
  bool known() const { return turns[0].known && (count < 2 || turns[1].known); }
};

// The cheapest candidates seen, cheapest first.
struct cheapest_candidates {
  std::array<candidate, 8> best{};
  size_t count = 0;
  void add(const candidate& c) {
    size_t i = std::min(count, best.size() - 1);
    if (count == best.size() && best[i].cost <= c.cost) return;
    while (i > 0 && best[i - 1].cost > c.cost) {
      best[i] = best[i - 1];
      --i;
    }
    best[i] = c;
    count = std::min(count + 1, best.size());
  }
};

double odds_of_turn(const candidate& c) {
  double odds = 1.0;
  for (size_t i = 0; i < c.count; ++i) odds *= odds_of(c.turns[i].cost);
  return odds;
}

candidate single(const bit_turn& a) { return {{a, {}}, 1, a.cost}; }
candidate pair(const bit_turn& a, const bit_turn& b) { return {{a, b}, 2, a.cost + b.cost}; }

uint8_t part_total(std::span<const uint8_t> image, size_t from, size_t to) {
  uint32_t total = 0;
  for (size_t i = from; i < to; ++i) total += image[i];
  return static_cast<uint8_t>(total);
}

// The turns that mend a block whose bytes [at + 1, end) are covered by the sums, the header part
// up to at + 16. Where one part's total is off by `off`, a turn of that part must move it by
// -off.
cheapest_candidates mending_turns(const std::array<cheapest, 256>& header,
                       const std::array<cheapest, 256>& data, uint8_t header_off,
                       uint8_t data_off) {
  cheapest_candidates found;
  const uint8_t need_h = static_cast<uint8_t>(-header_off);
  const uint8_t need_d = static_cast<uint8_t>(-data_off);
  if (header_off != 0 && data_off != 0) {
    const cheapest& h = header[need_h];
    const cheapest& d = data[need_d];
    for (size_t i = 0; i < h.count; ++i)
      for (size_t j = 0; j < d.count; ++j) found.add(pair(h.turns[i], d.turns[j]));
    return found;
  }
  const std::array<cheapest, 256>& part = header_off != 0 ? header : data;
  const uint8_t need = header_off != 0 ? need_h : need_d;
  for (size_t i = 0; i < part[need].count; ++i) found.add(single(part[need].turns[i]));
  for (size_t a = 0; a < 256; ++a) {
    const size_t b = static_cast<uint8_t>(need - a);
    if (b < a) continue;
    const cheapest& x = part[a];
    const cheapest& y = part[b];
    for (size_t i = 0; i < x.count; ++i)
      for (size_t j = a == b ? i + 1 : 0; j < y.count; ++j)
        if (x.turns[i].at != y.turns[j].at || x.turns[i].bit != y.turns[j].bit)
          found.add(pair(x.turns[i], y.turns[j]));
  }
  return found;
}

bool reads_right(std::span<const uint8_t> image, const block300& was) {
  const size_t reach = std::min(image.size() - was.at, was.end - was.at + 1);
  const parsed300 p = parse_300(image.subspan(was.at, reach));
  if (p.blocks.empty() || p.blocks.front().at != 0) return false;
  const block300& b = p.blocks.front();
  return !b.cut_short && b.end + was.at == was.end &&
         b.header_sum_holds() && (b.empty_end_block || b.data_sum_holds());
}

// Tries to mend one block; true when it did.
bool repair_block(combined_tape& tape, const block300& b) {
  const size_t data_end = b.empty_end_block ? b.at + data_first : b.end;
  if (b.cut_short || data_end < b.at + data_first || data_end > tape.image.size()) return false;
  // Every byte the sums cover must carry its doubts.
  std::vector<bit_turn> known;
  double mass = 0.0;
  for (size_t i = b.at + header_first; i < data_end; ++i) {
    const byte_doubt d = tape.origin[i].doubt();
    if (d.bit[0] == no_bit || d.bit[1] == no_bit) return false;
    mass += odds_of(d.margin[0]) + odds_of(d.margin[1]) + rest_odds(d.rest);
    if (i == b.at + length_at) continue;
    for (int w = 0; w < 2; ++w) known.push_back({i, d.bit[w], d.margin[w], true});
  }
  std::sort(known.begin(), known.end(),
            [](const bit_turn& x, const bit_turn& y) { return x.cost < y.cost; });
  for (size_t k = least_sure_bits; k < known.size(); ++k) known[k].known = false;
  std::sort(known.begin(), known.end(), [](const bit_turn& x, const bit_turn& y) {
    return x.at != y.at ? x.at < y.at : x.bit < y.bit;
  });

  std::array<cheapest, 256> header{}, data{};
  size_t next = 0;
  for (size_t i = b.at + header_first; i < data_end; ++i) {
    if (i == b.at + length_at) continue;
    const byte_doubt d = tape.origin[i].doubt();
    std::array<cheapest, 256>& part = i <= b.at + header_last ? header : data;
    // A bit of the six the reading tells no margin of is at least as sure as the second, and
    // its odds at full margin are at most those of the six together.
    const float unknown =
        std::max(d.margin[1], d.rest > 0.0f ? -std::log(d.rest) : std::numeric_limits<float>::max());
    for (uint8_t j = 0; j < 8; ++j) {
      bit_turn t{i, j, unknown, false};
      while (next < known.size() && (known[next].at < i || (known[next].at == i && known[next].bit < j)))
        ++next;
      if (next < known.size() && known[next].at == i && known[next].bit == j) t = known[next];
      const uint8_t step = static_cast<uint8_t>(1u << j);
      const uint8_t move = (tape.image[i] & step) ? static_cast<uint8_t>(-step) : step;
      part[move].add(t);
    }
  }
  const uint8_t header_off = part_total(tape.image, b.at + header_first, b.at + header_last + 1);
  const uint8_t data_off = b.empty_end_block ? 0 : part_total(tape.image, b.at + data_first, data_end);
  if (header_off == 0 && data_off == 0) return false;
  const cheapest_candidates found = mending_turns(header, data, header_off, data_off);
  if (found.count == 0 || !found.best[0].known()) return false;
  // The odds of the rivals: the other turns of one or two bits found, and every turn of three
  // bits or more, whose odds add up to at most e^S - 1 - S - S^2/2 (S the odds of every bit
  // being wrong added up), of which one in 256 mends a sum by chance.
  double rivals = 0.0;
  for (size_t i = 1; i < found.count; ++i) rivals += odds_of_turn(found.best[i]);
  const double chance = header_off != 0 && data_off != 0 ? 1.0 / 65536.0 : 1.0 / 256.0;
  rivals += chance * (std::expm1(mass) - mass - mass * mass / 2.0);
  if (odds_of_turn(found.best[0]) < odds_needed * rivals) return false;

  const candidate& c = found.best[0];
  for (size_t t = 0; t < c.count; ++t)
    tape.image[c.turns[t].at] ^= static_cast<uint8_t>(1u << c.turns[t].bit);
  if (!reads_right(tape.image, b)) {
    for (size_t t = 0; t < c.count; ++t)
      tape.image[c.turns[t].at] ^= static_cast<uint8_t>(1u << c.turns[t].bit);
    return false;
  }
  for (size_t t = 0; t < c.count; ++t)
    tape.origin[c.turns[t].at].flipped |= static_cast<uint8_t>(1u << c.turns[t].bit);
  return true;
}

}  // namespace

double wrong_bit_odds(float margin) { return odds_of(margin); }

bool sums_confirm(double wrong_bits) {
  // Every bit read right has the probability exp(-wrong_bits); a block read wrong somewhere still
  // has sums that hold with one chance in 256 (its data's, or its header's, sum alone).
  const double right = std::exp(-wrong_bits);
  return right >= odds_needed * (1.0 - right) / 256.0;
}

byte_doubt slot_doubt(const alignment& aligned, std::span<const flat_reading> readings, size_t s,
                      uint8_t value) {
  byte_doubt surest;
  for (size_t r = 0; r < aligned.readings && r < readings.size(); ++r) {
    const int32_t e = aligned.entry[s * aligned.readings + r];
    if (e < 0 || static_cast<size_t>(e) >= readings[r].doubt.size()) continue;
    const size_t i = static_cast<size_t>(e);
    const byte_doubt& d = readings[r].doubt[i];
    if (readings[r].bytes[i] != value || d.bit[0] == no_bit) continue;
    if (surest.bit[0] == no_bit || d.margin[0] > surest.margin[0]) surest = d;
  }
  return surest;
}

int32_t repair_blocks(combined_tape& tape) {
  if (tape.baud != 300 || tape.origin.size() != tape.image.size()) return 0;
  int32_t mended = 0;
  // Mending turns no sync or length byte, so every block keeps its place and the one parse
  // holds for all of them.
  const parsed300 parsed = parse_300(tape.image);
  for (const block300& b : parsed.blocks) {
    const bool holds = b.header_sum_holds() && (b.empty_end_block || b.data_sum_holds());
    if (!holds && repair_block(tape, b)) ++mended;
  }
  return mended;
}

}  // namespace recovery
