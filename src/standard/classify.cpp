// Byte recovery: the slot and bit rules, the start-bit search and the attempts over a burst's
// waves, one entry after another after any error.
//
// A burst's waves come a piece at a time (a burst can last as long as the recording). An attempt
// reads at most eight entries from each bit's first, and a bit whose first entry leaves nine
// held entries from it cannot reach the end of the burst, so every attempt whose bits all begin
// nine entries before the last held one is decided by what is held, exactly as over the whole
// burst; the others wait for more waves, or for the end of the burst. A start-bit search that
// waits keeps its place, so no run of 1 bits is read twice.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "standard/standard.hpp"
#include "standard/stages.hpp"

namespace {

constexpr int64_t no_start = -1;
constexpr int64_t undecided = -2;
constexpr int64_t bit_reach = 9;  // a bit's entries and one after them

bool baud_supported(int32_t baud) { return baud == 300 || baud == 600 || baud == 1200; }

// classify_slot and classify_bit, inline and with the slots of a bit fixed, for the byte
// recovery, which reads every wave through them.
inline int32_t read_slot(int& slot, const int16_t* position, int32_t gap_limit,
                         int32_t threshold) {
  int32_t v = position[0];
  if (v >= gap_limit) {
    slot = -1;
    return 1;
  }
  if (v > threshold) {
    slot = 0;
    return 1;
  }
  slot = 1;
  return position[1] <= threshold ? 2 : 1;
}

// At 1200 baud a bit is one slot, read without branches: the slots of real data follow its
// random bits, which no branch could foresee. (Where a bit is several slots, the branches do
// better: the slots within a bit agree.)
inline int32_t read_bit_1(int& bit, const int16_t* position, int32_t gap_limit,
                          int32_t threshold) {
  int32_t v = position[0];
  int error = v >= gap_limit;
  int short_wave = (v <= threshold) & !error;
  bit = short_wave - error;  // -1, 0 or 1
  return 1 + (short_wave & (position[1] <= threshold));
}

// A bit of several slots through a table, for a threshold below the gap limit, where a wave at
// the gap limit or above is never short: then where each slot begins, and what it is but for an
// error, follow from which of the next eight entries are short (two shorts make a slot, any other
// wave one, so four slots take at most eight entries), and an error is a slot that begins at an
// entry at the gap limit. The table holds, for each pattern of short entries, the entries that
// begin the deciding slots, whether those agree and their kind, and for the fourth slot at 300
// baud where it begins and its kind; a bit then costs two compares of eight entries and no branch
// on the waves but the outcome's. The same rules as read_bit below, entry for entry.
struct bit_pattern {
  uint8_t starts = 0;      // the entries that begin the deciding slots, a bit each
  uint8_t agree = 0;       // 1 when the deciding slots are of one kind ...
  uint8_t kind = 0;        // ... this one (the first's)
  uint8_t decided = 0;     // the entries the deciding slots take
  uint8_t last_kind = 0;   // with four slots: the fourth's kind, but for an error
  uint8_t end = 0;         // the entries all the slots take
};

template <int32_t slots>
struct bit_patterns {
  bit_pattern of[256];
  constexpr bit_patterns() {
    constexpr int32_t deciding = slots == 4 ? 3 : slots;
    for (uint32_t shorts = 0; shorts < 256; ++shorts) {
      bit_pattern& t = of[shorts];
      uint32_t q = 0;
      for (int32_t k = 0; k < slots; ++k) {
        uint32_t kind = (shorts >> q) & 1;
        if (k < deciding) t.starts = static_cast<uint8_t>(t.starts | (1u << q));
        if (k == 0) {
          t.kind = static_cast<uint8_t>(kind);
          t.agree = 1;
        } else if (k < deciding && kind != t.kind) {
          t.agree = 0;
        }
        if (k == deciding) t.last_kind = static_cast<uint8_t>(kind);
        q += kind ? 1 + ((shorts >> (q + 1)) & 1) : 1;
        if (k + 1 == deciding) t.decided = static_cast<uint8_t>(q);
      }
      t.end = static_cast<uint8_t>(q);
    }
  }
};
constexpr bit_patterns<2> patterns_2;
constexpr bit_patterns<4> patterns_4;

// Which of the eight entries from position are short (bits 0 .. 7) and which are at the gap
// limit or above (bits 8 .. 15).
inline uint32_t entry_kinds(const int16_t* position, int32_t gap_limit, int32_t threshold) {
#if defined(__SSE2__)
  // The limits as 16-bit lanes: every entry lies in -1 .. 32767.
  const __m128i short_limit =
      _mm_set1_epi16(static_cast<short>(std::clamp(threshold, -2, 32767)));
  const __m128i below_gap =
      _mm_set1_epi16(static_cast<short>(std::clamp(gap_limit - 1, -2, 32767)));
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(position));
  __m128i not_short = _mm_cmpgt_epi16(v, short_limit);
  __m128i error = _mm_cmpgt_epi16(v, below_gap);
  auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(not_short, error)));
  return bits ^ 0xFF;
