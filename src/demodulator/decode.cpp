// Speed calibration and byte recovery: the histogram and the unit length, the burst loop (search,
// edge choice, the wave array) and the slot and bit rules.
//
// The passes over a burst all run on the crossing list (condition.cpp), which gives exactly the
// intervals measure_interval gives on the two streams, so each pass reads small codes in order.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "demodulator/demodulator.hpp"
#include "wavfile/wavfile.hpp"

namespace {

constexpr int32_t interval_cap = 32767;
constexpr int32_t look_ahead_entries = 64;  // zero entries after the waves: no bounds tests
constexpr int32_t no_start = -1;

bool baud_supported(int32_t baud) { return baud == 300 || baud == 600 || baud == 1200; }

// One crossing's distance from the one before and its kind, from the codes at p, which moves past
// them. The caller makes sure codes remain.
inline int64_t read_distance(const uint16_t*& p, int& kind) {
  uint32_t code = *p;
  kind = static_cast<int>(code & 1);
  if (code >= 2) {
    ++p;
    return code >> 1;
  }
  int64_t distance = p[1] | (int64_t{p[2]} << 16);
  p += 3;
  return distance;
}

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

template <int32_t slots>
inline int32_t read_bit(int& bit, const int16_t* position, int32_t gap_limit, int32_t threshold) {
  if constexpr (slots == 1) return read_bit_1(bit, position, gap_limit, threshold);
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

// The memory of the start-bit search. Only entries from the current attempt's start on are ever
// asked for again, so it holds a window of them in a ring, which grows only when the searches
// reach further ahead than it holds (a long run of 1 bits): a clean burst needs a byte's worth.
// Each note carries the entry it is for, counted over all bursts, so a note left by an earlier
// entry or burst is simply not this entry's, and nothing needs clearing. Kept from burst to
// burst, so that its memory is taken once.
struct start_memory {
  struct note {
    int64_t entry = -1;
    int32_t result = 0;  // the entry after the start bit, or no_start
    int32_t start = 0;   // the entry where that start bit begins
  };
  std::vector<note> ring = std::vector<note>(1024);  // entry e at e & (size - 1)
  int64_t base = 0;  // the count of the bursts before, so entries never repeat
  std::vector<int32_t> path;

  void next_burst(int32_t count) { base += count; }

  // The place for entry q, for floor <= q: the entries before floor are no longer needed.
  note& at(int32_t q, int32_t floor) {
    if (static_cast<size_t>(q - floor) >= ring.size()) grow(q - floor + 1, floor);
    return ring[static_cast<size_t>(base + q) & (ring.size() - 1)];
  }

  void grow(int32_t need, int32_t floor) {
    size_t size = ring.size();
    while (size < static_cast<size_t>(need)) size *= 2;
    std::vector<note> bigger(size);
    for (const note& n : ring)
      if (n.entry >= base + floor) bigger[static_cast<size_t>(n.entry) & (size - 1)] = n;
    ring = std::move(bigger);
  }
};

// The start-bit search from entry q, remembered per entry: it depends on q alone, and the restart
// one entry after each failed attempt would otherwise read the same run of 1 bits again from
// every entry in it (time quadratic in the run). Returns the entry after the start bit, or
// no_start when an error or the end of the waves comes first; start receives the entry where the
// start bit begins. Every later search starts after this one's start, so the start itself is
// never noted.
template <int32_t slots, bool positions>
int32_t start_from(int32_t q, int32_t& start, start_memory& memory, const int16_t* waves,
                   int32_t count, int32_t gap_limit, int32_t threshold) {
  const int32_t floor = q;
  memory.path.clear();
  int32_t result;
  for (;;) {
    start_memory::note& known = memory.at(q, floor);
    if (known.entry == memory.base + q) {
      result = known.result;
      if constexpr (positions) start = known.start;
      break;
    }
    int bit;
    int32_t n = read_bit<slots>(bit, waves + q, gap_limit, threshold);
    if (bit < 0 || q + n >= count || bit == 0) {
      result = bit == 0 && q + n < count ? q + n : no_start;
      if constexpr (positions) start = q;
      if (q != floor) known = {memory.base + q, result, positions ? start : 0};
      break;
    }
    if (q != floor) memory.path.push_back(q);
    q += n;
  }
  for (int32_t visited : memory.path)
    memory.at(visited, floor) = {memory.base + visited, result, positions ? start : 0};
  return result;
}

// Where the bytes of a burst go: appended to out, and with starts, the frame where each byte's
// start bit begins appended there. Entry e of the waves begins at first_frame plus the waves
// before it: every wave before a start bit lies below the gap limit, so none of them is capped.
struct byte_sink {
  std::vector<uint8_t>& out;
  std::vector<int64_t>* starts = nullptr;
  int64_t first_frame = 0;
  int32_t summed = 0;  // the entries summed into first_frame so far

  void put_at(uint8_t value, int32_t start, const int16_t* waves) {
    out.push_back(value);
    for (; summed < start; ++summed) first_frame += waves[summed];
    starts->push_back(first_frame);
  }
};

template <int32_t slots, bool positions>
void recover_with(byte_sink& out, const int16_t* waves, int32_t count, int32_t gap_limit,
                  int32_t threshold, start_memory& memory) {
  int32_t p = 0;
  while (p < count) {
    int32_t start = 0;
    int32_t q = start_from<slots, positions>(p, start, memory, waves, count, gap_limit, threshold);
    bool whole = q != no_start;
    uint8_t value = 0;
    for (int k = 0; whole && k < 8; ++k) {
      int bit;
      int32_t n = read_bit<slots>(bit, waves + q, gap_limit, threshold);
      q += n;
      if (bit < 0 || q >= count) whole = false;
      else value = static_cast<uint8_t>(value | (bit << k));
    }
    if (!whole) {
      ++p;  // restart one entry after the failed attempt began
      continue;
    }
    if constexpr (positions) out.put_at(value, start, waves);
    else out.out.push_back(value);
    p = q;
  }
}

// recover_bytes with the search's memory handed in.
int32_t recover_burst(byte_sink& out, const int16_t* waves, int32_t count, int32_t baud,
                      int32_t gap_limit, int32_t threshold, start_memory& memory) {
  if (count <= 0 || !baud_supported(baud)) return 0;
  size_t out_before = out.out.size();
  if (out.starts) {
    if (baud == 1200) recover_with<1, true>(out, waves, count, gap_limit, threshold, memory);
    else if (baud == 600) recover_with<2, true>(out, waves, count, gap_limit, threshold, memory);
    else recover_with<4, true>(out, waves, count, gap_limit, threshold, memory);
  } else {
    if (baud == 1200) recover_with<1, false>(out, waves, count, gap_limit, threshold, memory);
    else if (baud == 600) recover_with<2, false>(out, waves, count, gap_limit, threshold, memory);
    else recover_with<4, false>(out, waves, count, gap_limit, threshold, memory);
  }
  memory.next_burst(count);
  return static_cast<int32_t>(out.out.size() - out_before);
}

}  // namespace

int32_t recover_bytes(std::vector<uint8_t>& out, const int16_t* waves, int32_t count,
                      int32_t baud, int32_t gap_limit, int32_t threshold) {
  start_memory memory;
  byte_sink sink{out};
  return recover_burst(sink, waves, count, baud, gap_limit, threshold, memory);
}

int32_t histogram_size(int32_t rate) { return rate < 55800 ? 32 : rate / 1800 + 2; }

bool calibrate_histogram(std::vector<int64_t>& histogram, int32_t rate, int32_t threshold_option,
                         calibration& result) {
  if (rate < demod_min_rate) return false;
  histogram.resize(static_cast<size_t>(histogram_size(rate)), 0);
  size_t size = histogram.size();
  // c[k] = h[k-1] + 2 h[k] + h[k+1]: each pass reads its neighbour before changing it.
  for (size_t k = 0; k + 1 < size; ++k) histogram[k] += histogram[k + 1];
  for (size_t k = size - 1; k >= 1; --k) histogram[k] += histogram[k - 1];
  int32_t low = rate / 3000;
  int32_t high = rate / 1800;
  int32_t unit = low;
  for (int32_t k = low + 1; k < high; ++k)
    if (histogram[static_cast<size_t>(k)] > histogram[static_cast<size_t>(unit)]) unit = k;
  result.unit = unit;
  result.shortest_half = unit / 4;
  result.longest_half = 2 * unit;
  result.gap_limit = 4 * unit;
  result.threshold = threshold_option > 0 ? rate / threshold_option : unit + unit / 2;
  return true;
}

bool calibrate(const uint8_t* signal, const uint8_t* baseline, int32_t length, int32_t rate,
               int32_t threshold_option, calibration& result) {
  if (rate < demod_min_rate) {
    std::fprintf(stderr, "Cannot calibrate: sample rate %d Hz is too low\n", rate);
    return false;
  }
  std::vector<int64_t> histogram(static_cast<size_t>(histogram_size(rate)), 0);
  size_t last_counter = histogram.size() - 1;
  int32_t remaining = length;
  for (;;) {
    int32_t r = measure_interval(signal, baseline, remaining, crossing_any, nullptr);
    if (r < 0) break;
    ++histogram[std::min(static_cast<size_t>(r), last_counter)];
  }
  return calibrate_histogram(histogram, rate, threshold_option, result);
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

namespace {

// Room for waves that is never cleared, so that only what a burst writes is touched.
struct wave_storage {
  huge_page_allocator<int16_t> allocator;
  size_t size;
  int16_t* data;
  explicit wave_storage(size_t n) : size(n), data(allocator.allocate(n)) {}
  wave_storage(const wave_storage&) = delete;
  wave_storage& operator=(const wave_storage&) = delete;
  ~wave_storage() { allocator.deallocate(data, size); }
  int16_t* get() const { return data; }
  int16_t& operator[](size_t k) const { return data[k]; }
};

// The first crossing at or after position p, read by measure_interval from there: the distance
// it walks (capped) or -1 when none is left. The cursor is left at p.
int64_t first_interval(crossing_cursor& cursor, int64_t p) {
  cursor.seek(p);
  int64_t at;
  int kind;
  size_t after;
  if (!cursor.peek(at, kind, after)) return -1;
  return std::min<int64_t>(at - p + 1, interval_cap);
}

#if defined(__SSE2__)
// Edge-choice steps eight crossings at a time, while their codes are single and none ends the
// loop: the distance before each is the code one place back, so no lane waits on another. p must
// follow a single code whose distance is previous; previous and rose come back as those of the
// last crossing taken.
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
      __m128i stop = _mm_or_si128(_mm_cmpeq_epi16(r, zero), _mm_cmpgt_epi16(r, last_short));
      if (_mm_movemask_epi8(stop) != 0) break;
      __m128i before = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1)), 1);
      __m128i difference = _mm_sub_epi16(r, before);
      __m128i d = _mm_max_epi16(difference, _mm_sub_epi16(zero, difference));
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

