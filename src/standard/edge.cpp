// The edge choice's sums of half-wave changes (see stages.hpp): added once per crossing as the
// front moves on, taken out at most once as later bursts start.
#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "standard/stages.hpp"

namespace {

#if defined(__SSE2__)
// Edge-choice steps eight crossings at a time, while their codes are single and none ends the
// walk: the distance and kind before each are the code one place back, so no lane waits on
// another, and a crossing of the same kind as the one before adds no change, as one by one. p
// must follow a single code whose distance is previous and whose kind is rose; previous and rose
// come back as those of the last crossing taken.
void edge_steps(const uint16_t*& p, const uint16_t* end, int64_t& previous, int& rose,
                int64_t& below, int64_t& changes, int64_t gap_limit) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i last_short =
      _mm_set1_epi16(static_cast<short>(std::clamp<int64_t>(gap_limit - 1, 0, 32767)));
  while (end - p >= 8) {
    // Sums in 32-bit lanes, taken out before they could overflow.
    __m128i below_sums = zero, change_sums = zero;
    const uint16_t* group_end = p + 8 * std::min<int64_t>((end - p) / 8, 1 << 14);
    for (; p < group_end; p += 8) {
      __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i r = _mm_srli_epi16(codes, 1);  // 0 for the first code of a long distance
      __m128i before_codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
      __m128i before = _mm_srli_epi16(before_codes, 1);
      __m128i stop = _mm_or_si128(_mm_cmpeq_epi16(r, zero), _mm_cmpgt_epi16(r, last_short));
      if (_mm_movemask_epi8(stop) != 0) break;
      __m128i repeat =
          _mm_cmpeq_epi16(_mm_and_si128(_mm_xor_si128(codes, before_codes), one), zero);
      __m128i difference = _mm_sub_epi16(r, before);
      __m128i d = _mm_andnot_si128(
          repeat, _mm_max_epi16(difference, _mm_sub_epi16(zero, difference)));
      __m128i rose_mask = _mm_cmpeq_epi16(_mm_and_si128(codes, one), one);
      below_sums = _mm_add_epi32(below_sums, _mm_madd_epi16(_mm_and_si128(d, rose_mask), one));
      change_sums = _mm_add_epi32(change_sums, _mm_madd_epi16(d, one));
    }
    alignas(16) int32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), below_sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), change_sums);
    below += int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    changes += int64_t{lanes[4]} + lanes[5] + lanes[6] + lanes[7];
    previous = p[-1] >> 1;
    rose = p[-1] & 1;
    if (p < group_end) return;  // a group that needs the one-by-one steps
  }
}
#endif

// Adds the changes |r - previous| of the crossings from p on, each r the (capped) distance to
// the crossing before, to changes, and those of rising crossings to below too, up to end or, with
// stops, up to the first crossing whose distance reaches the gap limit (then stopped is set, and
// p stands past that crossing, whose change is not added: the gap is no part of the burst). A
// crossing of the same kind as the one before it ends no half-wave (the signal touched the
// baseline and turned back, or a few steps of noise cross it one way only, as the baseline is a
// rounded-down mean), and its change is not added either. previous and kind are the distance and
// kind of the crossing before p, and come back as those of the last one taken.
void walk_changes(const uint16_t*& p, const uint16_t* end, int64_t& previous, int& kind,
                  int64_t& below, int64_t& changes, int64_t gap_limit, bool stops,
                  bool& stopped) {
  while (p < end) {
    int rose;
    int64_t r;
    bool single = *p >= 2;
    if (single) {  // one code: its distance is below the cap
      r = *p >> 1;
      rose = *p & 1;
      ++p;
    } else {
      r = std::min<int64_t>(read_distance(p, rose), interval_cap);
    }
    if (stops && r >= gap_limit) {
      previous = r;
      kind = rose;
      stopped = true;
      return;
    }
    // Masks rather than choices: the kinds of noisy crossings follow no pattern a branch could
    // learn. A rise means the half-wave lay below the baseline.
    int64_t d = std::abs(r - previous) & -static_cast<int64_t>(rose != kind);
    below += d & -static_cast<int64_t>(rose & 1);
    changes += d;
    previous = r;
    kind = rose;
#if defined(__SSE2__)
    if (single) edge_steps(p, end, previous, kind, below, changes, gap_limit);
#else
    (void)single;
#endif
  }
}

}  // namespace

// Sums the held codes from index from to index to (not past the first gap with stops).
void edge_walk::walk_held(int64_t& from, int64_t to, int64_t& previous, int& kind,
                          int64_t& into_below, int64_t& into_changes, bool stops, bool& at_gap) {
  const uint16_t* start = window.at(from);
  const uint16_t* p = start;
  walk_changes(p, window.at(to), previous, kind, into_below, into_changes, gap_limit, stops,
               at_gap);
  from += p - start;
}

void edge_walk::fold(int64_t keep) {
  if (!started) return;
  if (high <= keep) {
    started = false;
    return;
  }
  if (low >= keep) return;
  int64_t out_below = 0, out_changes = 0;
  bool never = false;  // every crossing before high is below the gap limit
  walk_held(low, keep, low_previous, low_kind, out_below, out_changes, false, never);
  below -= out_below;
  changes -= out_changes;
}

int edge_walk::choose(int64_t after, int64_t first, int first_rose, int64_t second, int rose,
                      int64_t keep) {
  // A walk that ends at its second crossing has no change to count: a tie.
  if (second >= gap_limit) return crossing_rising;
  int64_t d = std::abs(second - first) & -static_cast<int64_t>(rose != first_rose);
  int64_t burst_below = d & -static_cast<int64_t>(rose & 1);
  int64_t burst_changes = d;
  if (!started || after >= high) {
    started = true;
    low = high = after;
    low_previous = high_previous = second;
    low_kind = high_kind = rose;
    stopped = false;
    below = changes = 0;
  } else {
    int64_t out_below = 0, out_changes = 0;
    bool never = false;
    walk_held(low, after, low_previous, low_kind, out_below, out_changes, false, never);
    below -= out_below;
    changes -= out_changes;
  }
  extend(keep);
  burst_below += below;
  burst_changes += changes;
  return burst_below <= burst_changes - burst_below ? crossing_rising : crossing_falling;
}

// Moves the front on to the first gap or the end of the list; codes before keep may be dropped.
void edge_walk::extend(int64_t keep) {
  while (!stopped) {
    if (high < window.end()) {
      walk_held(high, window.end(), high_previous, high_kind, below, changes, true, stopped);
      continue;
    }
    if (window.complete || window.failed) break;
    if (window.has_room(keep)) {
      window.drop_before(keep);
      if (!window.more()) break;
      continue;
    }
    while (!stopped && window.ahead(high)) {
      const uint16_t* start = window.scratch.data();
      const uint16_t* p = start;
      walk_changes(p, start + window.scratch.size(), high_previous, high_kind, below, changes,
                   gap_limit, true, stopped);
      high += p - start;
    }
    break;
  }
  stopped = true;  // at a gap, or at the end of the list
}