#else
  uint32_t bits = 0;
  for (int k = 0; k < 8; ++k)
    bits |= (uint32_t{position[k] <= threshold} << k) |
            (uint32_t{position[k] >= gap_limit} << (8 + k));
  return bits;
#endif
}

template <int32_t slots>
inline int32_t read_bit_by_table(int& bit, const int16_t* position, int32_t gap_limit,
                                 int32_t threshold) {
  const uint32_t kinds = entry_kinds(position, gap_limit, threshold);
  const uint32_t errors = kinds >> 8;
  const bit_pattern& t = (slots == 4 ? patterns_4.of : patterns_2.of)[kinds & 0xFF];
  if ((errors & t.starts) != 0 || t.agree == 0) {
    bit = -1;
    return 1;
  }
  bit = t.kind;
  if constexpr (slots == 4) {
    if (((errors >> t.decided) & 1) != 0 || t.last_kind != t.kind) return t.decided;
  }
  return t.end;
}

// The same slot by slot, for any threshold; kept out of line, as it is seldom taken.
template <int32_t slots>
[[gnu::noinline]] int32_t read_bit_by_slots(int& bit, const int16_t* position, int32_t gap_limit,
                                            int32_t threshold) {
  int kinds[4];
  int32_t taken[4];
  int32_t q = 0;
  for (int32_t k = 0; k < slots; ++k) {  // every slot is read before deciding
    taken[k] = read_slot(kinds[k], position + q, gap_limit, threshold);
    q += taken[k];
  }
  constexpr int32_t decided = slots == 4 ? 3 : slots;  // at 300 baud the fourth slot is optional
  int kind = kinds[0];
  for (int32_t k = 1; k < decided; ++k)
    if (kinds[k] != kind) kind = -1;
  if (kind < 0) {
    bit = -1;
    return 1;
  }
  bit = kind;
  if (slots == 4 && kinds[slots - 1] != kind) return q - taken[slots - 1];
  return q;
}

// How many of the entries from position on, up to limit, are short and below the gap limit: a
// bit of such entries is a 1 whichever way it is read, each of its slots two short waves. A noisy
// stretch is mostly such entries, and the start-bit searches walk every one of them.
inline int64_t short_entries(const int16_t* position, int64_t limit, int32_t gap_limit,
                             int32_t threshold) {
  const int32_t most = std::min(threshold, gap_limit - 1);  // the longest short entry
  int64_t k = 0;
#if defined(__SSE2__)
  // Every entry lies in -1 .. 32767, so a limit below -1 is none short, as -2 is.
  const __m128i limit_lanes = _mm_set1_epi16(static_cast<short>(std::clamp(most, -2, 32767)));
  for (; k + 8 <= limit; k += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(position + k));
    auto over = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi16(v, limit_lanes)));
    if (over != 0) return k + std::countr_zero(over) / 2;
  }
#endif
  while (k < limit && position[k] <= most) ++k;
  return k;
}

// Inline into the loops that read bit after bit, so that the limits' vectors are made once.
template <int32_t slots>
[[gnu::always_inline]] inline int32_t read_bit(int& bit, const int16_t* position,
                                               int32_t gap_limit, int32_t threshold) {
  if constexpr (slots == 1) {
    return read_bit_1(bit, position, gap_limit, threshold);
  } else {
    if (threshold < gap_limit)
      return read_bit_by_table<slots>(bit, position, gap_limit, threshold);
    return read_bit_by_slots<slots>(bit, position, gap_limit, threshold);
  }
}