#if defined(__SSE2__)
// Counting steps eight crossings at a time, from just after a stored wave: eight single codes
// whose kinds alternate, the other kind first, hold four waves, each the sum of a pair of
// distances, which go to w while all of them stay below the gap limit (a capped sum is what
// saturation to 16 bits gives). at moves on to the last crossing taken. Returns whether any
// group was taken.
bool count_steps(const uint16_t*& p, const uint16_t* end, int16_t*& w, int64_t& at, int edge,
                 int64_t gap_limit) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i kinds = edge == crossing_rising ? _mm_set1_epi32(1 << 16) : _mm_set1_epi32(1);
  const __m128i last_short =
      _mm_set1_epi16(static_cast<short>(std::clamp<int64_t>(gap_limit - 1, 0, 32767)));
  const uint16_t* from = p;
  for (; end - p >= 8; p += 8) {
    __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i r = _mm_srli_epi16(codes, 1);  // 0 for the first code of a long distance
    __m128i pairs = _mm_madd_epi16(r, one);
    __m128i waves = _mm_packs_epi32(pairs, pairs);
    __m128i bad = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi16(r, zero),
                     _mm_xor_si128(_mm_cmpeq_epi16(_mm_and_si128(codes, one), kinds),
                                   _mm_cmpeq_epi16(zero, zero))),
        _mm_cmpgt_epi16(_mm_unpacklo_epi64(waves, zero), last_short));
    if (_mm_movemask_epi8(bad) != 0) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), waves);
    w += 4;
    __m128i total = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0x4E));
    total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0xB1));
    at += _mm_cvtsi128_si32(total);
  }
  return p != from;
}
#endif

