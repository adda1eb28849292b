// The vote over lined-up readings. Each slot is decided by weighted claims: a byte value, or no
// byte at all (a slot made only by readings that are out of step, or by hiss one reading took
// for bytes). The weight of a reading is how far it can be trusted near the slot, learnt from the
// readings themselves: a first vote counts every claim alike, and then, a few times over, each
// reading is weighed by the share of the slots around (not this one) in which its claim matched
// the outcome, as log(255 p / (1 - p)), the weight a reading right with probability p and wrong
// at random over 256 values deserves. So a reading that has lost the signal (and agrees with no
// one) counts for nothing, while two readings that are right outweigh one that is not, and a
// reading right where the others are lost wins alone.
//
// A claim counts less where its reading doubts it: a byte in step with one neighbour only
// counts half, one in step with none a third, and a byte its decoder is unsure of (by its
// confidence) down to a quarter. Readings of one family (the standard decoder on the mix, plain
// and smoothed) make the same mistakes at the same bytes, so on one value they count once, and
// where they split they count half. Equal scores go to the value with the surest byte, then to
// the earliest reading (the standard reading is the first). A reading that heard no tone at a
// slot says nothing against a byte that another reading framed in step with both neighbours: a
// decoder loses a faint tone (deep tremolo, a worn stretch) that another still reads.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "matched/matched.hpp"
#include "recovery/stages.hpp"