// The start-bit search from entry p, remembered per entry: it depends on p alone, and the restart
// one entry after each failed attempt would otherwise read the same run of 1 bits again from
// every entry in it (time quadratic in the run). Returns the entry after the start bit, or
// no_start when an error or the end of the burst comes first (start receives the entry where the
// start bit begins), or undecided when the waves held end first. Every later search starts after
// this one's start, so the start itself is never noted. Only entries from the current attempt's
// start on are ever asked for again, so the notes are a window of them in a ring, which grows only
// when the searches reach further ahead than it holds (a long run of 1 bits): a clean burst needs a
// byte's worth. Each note carries the entry it is for, counted over all bursts, so a note left by
// an earlier entry or burst is simply not this entry's, and nothing needs clearing.
// What an attempt reads, in locals: the held waves, whose first is entry first, up to end.
struct held_waves {
  const int16_t* waves;
  int64_t first;
  int64_t end;
  int32_t gap_limit;
  int32_t threshold;
  bool last;  // the burst ends at end

  const int16_t* at(int64_t q) const { return waves + (q - first); }
  bool readable(int64_t q) const { return last || q + bit_reach <= end; }
};

template <int32_t slots, bool positions>
int64_t start_from(const held_waves h, start_memory& memory, int64_t p, int64_t& start) {
  const int64_t floor = p;
  int64_t q = p;
  if (memory.pending == p) {
    q = memory.pending_at;  // the search waited here; its path is kept
  } else {
    memory.path.clear();
  }
  memory.pending = -1;
  // The ring in locals: the path's stores could otherwise change it, for all the compiler knows.
  const int64_t base = memory.base;
  start_memory::note* ring = memory.ring.data();
  uint64_t mask = memory.ring.size() - 1;
  auto note_at = [&](int64_t e) -> start_memory::note& {
    if (static_cast<uint64_t>(e - floor) > mask) {
      memory.at(e, floor);  // grows the ring
      ring = memory.ring.data();
      mask = memory.ring.size() - 1;
    }
    return ring[static_cast<uint64_t>(base + e) & mask];
  };
  int64_t result;
  constexpr int64_t all_short = 2 * slots;  // the entries of a bit of short waves alone
  int64_t shorts = 0;  // the entries from q on known to be short
  for (;;) {
    start_memory::note& known = note_at(q);
    if (known.entry == base + q) {
      result = known.after > 0 ? q + known.after : no_start;
      if constexpr (positions) start = q + known.start;
      break;
    }
    if (!h.readable(q)) {
      memory.pending = p;
      memory.pending_at = q;
      return undecided;
    }
    int bit;
    int64_t n;
    if (shorts < all_short)
      shorts = short_entries(h.at(q), std::min<int64_t>(64, h.end - q), h.gap_limit, h.threshold);
    if (shorts >= all_short) {
      bit = 1;
      n = all_short;
      shorts -= all_short;
    } else {
      n = read_bit<slots>(bit, h.at(q), h.gap_limit, h.threshold);
      shorts = 0;
    }
    if (bit < 0 || q + n >= h.end || bit == 0) {
      result = bit == 0 && q + n < h.end ? q + n : no_start;
      if constexpr (positions) start = q;
      if (q != floor) known = {base + q, result == no_start ? 0 : static_cast<int32_t>(n), 0};
      break;
    }
    if (q != floor) memory.path.push_back(q);
    q += n;
  }
  // A note holds offsets of 31 bits; a search longer than that (a burst of 2^31 waves) is
  // simply not noted, and made again.
  for (int64_t visited : memory.path) {
    if (result - visited > INT32_MAX) continue;
    note_at(visited) = {
        base + visited, result == no_start ? 0 : static_cast<int32_t>(result - visited),
        positions ? static_cast<int32_t>(start - visited) : 0};
  }
  return result;
}