// Adds the changes |r - previous| of the crossings from p on, each r the (capped) distance to
// the crossing before, to changes, and those of rising crossings to below too, up to end or up to
// and including the first crossing whose distance reaches the gap limit (then stopped is set).
// previous is the distance of the crossing before p and comes back as that of the last one taken.
void walk_changes(const uint16_t*& p, const uint16_t* end, int64_t& previous, int64_t& below,
                  int64_t& changes, int64_t gap_limit, bool& stopped) {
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
    int64_t d = std::abs(r - previous);
    // The signal rose: the half-wave lay below the baseline. A mask rather than a choice: the
    // kinds of noisy crossings follow no pattern a branch could learn.
    below += d & -static_cast<int64_t>(rose & 1);
    changes += d;
    previous = r;
    if (r >= gap_limit) {
      stopped = true;
      return;
    }
#if defined(__SSE2__)
    if (single) edge_steps(p, end, previous, rose, below, changes, gap_limit);
#else
    (void)single;
#endif
  }
}

// Edge choice: the half-wave lengths change where a bit cell begins, so the side whose
// half-waves change more (B: above the baseline, A: below) starts the cells. A burst's walk runs
// from its start to the first half-wave at the gap limit, which counts too; the end of the data
// ends it without a change, since the half-wave it cuts off has no length to compare (counted as
// one, |-1 - previous| would tip bursts that run to the end of the recording towards the side of
// their last crossing).
//
// Bursts can start thousands of times within one walk (short pairs of half-waves among long ones
// open a burst each and end it a wave later), so the walks are not repeated: the changes of the
// crossings from the third of the burst on are summed once, over a window of the list that only
// moves forward. Its front stops where the last walk stopped; the next burst's walk, if it starts
// before there, stops there too, and only the changes before its own third crossing are taken
// back out. Every crossing is then added once and taken out at most once.
struct edge_walk {
  const uint16_t* codes;
  const uint16_t* end;
  int64_t gap_limit;
  bool started = false;
  const uint16_t* low = nullptr;   // the sums hold the crossings from low ...
  int64_t low_previous = 0;        // (the distance of the crossing before low)
  const uint16_t* high = nullptr;  // ... to high
  int64_t high_previous = 0;       // (the distance of the crossing before high)
  bool stopped = false;            // a gap or the end of the list at high
  int64_t below = 0, changes = 0;

