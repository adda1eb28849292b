// Weighing the bits of several takes' bytes at one place of a block.
//
// A take's byte tells, bit by bit, which way its readings leaned and how far: the matched
// decoder's margins are log-likelihood ratios, and takes played apart carry noise and dropouts of
// their own, so the evidence of the takes adds up. A bit a take read near the other tone counts
// little, a bit read far from it counts fully, and a take whose readings disagreed on the byte
// counts as much less as they disagreed (the share of them that read it so, as the byte vote
// weighs it). Each bit is then the sign of the sum: a block spoilt in every take, but in
// different bits, comes out whole where the takes are sure of it, which no vote of whole bytes
// can give.
//
// A reading tells the margins of two bits of a byte, the least sure; the other six are at least as
// sure as the second, and the odds that one of them is wrong (rest) put them near -log(rest / 6),
// as six bits of one margin. A byte no reading gave confidences for counts as eight bits of a
// small margin: it was read, but how well is not known. The sums of the weighed block are its
// check, but a check of 8 bits: bits the takes split on evenly are a toss of a coin, and a
// block with more than two or three of them is likelier wrong with sums that hold by chance
// than right, so the combined margins also tell how far the sums confirm it (sums_confirm).
// They are the block's doubts too, for a repair from the sums, but only where every take's
// byte came with margins (a guess from bytes without them would be a guess on a guess).
#include <algorithm>
#include <array>
#include <cmath>

#include "recovery/stages.hpp"

namespace recovery {
namespace {

constexpr float full_margin = 10.0f;    // the largest margin the matched decoder gives
constexpr float unknown_margin = 2.0f;  // a bit of a byte read without confidences

bool has_doubt(const byte_origin& o) {
  const byte_doubt d = o.doubt();
  return d.bit[0] != no_bit && d.bit[1] != no_bit;
}

// The evidence of one take's byte for each bit being 1 (negative: 0), as its readings read it
// (before any repair turned a bit of it).
std::array<float, 8> bit_evidence(uint8_t value, const byte_origin& o) {
  const float share = o.present > 0 ? static_cast<float>(o.agreeing) / o.present : 0.5f;
  std::array<float, 8> margin;
  const byte_doubt d = o.doubt();
  if (!has_doubt(o)) {
    margin.fill(unknown_margin);
  } else {
    const float others = d.rest > 0.0f ? -std::log(d.rest / 6.0f) : full_margin;
    margin.fill(std::min(std::max(others, d.margin[1]), full_margin));
    margin[d.bit[1] & 7] = d.margin[1];
    margin[d.bit[0] & 7] = d.margin[0];
  }
  const uint8_t read = value ^ o.flipped;
  std::array<float, 8> evidence;
  for (size_t j = 0; j < 8; ++j)
    evidence[j] = ((read >> j) & 1 ? 1.0f : -1.0f) * std::max(margin[j], 0.0f) * share;
  return evidence;
}

}  // namespace

weighed_byte weigh_bits(std::span<const uint8_t> values, std::span<const byte_origin> origins) {
  weighed_byte out;
  const size_t n = std::min(values.size(), origins.size());
  if (n == 0) return out;
  std::array<float, 8> sum{};
  bool known = true;
  for (size_t v = 0; v < n; ++v) {
    const std::array<float, 8> e = bit_evidence(values[v], origins[v]);
    for (size_t j = 0; j < 8; ++j) sum[j] += e[j];
    known = known && has_doubt(origins[v]);
  }
  // Evidence that cancels out leaves the bit as the first take read it.
  const uint8_t first = values[0] ^ origins[0].flipped;
  for (size_t j = 0; j < 8; ++j) {
    const bool one = sum[j] > 0.0f || (sum[j] == 0.0f && ((first >> j) & 1));
    if (one) out.value |= static_cast<uint8_t>(1u << j);
    out.wrong_bits += std::log1p(wrong_bit_odds(std::fabs(sum[j])));
  }
  if (!known) return out;
  // The two least sure bits, and the odds of the other six together.
  std::array<float, 8> margins;
  for (size_t j = 0; j < 8; ++j) margins[j] = std::fabs(sum[j]);
  out.doubt = least_sure_bits(margins);
  return out;
}

}  // namespace recovery