namespace recovery {
namespace {

constexpr int rounds = 4;        // refinements of the weights after the first vote
constexpr size_t window = 24;    // slots on either side that weigh a reading
constexpr double stray_share = 1.0 / 3.0;
constexpr double half_step_share = 1.0 / 2.0;
constexpr double most_weight = 12.0;
constexpr double set_aside = -1.0;  // the weight of a claim that does not count

// A claim's symbol: 0..255 a byte, 256 no byte, -1 no claim.
constexpr int32_t none_symbol = 256;

int32_t symbol_of(const alignment& a, std::span<const flat_reading> readings, size_t s,
                  size_t r) {
  const int32_t e = a.entry[s * a.readings + r];
  if (e >= 0) return readings[r].bytes[static_cast<size_t>(e)];
  const claim c = a.claims[s * a.readings + r];
  return c == claim::none || c == claim::silent ? none_symbol : -1;
}

double weight_of(double agreed, double counted) {
  const double p = (agreed + 0.5) / (counted + 1.0);
  return std::clamp(std::log(255.0 * p / (1.0 - p)), 0.0, most_weight);
}

// How much a byte counts by the decoder's confidence in it. On worn recordings the matched
// decoder's bytes with a margin of 3 or more are right 19 times in 20, those between 0 and 3
// three times in 5, those below 0 (a start or stop bit read the wrong way) one time in 3: such
// a byte counts fully from a margin of 3, 0.7 at 0, a quarter from -4.5. A decoder without
// confidence counts fully.
double sureness_share(const flat_reading& r, size_t i) {
  if (!r.has_confidence) return 1.0;
  return std::clamp(0.7 + r.confidence[i] / 10.0, 0.25, 1.0);
}

constexpr size_t most_readings = 16;

// Decides one slot from the weights of its readings (weights[r]).
slot_choice decide(const alignment& a, std::span<const flat_reading> readings, size_t s,
                   std::span<const double> weights) {
  const size_t n = std::min(a.readings, most_readings);
  struct candidate {
    int32_t symbol = -1;
    std::array<double, most_readings> family{};  // the most any reading of a family gives
    float surest = -1e9f;
    size_t first = 0;      // the earliest reading that claims it
    size_t trusted = 0;    // the most trusted reading that claims it
    uint8_t count = 0;
    uint32_t families = 0;  // the families with a reading that claims it, as bits
  };
  std::array<candidate, most_readings> found{};  // distinct symbols; at most one per reading
  size_t distinct = 0;
  slot_choice choice;
  bool framed_right = false;
  for (size_t r = 0; r < n; ++r)
    framed_right = framed_right || (weights[r] >= 0.0 && a.entry[s * a.readings + r] >= 0 &&
                                    a.claims[s * a.readings + r] == claim::in_step);
  for (size_t r = 0; r < n; ++r) {
    const int32_t sym = symbol_of(a, readings, s, r);
    if (sym < 0 || weights[r] < 0.0) continue;
    const claim c = a.claims[s * a.readings + r];
    // A decoder that heard no tone is no witness against a byte another one framed right.
    if (c == claim::silent && framed_right) continue;
    double share = c == claim::stray ? stray_share : c == claim::half_step ? half_step_share : 1.0;
    float sureness = 0.0f;
    if (sym != none_symbol) {
      ++choice.present;
      const size_t i = static_cast<size_t>(a.entry[s * a.readings + r]);
      share *= sureness_share(readings[r], i);
      sureness = readings[r].confidence_of(i);
    }
    size_t k = 0;
    while (k < distinct && found[k].symbol != sym) ++k;
    if (k == distinct) {
      found[distinct] = {};
      found[distinct].symbol = sym;
      found[distinct].first = r;
      found[distinct].trusted = r;
      ++distinct;
    }
    candidate& cand = found[k];
    const size_t f = std::min(readings[r].family, most_readings - 1);
    cand.family[f] = std::max(cand.family[f], weights[r] * share);
    cand.families |= uint32_t{1} << f;
    cand.surest = std::max(cand.surest, sureness);
    if (weights[r] > weights[cand.trusted]) cand.trusted = r;
    ++cand.count;
  }
  if (distinct == 0) return choice;
  // A family split between values here is confused here: its claims count half.
  std::array<uint8_t, most_readings> values_of_family{};
  for (size_t k = 0; k < distinct; ++k)
    for (size_t f = 0; f < most_readings; ++f) values_of_family[f] += (found[k].families >> f) & 1;
  auto score = [&values_of_family](const candidate& c) {
    double sum = 0.0;
    for (size_t f = 0; f < most_readings; ++f)
      sum += values_of_family[f] > 1 ? c.family[f] / 2.0 : c.family[f];
    return sum;
  };
  size_t best = 0;
  double best_score = score(found[0]);
  for (size_t k = 1; k < distinct; ++k) {
    const candidate& c = found[k];
    const candidate& b = found[best];
    const double sc = score(c);
    if (sc > best_score + 1e-9 ||
        (std::fabs(sc - best_score) <= 1e-9 &&
         (c.surest > b.surest || (c.surest == b.surest && c.first < b.first)))) {
      best = k;
      best_score = sc;
    }
  }
  const candidate& winner = found[best];
  if (winner.symbol == none_symbol) return choice;
  choice.value = static_cast<int16_t>(winner.symbol);
  choice.reading = static_cast<int32_t>(winner.trusted);
  choice.agreeing = winner.count;
  return choice;
}

// The guard of the standard reading. The matched decoder reads through hiss the standard decoder
// cannot, but on some recordings reads garbage where the standard decoder reads every byte, and
// garbage it may be sure of. Agreement alone cannot tell the two apart when there are just two
// decoders; what can is first the standard decoder's other readings: lost in hiss, the standard
// and the smoothed reading go astray in different ways, while on a recording they read right
// they agree. So where another standard-decoder reading agrees with the standard reading on nine
// in ten of the bytes both read nearby, a reading of the other decoder that agrees with it on a
// third or less has no say there. Unless that reading shows it reads better: the standard
// decoder's readings share their mistakes (behind a notch they read one tone as the other, in
// step, alike), while a decoder that lost the signal frames its bytes wrong (out of step, a
// start or stop bit read the wrong way). Where the other reading frames its bytes wrong a third
// as often as the standard reading, which does so on one byte in ten or more, or as seldom and
// is sure of nearly every bit, it is the standard decoder's readings that have no say there.
// Returns, per slot and reading, whether its claim is set aside.
void guard_piece(const alignment& a, std::span<const flat_reading> readings,
                 std::vector<bool>& aside, size_t from, size_t to) {
  const size_t n = a.readings, slots = a.slots();
  // Bytes both read nearby, to judge by: more than the few the standard decoder reads wrong
  // alike in every way of its own (the silence before a 1200-baud leader).
  constexpr int32_t fewest = 16;
  constexpr float very_sure = 6.0f;  // a matched byte's weakest bit, of at most 10
  // Per reading, over the slots around the current one: those where it and the standard
  // reading both read a byte, those of them where the bytes are the same, its bytes, those it
  // framed wrong, and those it is very sure of; kept up as the window slides (no slot's counts
  // are stored, so the guard takes no memory that grows with the tape but its result).
  struct counts {
    int32_t both = 0, same = 0, read = 0, wrong = 0, sure = 0;
  };
  std::vector<counts> around(n);
  auto count_slot = [&](size_t s, int32_t sign) {
    const int32_t e0 = a.entry[s * n];
    for (size_t r = 0; r < n; ++r) {
      const int32_t er = a.entry[s * n + r];
      if (er < 0) continue;
      counts& c = around[r];
      const size_t i = static_cast<size_t>(er);
      if (e0 >= 0) {
        c.both += sign;
        if (readings[0].bytes[static_cast<size_t>(e0)] == readings[r].bytes[i]) c.same += sign;
      }
      c.read += sign;
      if (misframed(a, readings, s, r)) c.wrong += sign;
      if (readings[r].has_confidence && readings[r].confidence[i] >= very_sure) c.sure += sign;
    }
  };
  // The share of a reading's bytes framed wrong around, by a few bytes' grace.
  auto wrong_share = [&](size_t r) {
    return (around[r].wrong + 0.5) / (around[r].read + 1.0);
  };
  size_t counted_from = from > window ? from - window : 0, counted_to = counted_from;
  for (size_t s = from; s < to; ++s) {
    const size_t lo = s > window ? s - window : 0;
    const size_t hi = std::min(slots, s + window + 1);
    for (; counted_to < hi; ++counted_to) count_slot(counted_to, 1);
    for (; counted_from < lo; ++counted_from) count_slot(counted_from, -1);
    bool confirmed = false;
    for (size_t r = 1; r < n && !confirmed; ++r) {
      if (!readings[r].standard_decoder) continue;
      confirmed = around[r].both >= fewest && around[r].same * 10 >= around[r].both * 9;
    }
    if (!confirmed) continue;  // no guard: the vote decides
    const double standard_wrong = wrong_share(0);
    for (size_t r = 1; r < n; ++r) {
      if (readings[r].standard_decoder) continue;
      const counts& c = around[r];
      if (c.both < fewest || c.same * 3 > c.both) continue;
      // Framed wrong at most a third as often, and the standard reading on one byte in ten or
      // more: the other decoder reads there, and the standard decoder's readings are lost.
      const double other_wrong = wrong_share(r);
      // Or framed as well, and every bit of nine in ten of its bytes far from the other tone
      // (the standard decoder has no such measure: behind a notch it reads one tone as the
      // other, in step, and its two readings agree).
      const bool surer =
          other_wrong <= standard_wrong && c.read >= fewest && c.sure * 10 >= c.read * 9;
      if ((3.0 * other_wrong <= standard_wrong && standard_wrong >= 0.1) || surer) {
        for (size_t q = 0; q < n; ++q)
          if (readings[q].standard_decoder) aside[s * n + q] = true;
      } else {
        aside[s * n + r] = true;
      }
    }
  }
}

// The slots a piece of the work holds at least: fewer are done at once, on this thread.
constexpr size_t piece_slots = 1 << 14;

// Runs work(from, to) over the slots [0, slots) in pieces side by side. Each piece starts at a
// multiple of 64 slots, so two pieces never write one word of a vector<bool> kept per slot and
// reading. A slot's outcome depends only on what the work reads, never on another piece, so
// the result is the same however the slots are split.
template <class Work>
void in_pieces(size_t slots, Work&& work) {
  const size_t pieces = std::min<size_t>(static_cast<size_t>(std::max(matched_threads(), 1)),
                                         slots / piece_slots + 1);
  const size_t step = (slots / pieces + 64) / 64 * 64;
  side_by_side(pieces, [&](size_t k) {
    work(std::min(slots, k * step), std::min(slots, (k + 1) * step));
  });
}

std::vector<bool> guard_standard(const alignment& a, std::span<const flat_reading> readings) {
  const size_t n = a.readings, slots = a.slots();
  std::vector<bool> aside(slots * n, false);
  if (n < 2 || !readings[0].standard_decoder) return aside;
  in_pieces(slots, [&](size_t from, size_t to) { guard_piece(a, readings, aside, from, to); });
  return aside;
}

}  // namespace

void side_by_side(size_t count, const std::function<void(size_t)>& work) {
  const size_t threads = std::min<size_t>(static_cast<size_t>(std::max(matched_threads(), 1)), count);
  if (threads <= 1) {
    for (size_t k = 0; k < count; ++k) work(k);
    return;
  }
  std::vector<std::exception_ptr> failures(threads);
  auto run = [&](size_t t) {
    try {
      for (size_t k = t; k < count; k += threads) work(k);
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  std::vector<std::thread> running;
  std::vector<size_t> left;  // the shares no thread could be had for
  for (size_t t = 1; t < threads; ++t) {
    try {
      running.emplace_back(run, t);
    } catch (const std::system_error&) {
      left.push_back(t);
    }
  }
  run(0);
  for (size_t t : left) run(t);
  for (std::thread& t : running) t.join();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
}

bool misframed(const alignment& a, std::span<const flat_reading> readings, size_t s, size_t r) {
  const int32_t e = a.entry[s * a.readings + r];
  if (e < 0) return false;
  if (a.claims[s * a.readings + r] != claim::in_step) return true;
  return readings[r].has_confidence && readings[r].confidence[static_cast<size_t>(e)] < 0.0f;
}

std::vector<slot_choice> vote_slots(const alignment& a, std::span<const flat_reading> readings) {
  const size_t n = a.readings;
  const size_t slots = a.slots();
  std::vector<slot_choice> votes(slots);
  const std::vector<bool> aside = guard_standard(a, readings);
  // The weights of one slot's readings at a time: a round weighs each slot by the outcomes of
  // the round before around it, so only those outcomes are kept, not a weight per claim.
  in_pieces(slots, [&](size_t from, size_t to) {
    std::vector<double> weights(n);
    for (size_t s = from; s < to; ++s) {
      for (size_t r = 0; r < n; ++r) weights[r] = aside[s * n + r] ? set_aside : 1.0;
      votes[s] = decide(a, readings, s, weights);
    }
  });

  std::vector<slot_choice> before(slots);
  for (int round = 0; round < rounds; ++round) {
    std::swap(before, votes);  // every slot of votes is decided anew below
    in_pieces(slots, [&](size_t from, size_t to) {
      std::vector<double> weights(n);
      std::vector<int32_t> agreed(n, 0), counted(n, 0);  // per reading, over the window
      auto count_slot = [&](size_t s, int32_t sign) {
        const int32_t outcome = before[s].value == no_byte ? none_symbol : before[s].value;
        for (size_t r = 0; r < n; ++r) {
          const int32_t sym = symbol_of(a, readings, s, r);
          counted[r] += sign * (sym >= 0);
          agreed[r] += sign * (sym >= 0 && sym == outcome);
        }
      };
      size_t counted_from = from > window ? from - window : 0, counted_to = counted_from;
      for (size_t s = from; s < to; ++s) {
        const size_t lo = s > window ? s - window : 0;
        const size_t hi = std::min(slots, s + window + 1);
        for (; counted_to < hi; ++counted_to) count_slot(counted_to, 1);
        for (; counted_from < lo; ++counted_from) count_slot(counted_from, -1);
        const int32_t outcome = before[s].value == no_byte ? none_symbol : before[s].value;
        for (size_t r = 0; r < n; ++r) {
          const int32_t sym = symbol_of(a, readings, s, r);
          // Leave the slot itself out: a reading is weighed by its neighbours, not by itself.
          const int32_t c = counted[r] - (sym >= 0);
          const int32_t g = agreed[r] - (sym >= 0 && sym == outcome);
          weights[r] = aside[s * n + r] ? set_aside : weight_of(g, c);
        }
        votes[s] = decide(a, readings, s, weights);
      }
    });
  }
  return votes;
}

void append_voted(combined_tape& tape, const alignment& a, std::span<const slot_choice> votes,
                  std::span<const flat_reading> readings, size_t from, size_t to, int32_t take) {
  for (size_t s = from; s < to && s < votes.size(); ++s) {
    const slot_choice& v = votes[s];
    if (v.value == no_byte) {
      if (v.present > 0) ++tape.dropped;
      continue;
    }
    byte_origin o;
    const int32_t e = a.entry[s * a.readings + static_cast<size_t>(v.reading)];
    o.frame = e >= 0 ? readings[static_cast<size_t>(v.reading)].starts[static_cast<size_t>(e)]
                     : a.frame[s];
    o.take = take;
    o.reading = static_cast<int8_t>(v.reading);
    o.voted = true;
    o.present = v.present;
    o.agreeing = v.agreeing;
    o.set_doubt(slot_doubt(a, readings, s, static_cast<uint8_t>(v.value)));
    for (size_t r = 0; r < a.readings && r < 8; ++r) {
      const int32_t at = a.entry[s * a.readings + r];
      if (at >= 0 && readings[r].bytes[static_cast<size_t>(at)] == v.value)
        o.alike |= static_cast<uint8_t>(1u << r);
    }
    tape.image.push_back(static_cast<uint8_t>(v.value));
    tape.origin.push_back(o);
  }
}

}  // namespace recovery