  edge_walk(const crossing_list& list, int64_t gap)
      : codes(list.codes.data()), end(list.codes.data() + list.codes.size()), gap_limit(gap) {}

  // The edge of a burst at start; cursor has read every crossing before it. Bursts come in
  // order.
  int choose(const crossing_cursor& cursor, int64_t start) {
    const uint16_t* p = codes + cursor.index;
    if (p >= end) return crossing_rising;  // no half-wave: nothing to compare
    int rose;
    int64_t first = std::min<int64_t>(cursor.last + read_distance(p, rose) - start + 1, interval_cap);
    if (first >= gap_limit || p >= end) return crossing_rising;
    // The second half-wave, whose change is from the first, part of a half-wave; the sums hold
    // the changes from the third on.
    int64_t second = std::min<int64_t>(read_distance(p, rose), interval_cap);
    int64_t d = std::abs(second - first);
    int64_t burst_below = d & -static_cast<int64_t>(rose & 1);
    int64_t burst_changes = d;
    if (second < gap_limit) {
      if (!started || p >= high) {
        started = true;
        low = high = p;
        low_previous = high_previous = second;
        stopped = false;
        below = changes = 0;
      } else {
        int64_t out_below = 0, out_changes = 0;
        bool never = false;  // every crossing before high is below the gap limit
        walk_changes(low, p, low_previous, out_below, out_changes, gap_limit, never);
        below -= out_below;
        changes -= out_changes;
      }
      if (!stopped) {
        walk_changes(high, end, high_previous, below, changes, gap_limit, stopped);
        stopped = true;  // at a gap, or at the end of the list
      }
      burst_below += below;
      burst_changes += changes;
    }
    return burst_below <= burst_changes - burst_below ? crossing_rising : crossing_falling;
  }
};