template <int32_t slots, bool positions>
void recover_with(burst_recovery& r, bool last) {
  const held_waves h{r.waves.data(), r.first, r.count(), r.gap_limit, r.threshold, last};
  std::vector<uint8_t>& out = *r.out;
  int64_t p = r.attempt;
  // The entry after the start bit of the last attempt whose data bits failed: the bits from
  // there fail whichever entry the search began at, and in a noisy stretch many searches end at
  // the same start bit.
  int64_t failed_after = no_start;
  while (p < h.end) {
    // Entries whose search is noted as finding no start bit fail at once: in a noisy stretch most
    // are, and the note alone decides them, held waves or not.
    if (r.memory.pending != p) {
      const start_memory::note& known = r.memory.at(p, p);
      if (known.entry == r.memory.base + p && known.after == 0) {
        ++p;
        continue;
      }
    }
    int64_t start = 0;
    int64_t q = start_from<slots, positions>(h, r.memory, p, start);
    if (q == undecided) break;
    if (q == failed_after) {
      ++p;
      continue;
    }
    bool whole = q != no_start;
    const int64_t q_after = q;
    uint8_t value = 0;
    bool wait = false;
    for (int k = 0; whole && k < 8; ++k) {
      if (!h.readable(q)) {  // made again when more waves are held
        wait = true;
        break;
      }
      int bit;
      q += read_bit<slots>(bit, h.at(q), h.gap_limit, h.threshold);
      if (bit < 0 || q >= h.end) whole = false;
      else value = static_cast<uint8_t>(value | (bit << k));
    }
    if (wait) break;
    if (!whole) {
      if (q_after != no_start) failed_after = q_after;
      ++p;  // restart one entry after the failed attempt began
      continue;
    }
    out.push_back(value);
    if constexpr (positions) {
      // Every wave before a start bit lies below the gap limit, so none of them is capped.
      for (; r.summed < start; ++r.summed) r.summed_frame += *h.at(r.summed);
      r.starts->push_back(r.summed_frame);
    }
    p = q;
  }
  r.attempt = p;
}

}  // namespace

void start_memory::grow(int64_t need, int64_t floor) {
  size_t size = ring.size();
  while (size < static_cast<size_t>(need)) size *= 2;
  std::vector<note> bigger(size);
  for (const note& n : ring)
    if (n.entry >= base + floor) bigger[static_cast<size_t>(n.entry) & (size - 1)] = n;
  ring = std::move(bigger);
}

void burst_recovery::begin(std::vector<uint8_t>& into, std::vector<int64_t>* starts_into,
                           int64_t frame) {
  out = &into;
  starts = starts_into;
  first = held = attempt = 0;
  summed = 0;
  summed_frame = frame;
  memory.pending = -1;
}

int16_t* burst_recovery::room(int64_t n) {
  int64_t need = held + n + look_ahead_entries;
  if (need > static_cast<int64_t>(waves.size())) {
    // The entries before the attempt are never read again: drop them when they are many.
    int64_t behind = attempt - first;
    if (behind > 0 && behind >= held / 2) {
      if (starts)
        for (; summed < attempt; ++summed)
          summed_frame += waves[static_cast<size_t>(summed - first)];
      std::memmove(waves.data(), waves.data() + behind,
                   static_cast<size_t>(held - behind) * sizeof(int16_t));
      first += behind;
      held -= behind;
      need -= behind;
    }
    if (need > static_cast<int64_t>(waves.size()))
      waves.resize(std::max<size_t>(static_cast<size_t>(need), 2 * waves.size()));
  }
  return waves.data() + held;
}

void burst_recovery::work(bool last) {
  if (last) std::fill_n(room(0), look_ahead_entries, int16_t{0});
  if (held > 0 && baud_supported(baud)) {
    if (starts) {
      if (baud == 1200) recover_with<1, true>(*this, last);
      else if (baud == 600) recover_with<2, true>(*this, last);
      else recover_with<4, true>(*this, last);
    } else {
      if (baud == 1200) recover_with<1, false>(*this, last);
      else if (baud == 600) recover_with<2, false>(*this, last);
      else recover_with<4, false>(*this, last);
    }
  }
  if (last) memory.base += count();
}

int32_t recover_bytes(std::vector<uint8_t>& out, const int16_t* waves, int32_t count,
                      int32_t baud, int32_t gap_limit, int32_t threshold) {
  if (count <= 0) return 0;
  size_t before = out.size();
  burst_recovery r;
  r.baud = baud;
  r.gap_limit = gap_limit;
  r.threshold = threshold;
  r.begin(out, nullptr, 0);
  std::copy_n(waves, count, r.room(count));
  r.wrote(count);
  r.work(true);
  return static_cast<int32_t>(out.size() - before);
}

int32_t classify_slot(int& slot, const int16_t* position, int32_t gap_limit, int32_t threshold) {
  return read_slot(slot, position, gap_limit, threshold);
}

int32_t classify_bit(int& bit, int32_t baud, const int16_t* position, int32_t gap_limit,
                     int32_t threshold) {
  switch (baud) {
    case 1200: return read_bit<1>(bit, position, gap_limit, threshold);
    case 600: return read_bit<2>(bit, position, gap_limit, threshold);
    case 300: return read_bit<4>(bit, position, gap_limit, threshold);
    default: bit = -1; return 1;
  }
}