// Everything after the conditioning, which reads the list alone; signal and baseline are read
// only for the picture, with display set. The bytes go to out; with reading, they go there
// instead, burst by burst with their frames, and only bursts that yield bytes are listed.
int32_t decode_list(std::vector<uint8_t>& out, tape_reading* reading, const crossing_list& list,
                    int32_t rate, int32_t baud, int32_t threshold, const uint8_t* signal,
                    const uint8_t* baseline, std::FILE* display) {
  size_t out_before = out.size();
  int64_t listed = 0;  // bytes put into the reading
  std::vector<int64_t> starts;
  std::vector<int64_t> histogram = list.histogram;
  calibration cal;
  calibrate_histogram(histogram, rate, threshold, cal);
  const int64_t gap_limit = cal.gap_limit;
  const int64_t length = list.length;

  // Room for every wave a burst can hold, taken once and not cleared: only what a burst fills
  // is ever touched (and so given pages), and the array never moves. Every wave but the lone -1
  // at the end of the data ends at a crossing of its own, which takes at least one code.
  size_t wave_room = list.codes.size() + 1 + look_ahead_entries;
  wave_storage waves(wave_room);
  start_memory memo;  // its memory serves every burst
  edge_walk edges(list, gap_limit);
  crossing_cursor cursor(list);  // has read every crossing before the main reading state
  int64_t position = 0;          // the main reading state
  const uint16_t* end = list.codes.data() + list.codes.size();
  for (;;) {
    // Burst search: the first half-wave of plausible length that, with the next, stays below
    // the gap limit.
    bool found = false;
    for (int64_t p = position;;) {
      int64_t h = first_interval(cursor, p);
      if (h < 0) break;
      if (cal.shortest_half < h && h < cal.longest_half) {
        crossing_cursor ahead = cursor;
        int64_t l = first_interval(ahead, p + h);  // where h ends, unless it was capped
        if (h + l < gap_limit) {
          position = p;
          found = true;
          break;
        }
        p += h + l;
      } else {
        p += h;
      }
    }
    if (!found) break;
    const int64_t burst_start = position;

    int edge = edges.choose(cursor, position);

    // A burst that starts just past a crossing of the other kind starts inside a wave (after
    // silence the baseline moves before the tone does): the stretch up to the first crossing of
    // the edge's kind would read as a long wave, a false start bit. Step past it.
    if (position > 0 && cursor.last == position - 1 && cursor.last_kind != edge) {
      int64_t at;
      int kind;
      position = length;  // when no crossing of the kind is left
      while (cursor.step(at, kind))
        if (kind == edge) {
          position = at + 1;
          break;
        }
    }

    if (display)
      print_waveform(display, signal + position, baseline + position,
                     static_cast<int32_t>(length - position), edge, cal.gap_limit,
                     cal.threshold, rate);

    // Counting and the wave array in one pass: the waves below the gap limit, and the main
    // state just past the last of them; when there is none, the first wave is consumed anyway
    // so the loop always advances. A wave is the distance from the reading position, or from
    // the last crossing of its kind, to the next crossing of its kind.
    int32_t count = 0;
    int64_t walked = cursor.last - (position - 1);  // <= 0: the way from the position on
    int64_t at = cursor.last;
    int at_kind = cursor.last_kind;
    const uint16_t* p = cursor.codes + cursor.index;
    const uint16_t* stored_end = nullptr;  // the codes after the last stored wave's crossing
    int64_t stored_at = 0;                 // and that crossing
    int16_t* w = waves.get();
    while (p < end) {
      int64_t distance = read_distance(p, at_kind);
      walked += distance;
      at += distance;
      if (at_kind != edge) continue;
      int64_t r = std::min<int64_t>(walked, interval_cap);
      walked = 0;
      if (r >= gap_limit) {
        if (w == waves.get()) {  // no wave yet: this one is taken anyway
          *w++ = static_cast<int16_t>(r);
          stored_end = p;
          stored_at = at;
        }
        break;
      }
      *w++ = static_cast<int16_t>(r);
      stored_end = p;
      stored_at = at;
#if defined(__SSE2__)
      if (count_steps(p, end, w, at, edge, gap_limit)) {
        stored_end = p;
        stored_at = at;
        at_kind = edge;
      }
#endif
    }
    count = static_cast<int32_t>(w - waves.get());
    const int64_t wave_start = position;
    int64_t last_frame = stored_at;
    if (count == 0) {  // the end of the data: -1, with the state at the end
      last_frame = length - 1;
      waves[0] = -1;
      count = 1;
      position = length;
      cursor.index = list.codes.size();
      cursor.last = at;
      cursor.last_kind = at_kind;
    } else {
      position = stored_at + 1;
      cursor.index = static_cast<size_t>(stored_end - cursor.codes);
      cursor.last = stored_at;
      cursor.last_kind = edge;
    }
    std::fill_n(waves.get() + count, look_ahead_entries, int16_t{0});
    byte_sink sink{out, reading ? &starts : nullptr, wave_start};
    if (recover_burst(sink, waves.get(), count, baud, cal.gap_limit, cal.threshold, memo) > 0 &&
        reading) {
      burst_reading burst;
      burst.first_frame = burst_start;
      burst.last_frame = last_frame;
      burst.bytes.assign(out.begin() + static_cast<ptrdiff_t>(out_before), out.end());
      burst.starts = std::move(starts);
      starts = {};
      out.resize(out_before);
      listed += static_cast<int64_t>(burst.bytes.size());
      reading->bursts.push_back(std::move(burst));
    }
  }
  return static_cast<int32_t>(reading ? listed : static_cast<int64_t>(out.size() - out_before));
}

// The samples of an opened recording of one byte per sample, straight from the file.
struct file_reader final : sample_reader {
  wav_source& source;
  explicit file_reader(wav_source& s) : source(s) {}
  bool read(uint8_t* into, size_t n) override {
    return wav_read(source, into, n) == static_cast<int64_t>(n);
  }
};

}  // namespace

namespace {

// decode_samples, and read_samples with reading.
int32_t samples_to(std::vector<uint8_t>& out, tape_reading* reading, std::vector<uint8_t>& samples,
                   int32_t rate, int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold,
                   std::FILE* display) {
  if (!baud_supported(baud) || rate < demod_min_rate) return -1;
  if (reading) *reading = {rate, static_cast<int64_t>(samples.size()), {}};
  crossing_list list;
  std::vector<uint8_t> baseline;  // kept only for the picture
  if (display) {
    int32_t length = condition_signal(samples, rate, smoothing, mid, baseline);
    list_crossings(samples.data(), baseline.data(), length, rate, list);
  } else {
    condition_crossings(samples, rate, smoothing, mid, list);
  }
  return decode_list(out, reading, list, rate, baud, threshold, samples.data(), baseline.data(),
                     display);
}

// decode_wav, and read_wav with reading.
int32_t file_to(std::vector<uint8_t>& out, tape_reading* reading, const std::string& path,
                int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold, bool display) {
  if (!baud_supported(baud)) return -1;
  // Without the picture only the list is needed after the conditioning, and a recording of one
  // byte per sample (all wav_load passes through unchanged) can be conditioned straight from
  // the file, a buffer's worth at a time: a ten-minute recording no longer costs 26 MB of fresh
  // memory, written once by the read and again by the passes. Any other layout, a rate that
  // cannot be decoded, and a read that fails or comes up short (the file shrank after the size
  // was taken) take the whole load below, so every message and every result stays as that
  // gives them.
  if (!display) {
    int32_t rate = 0;
    wav_source source;
    if (wav_open(path, rate, source) && source.bits_per_sample != 16 && source.channels != 2 &&
        source.data_bytes > 0 && rate >= demod_min_rate) {
      try {
        crossing_list list;
        file_reader reader(source);
        if (reading) *reading = {rate, static_cast<int64_t>(source.data_bytes), {}};
        if (condition_stream(reader, static_cast<int64_t>(source.data_bytes), rate, smoothing, mid,
                             list) >= 0)
          return decode_list(out, reading, list, rate, baud, threshold, nullptr, nullptr,
                             nullptr);
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Cannot decode %s: out of memory\n", path.c_str());
        return -1;
      }
    }
  }
  int32_t rate = 0;  // stays 0 when no "fmt " chunk comes before the data
  std::vector<uint8_t> samples = wav_load(path, rate);
  if (samples.empty()) {
    std::fprintf(stderr, "Cannot open %s\n", path.c_str());
    return -1;
  }
  if (rate == 0) {
    std::fprintf(stderr, "Cannot decode %s: no sample rate\n", path.c_str());
    return -1;
  }
  if (rate < 0) {  // a stated rate of 2^31 Hz or more
    std::fprintf(stderr, "Cannot decode %s: sample rate %u Hz is too high\n", path.c_str(),
                 static_cast<uint32_t>(rate));
    return -1;
  }
  if (rate < demod_min_rate) {
    std::fprintf(stderr, "Cannot decode %s: sample rate %d Hz is too low\n", path.c_str(), rate);
    return -1;
  }
  // The list, the wave array and the output grow with the recording; a machine that cannot hold
  // them gets a message rather than an abort.
  try {
    return samples_to(out, reading, samples, rate, baud, smoothing, mid, threshold,
                      display ? stdout : nullptr);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Cannot decode %s: out of memory\n", path.c_str());
    return -1;
  }
}

}  // namespace

int32_t decode_samples(std::vector<uint8_t>& out, std::vector<uint8_t>& samples, int32_t rate,
                       int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold,
                       std::FILE* display) {
  return samples_to(out, nullptr, samples, rate, baud, smoothing, mid, threshold, display);
}

int32_t read_samples(tape_reading& reading, std::vector<uint8_t>& samples, int32_t rate,
                     int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold,
                     std::FILE* display) {
  std::vector<uint8_t> scratch;
  return samples_to(scratch, &reading, samples, rate, baud, smoothing, mid, threshold, display);
}

int32_t decode_wav(std::vector<uint8_t>& out, const std::string& path, int32_t baud,
                   int32_t smoothing, int32_t mid, int32_t threshold, bool display) {
  return file_to(out, nullptr, path, baud, smoothing, mid, threshold, display);
}

int32_t read_wav(tape_reading& reading, const std::string& path, int32_t baud,
                 int32_t smoothing, int32_t mid, int32_t threshold, bool display) {
  std::vector<uint8_t> scratch;
  return file_to(scratch, &reading, path, baud, smoothing, mid, threshold, display);
}
