// Signal conditioning and interval measurement: the smoothing passes, the moving-mean baseline,
// measure_interval, and the crossing list that lets the decoder find every crossing once.
//
// The decoder looks at the audio only through crossings of the signal and its baseline. Rather
// than comparing byte pairs again in each of its passes, it compares every position once, block
// by block, into two bits per position: "signal <= baseline" and "signal >= baseline". A rising
// crossing at c is (le[c] && !le[c+1]), a falling one (ge[c] && !ge[c+1]); the set bits of the
// words so made are the crossings, which go into the list in order. measure_interval itself
// stays the plain scan.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "standard/standard.hpp"
#include "standard/kernels.hpp"
#include "standard/stages.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t block_positions = 8192;  // a multiple of 64: blocks fill whole words

// passes two-tap passes over positions 0 .. visited - 1 of the count samples. A few passes run
// tile by tile, each pass lagging the one before by a position, so the samples pass through the
// cache once: pass k at j reads pass k-1 at j+1, which is done by then, and writes j, which pass
// k-1 no longer needs. After each tile, ready(e) is called with the number e of leading samples
// that hold their final values (count at the end), so that a caller can work on them while they
// are still in the cache. Each step smooths one tile, so that a caller can take what a tile
// makes before the next one is read.
//
// The samples are reached through s, which may hold only a stretch of them: s.reach(e) makes
// positions below e available (false when they cannot be had, which ends the smoothing with
// false) and s.at(j) is where position j lies until the next reach.
struct tiled_smoothing {
  static constexpr int64_t tiled_passes_max = 16;
  static constexpr int64_t tile = 16384;
  int64_t count, visited, passes;
  int64_t start = 0;  // the next tile (without passes: the end of the last)
  int64_t done[tiled_passes_max] = {};
  bool finished = false;

  tiled_smoothing(int64_t n, int64_t v, int64_t p) : count(n), visited(v), passes(p) {}

  template <typename Samples, typename Ready>
  bool step(Samples& s, Ready&& ready) {
    if (visited <= 0 || passes <= 0) {  // nothing to smooth: every sample is final as it comes
      int64_t end = std::min(count, start + tile);
      if (!s.reach(end)) return false;
      ready(end);
      start = end;
      finished = end == count;
      return true;
    }
    if (passes > tiled_passes_max) {
      if (!s.reach(count)) return false;
      for (int64_t k = 0; k < passes; ++k) smooth_pass(s.at(0), visited);
      ready(count);
      finished = true;
      return true;
    }
    int64_t end = std::min(visited, start + tile);
    // Pass 0 reads one sample past its last position; at the end every sample is handed on.
    if (!s.reach(end == visited ? count : end + 1)) return false;
    for (int64_t k = 0; k < passes; ++k) {
      int64_t limit = end == visited ? visited : end - k;
      if (limit <= done[k]) continue;
      smooth_pass(s.at(done[k]), limit - done[k]);
      done[k] = limit;
    }
    // Samples from visited on are never written; before the end, the last pass's progress.
    ready(end == visited ? count : done[passes - 1]);
    start = end;
    finished = end == visited;
    return true;
  }
};

// All the samples, in one vector.
struct whole_samples {
  uint8_t* data;
  int64_t keep = 0;  // nothing is ever dropped
  bool reach(int64_t) { return true; }
  uint8_t* at(int64_t position) { return data + position; }
};

// A stretch of the samples, read from a reader as the passes move on: positions first ..
// first + held - 1 lie in a buffer of a fixed size that stays in the cache, and reaching past
// its end moves the positions from keep on to its start and reads on after them. The buffer
// grows only when keep lags further behind than it holds (a very wide baseline window).
struct streamed_samples {
  sample_reader& reader;
  int64_t count;
  std::unique_ptr<uint8_t[]> buffer;  // not zeroed: every byte is read before it is used
  int64_t size;
  int64_t first = 0;
  int64_t held = 0;
  int64_t keep = 0;  // the first position still to be read; set by the caller

  streamed_samples(sample_reader& r, int64_t n, int64_t initial)
      : reader(r), count(n), size(std::min(n, initial)) {
    buffer.reset(new uint8_t[static_cast<size_t>(std::max<int64_t>(size, 1))]);
  }

  uint8_t* at(int64_t position) { return buffer.get() + (position - first); }

  bool reach(int64_t end) {
    if (end <= first + held) return true;
    if (end - first > size) {
      int64_t kept = first + held - keep;
      if (end - keep > size) {
        int64_t grown = std::min(count, std::max(end - keep, 2 * size));
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[static_cast<size_t>(grown)]);
        std::memcpy(bigger.get(), at(keep), static_cast<size_t>(kept));
        buffer = std::move(bigger);
        size = grown;
      } else {
        std::memmove(buffer.get(), at(keep), static_cast<size_t>(kept));
      }
      first = keep;
      held = kept;
    }
    // Read as far as the buffer goes, so that reads stay few and large.
    int64_t more = std::min(count, first + size) - (first + held);
    if (!reader.read(at(first + held), static_cast<size_t>(more))) return false;
    held += more;
    return true;
  }
};

// The lengths condition_signal works with, all in int64_t: s * R overflows 32 bits for large
// option values or rates.
struct window_plan {
  int64_t passes = 0;   // P - 1, or 0
  int64_t smoothed = 0; // M = N - P - 1 (may be <= 0)
  int64_t window = 0;   // n = R / m, or 0 for the constant baseline
  int64_t length = 0;   // L, >= 0
};

window_plan plan_windows(int64_t count, int32_t rate, int32_t smoothing, int32_t mid) {
  window_plan plan;
  // Truncating division, as the "-s" value is specified; a P below 0 would let the smoothed
  // stream outgrow the samples, so it counts as 0 (no pass, like -s 0).
  int64_t p = (static_cast<int64_t>(smoothing) * rate + 22050) / 44100;
  if (p < 0) p = 0;
  plan.smoothed = count - p - 1;
  plan.passes = plan.smoothed > 0 && p > 1 ? p - 1 : 0;
  // A negative mid would give a negative window; it counts as 0, the constant baseline.
  plan.window = mid > 0 ? rate / mid : 0;
  int64_t length = plan.window > 0 ? plan.smoothed - plan.window : plan.smoothed;
  plan.length = std::max<int64_t>(length, 0);
  return plan;
}

// Produces the baseline a stretch at a time: the mean of the window signal samples from each
// position on, rounded down, by a running sum. For windows up to 65535 samples the sum stays below
// 2^24 and the division is a multiply and shift: with m = floor(2^40 / n) + 1 the error term
// sum * (m - 2^40 / n) / 2^40 stays below 1 / n for every sum below 2^40 / n, which 255 * n is.
struct baseline_runner {
  int64_t window;
  int64_t position = 0;
  bool started = false;
  uint64_t sum = 0;
  uint64_t magic = 0;

  // The first window is summed at the first fill, so the samples may still change until then.
  explicit baseline_runner(int64_t n) : window(n) {
    if (window > 0 && window <= 65535)
      magic = (uint64_t{1} << 40) / static_cast<uint64_t>(window) + 1;
  }

#if defined(__SSE2__)
  // Eight positions at a time in 16-bit lanes, for windows up to 128 samples, where every sum
  // (at most 255 * 128) fits: the steps add - drop are summed across the lanes (a prefix sum in
  // three shifts), added to the sum at the group's first position, and divided by a multiply
  // high and a shift: with 2^k <= n, m = floor(2^(16+k) / n) + 1 < 2^16 is exact for every sum
  // below 2^(16+k) / n, which 255 * n is for n <= 128. Returns the positions written.
  int64_t fill_vector(uint8_t* out, const uint8_t* add, const uint8_t* drop, int64_t count) {
    int k = 0;
    while ((int64_t{2} << k) <= window) ++k;
    bool power_of_two = (int64_t{1} << k) == window;
    __m128i m = _mm_set1_epi16(static_cast<short>(
        power_of_two ? 0 : static_cast<uint16_t>((int64_t{1} << (16 + k)) / window + 1)));
    __m128i shift = _mm_cvtsi32_si128(k);
    __m128i zero = _mm_setzero_si128();
    __m128i carry = _mm_set1_epi16(static_cast<short>(sum));
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
      __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(add + i)), zero);
      __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(drop + i)), zero);
      __m128i steps = _mm_sub_epi16(a, b);
      steps = _mm_add_epi16(steps, _mm_slli_si128(steps, 2));
      steps = _mm_add_epi16(steps, _mm_slli_si128(steps, 4));
      steps = _mm_add_epi16(steps, _mm_slli_si128(steps, 8));
      __m128i sums = _mm_add_epi16(carry, _mm_slli_si128(steps, 2));
      __m128i q = _mm_srl_epi16(power_of_two ? sums : _mm_mulhi_epu16(sums, m), shift);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(q, q));
      __m128i total = _mm_shufflehi_epi16(steps, 0xFF);
      carry = _mm_add_epi16(carry, _mm_unpackhi_epi64(total, total));
    }
    sum = static_cast<uint16_t>(_mm_cvtsi128_si32(carry));
    return i;
  }
#endif

  // Compares the next words * 64 positions with the baseline without writing it (window 1 ..
  // mean_compare_max_window), as fill and compare_block would.
  void compare_words(const uint8_t* here, int64_t words, uint64_t* le, uint64_t* ge) {
    if (!started)
      for (int64_t i = 0; i < window; ++i) sum += here[i];  // position is 0 here
    started = true;
    auto running = static_cast<uint32_t>(sum);
    mean_compare(here, words, static_cast<int32_t>(window), running, le, ge);
    sum = running;
    position += words * 64;
  }

  // Writes the baseline of the next count positions, where here is the signal at position: the
  // caller may hold only a stretch of the signal, which moves in memory as it goes. The running
  // sum reads here up to count - 1 + window, which stays below M for every position below
  // L = M - n.
  void fill(uint8_t* out, int64_t count, const uint8_t* here) {
    if (window <= 0) {
      std::memset(out, 127, static_cast<size_t>(count));
      position += count;
      return;
    }
    if (!started)
      for (int64_t i = 0; i < window; ++i) sum += here[i];  // position is 0 here
    started = true;
    const uint8_t* add = here + window;
    const uint8_t* drop = here;
    int64_t i = 0;
#if defined(__SSE2__)
    if (window <= 128) i = fill_vector(out, add, drop, count);
#endif
    if (magic != 0) {
      uint64_t s = sum;
      for (; i < count; ++i) {
        out[i] = static_cast<uint8_t>((s * magic) >> 40);
        // The step is formed apart from the sum, so the loop carries one addition.
        s += static_cast<uint64_t>(static_cast<int64_t>(add[i]) - drop[i]);
      }
      sum = s;
    } else {
      uint64_t n = static_cast<uint64_t>(window);
      for (; i < count; ++i) {
        out[i] = static_cast<uint8_t>(sum / n);
        sum += static_cast<uint64_t>(static_cast<int64_t>(add[i]) - drop[i]);
      }
    }
    position += count;
  }
};

// Packs 8 bytes of 0/1 flags (the low bit of each byte) into 8 bits, first byte lowest.
inline uint64_t pack_low_bits(uint64_t bytes) {
  return ((bytes & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56;
}

// Compares count (<= block_positions) positions from a word boundary and stores their
// "signal <= baseline" bits into le and "signal >= baseline" bits into ge; bits past count are 0.
void compare_block(const uint8_t* signal, const uint8_t* baseline, int32_t count, uint64_t* le,
                   uint64_t* ge) {
  int32_t words = (count + 63) / 64;
  int32_t whole = count / 64;
#if defined(__SSE2__)
  // Unsigned byte order through min and max: s <= b exactly when min(s, b) == s.
  for (int32_t w = 0; w < whole; ++w) {
    uint64_t le_word = 0, ge_word = 0;
    for (int k = 0; k < 4; ++k) {
      const uint8_t* at = signal + w * 64 + k * 16;
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(baseline + (at - signal)));
      uint32_t lo = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, y), x)));
      uint32_t hi = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, y), x)));
      le_word |= static_cast<uint64_t>(lo) << (16 * k);
      ge_word |= static_cast<uint64_t>(hi) << (16 * k);
    }
    le[w] = le_word;
    ge[w] = ge_word;
  }
#else
  whole = 0;
#endif
  // What the vector loop left (all of it without one), through bytes of flags packed 8 at a
  // time.
  alignas(64) uint8_t kinds[block_positions];
  int32_t from = whole * 64;
  for (int32_t i = from; i < count; ++i)
    kinds[i - from] =
        static_cast<uint8_t>((signal[i] <= baseline[i]) | ((signal[i] >= baseline[i]) << 1));
  int32_t padded = words * 64 - from;
  std::memset(kinds + (count - from), 0, static_cast<size_t>(padded - (count - from)));
  for (int32_t w = whole; w < words; ++w) {
    uint64_t le_word = 0, ge_word = 0;
    for (int b = 0; b < 8; ++b) {
      uint64_t bytes;
      std::memcpy(&bytes, kinds + (w - whole) * 64 + b * 8, 8);
      le_word |= pack_low_bits(bytes) << (8 * b);
      ge_word |= pack_low_bits(bytes >> 1) << (8 * b);
    }
    le[w] = le_word;
    ge[w] = ge_word;
  }
}

// Turns compared words, given in order from position 0, into the list, and counts the distances
// into the list's histogram as they are found. A crossing at c needs the bit of c set and that
// of c + 1 clear, which may lie in the next word, so each word is turned when the next one comes
// (or at the end). Position L - 1 has no successor: no crossing there.
struct list_builder {
  crossing_list& list;
  int64_t word = 0;  // the index of the held word
  bool holding = false;
  uint64_t le = 0, ge = 0;
  int64_t last = -1;  // the last crossing added
  size_t used = 0;    // codes written; list.codes runs ahead of it in large steps
  // The histogram, counted by code: entry 2d + kind counts distance d, for every d up to the last
  // counter and for every distance within a word (below 64), so that most crossings count with
  // their code as the index and no bound to test; entries past the last counter are added to it
  // at the end. Taking the kind apart also keeps the rising and falling crossings of a tone,
  // which alternate, from waiting on one counter, and so do two tables (table_size apart) that
  // the crossings within a word take in turn: a tone's crossings then meet the counter one of
  // them raised only four crossings later.
  std::vector<int64_t> counters;
  int64_t last_counter;
  size_t table_size;

  // taken: the codes are taken away as they come (take), so that only a tile's worth is held.
  list_builder(crossing_list& l, int64_t length, int32_t rate, bool taken) : list(l) {
    list.length = length;
    list.codes.clear();
    // Room for a crossing every four positions, which tones never come near; only what is
    // written gets pages, and noisier audio makes the vector grow.
    if (!taken) list.codes.reserve(static_cast<size_t>(length) / 4 + 64);
    last_counter = histogram_size(rate) - 1;
    table_size = 2 * static_cast<size_t>(std::max<int64_t>(last_counter + 1, 64));
    counters.assign(2 * table_size, 0);
  }

  // Takes the next words compared words, which follow those taken before.
  void add(const uint64_t* next_le, const uint64_t* next_ge, int32_t words) {
    if (list.codes.size() - used < static_cast<size_t>(words) * 66 + 66)
      list.codes.resize(used + std::max<size_t>(static_cast<size_t>(words) * 66 + 66,
                                                list.codes.size() / 4));
    // The state in locals, so that the counter stores need not be taken to change it.
    uint16_t* out = list.codes.data() + used;
    uint16_t* start = out;
    int64_t* count = counters.data();
    // The counter a distance at least this long counts in, in a local: the counter stores could
    // otherwise change it, for all the compiler knows.
    const int64_t top = std::min<int64_t>(last_counter, interval_cap);
    int64_t at = word, previous = last;
    uint64_t held_le = le, held_ge = ge;
    bool held = holding;
    for (int32_t w = 0; w < words; ++w) {
      if (held) {
        out = emit(out, count, table_size, held_le & ~((held_le >> 1) | (next_le[w] << 63)),
                   held_ge & ~((held_ge >> 1) | (next_ge[w] << 63)), at * 64, previous, top);
        ++at;
      }
      held_le = next_le[w];
      held_ge = next_ge[w];
      held = true;
    }
    word = at;
    last = previous;
    le = held_le;
    ge = held_ge;
    holding = held;
    used += static_cast<size_t>(out - start);
  }

  // Moves the codes written so far to the end of into.
  void take(crossing_codes& into) {
    size_t held = into.size();
    into.resize(held + used);  // a copy a code at a time would cost what the comparison does
    if (used > 0) std::memcpy(into.data() + held, list.codes.data(), used * sizeof(uint16_t));
    used = 0;
  }

  void finish() {
    if (holding) {
      if (list.codes.size() - used < 66) list.codes.resize(used + 66);
      int64_t last_position = list.length - 1;  // the first without a crossing after it
      uint64_t keep = 0;
      if (last_position >= 0 && last_position / 64 == word)
        keep = (uint64_t{1} << (last_position % 64)) - 1;
      uint16_t* out = list.codes.data() + used;
      uint16_t* end = emit(out, counters.data(), table_size, le & ~(le >> 1) & keep,
                           ge & ~(ge >> 1) & keep, word * 64, last,
                           std::min<int64_t>(last_counter, interval_cap));
      used += static_cast<size_t>(end - out);
      holding = false;
    }
    list.codes.resize(used);
    list.histogram.assign(static_cast<size_t>(last_counter) + 1, 0);
    for (size_t k = 0; 2 * k < table_size; ++k)
      list.histogram[std::min(k, static_cast<size_t>(last_counter))] +=
          counters[2 * k] + counters[2 * k + 1] + counters[table_size + 2 * k] +
          counters[table_size + 2 * k + 1];
  }

  // Writes the crossings of one finished word at base to out (room for 66 codes is there),
  // counts them (a distance of top or more in counter top), and moves last on; returns the end
  // of what it wrote.
  static inline uint16_t* emit(uint16_t* out, int64_t* count, size_t table_size, uint64_t rising,
                               uint64_t falling, int64_t base, int64_t& last, int64_t top) {
    uint64_t bits = rising | falling;
    if (bits == 0) return out;
    // The first crossing may lie far from the one before; the others lie in this word.
    int b = std::countr_zero(bits);
    bits &= bits - 1;
    auto kind = static_cast<uint16_t>((rising >> b) & 1);
    int64_t distance = base + b - last;
    ++count[2 * std::min(distance, top) + kind];
    if (distance < crossing_long_distance) {
      *out++ = static_cast<uint16_t>(distance << 1) | kind;
    } else {
      *out++ = kind;
      *out++ = static_cast<uint16_t>(distance & 0xFFFF);
      *out++ = static_cast<uint16_t>(distance >> 16);
    }
    int previous = b;
    int64_t* other = count + table_size;
    while (bits != 0) {
      b = std::countr_zero(bits);
      bits &= bits - 1;
      uint32_t code = static_cast<uint32_t>((b - previous) << 1) | ((rising >> b) & 1);
      previous = b;
      *out++ = static_cast<uint16_t>(code);
      ++other[code];
      if (bits == 0) break;
      b = std::countr_zero(bits);
      bits &= bits - 1;
      code = static_cast<uint32_t>((b - previous) << 1) | ((rising >> b) & 1);
      previous = b;
      *out++ = static_cast<uint16_t>(code);
      ++count[code];
    }
    last = base + previous;
    return out;
  }
};

// Compares a block and hands its words to the builder.
void compare_into_list(const uint8_t* signal, const uint8_t* baseline, int32_t count,
                       list_builder& builder) {
  alignas(64) uint64_t le[block_positions / 64];
  alignas(64) uint64_t ge[block_positions / 64];
  compare_block(signal, baseline, count, le, ge);
  builder.add(le, ge, (count + 63) / 64);
}

}  // namespace

int32_t condition_signal(std::vector<uint8_t>& samples, int32_t rate, int32_t smoothing,
                         int32_t mid, std::vector<uint8_t>& baseline) {
  window_plan plan = plan_windows(static_cast<int64_t>(samples.size()), rate, smoothing, mid);
  // The picture's streams are indexed by 32-bit positions.
  plan.length = std::min<int64_t>(plan.length, std::numeric_limits<int32_t>::max());
  whole_samples all{samples.data()};
  tiled_smoothing passes(static_cast<int64_t>(samples.size()), plan.smoothed, plan.passes);
  while (!passes.finished) passes.step(all, [](int64_t) {});
  baseline.assign(static_cast<size_t>(plan.length), 127);
  if (plan.window > 0 && plan.length > 0) {
    baseline_runner runner(plan.window);
    runner.fill(baseline.data(), plan.length, samples.data());
  }
  return static_cast<int32_t>(plan.length);
}

int32_t measure_interval(const uint8_t*& first, const uint8_t*& second, int32_t& remaining,
                         int mode, int* flag) {
  // Nothing to examine: the cursors stay where they are rather than stepping past the end.
  if (remaining <= 0) return -1;
  const uint8_t* x = first;
  const uint8_t* y = second;
  int32_t last = remaining - 1;  // crossings lie at i = 0 .. remaining - 2
  int32_t i = 0;
  int kind = 0;
  // The tests combine with & rather than &&, so that each position costs no branch but the
  // loop's own.
  if (mode == crossing_falling) {
    while (i < last && !((x[i] >= y[i]) & (x[i + 1] < y[i + 1]))) ++i;
  } else if (mode == crossing_rising) {
    while (i < last && !((x[i] <= y[i]) & (x[i + 1] > y[i + 1]))) ++i;
    kind = 1;
  } else {
    // At a crossing exactly one of the two holds: falling ends below, rising above.
    while (i < last && !(((x[i] >= y[i]) & (x[i + 1] < y[i + 1])) |
                         ((x[i] <= y[i]) & (x[i + 1] > y[i + 1]))))
      ++i;
    kind = i < last && x[i + 1] > y[i + 1] ? 1 : 0;
  }
  int32_t interval = i + 1;
  first += interval;
  second += interval;
  remaining -= interval;
  if (remaining <= 0) return -1;
  if (flag) *flag = kind;
  return std::min(interval, interval_cap);
}

void list_crossings(const uint8_t* signal, const uint8_t* baseline, int32_t length, int32_t rate,
                    crossing_list& list) {
  list_builder builder(list, length, rate, false);
  for (int32_t start = 0; start < length; start += block_positions) {
    int32_t count = std::min(block_positions, length - start);
    compare_into_list(signal + start, baseline + start, count, builder);
  }
  builder.finish();
}

namespace {

// The comparison after the smoothing, for samples held as a whole or streamed: positions are
// compared as soon as the samples their baseline window reads are final, whole words at a
// time until the last. Each step smooths a tile and adds the crossings it completes to the list.
template <typename Samples>
struct list_producer {
  Samples& samples;
  window_plan plan;
  list_builder builder;
  baseline_runner runner;
  tiled_smoothing smoothing;
  alignas(64) uint8_t baseline[block_positions];
  alignas(64) uint64_t le[block_positions / 64];
  alignas(64) uint64_t ge[block_positions / 64];

  list_producer(Samples& s, int64_t count, int32_t rate, int32_t smoothing_option, int32_t mid,
                crossing_list& list, bool taken = false)
      : samples(s),
        plan(plan_windows(count, rate, smoothing_option, mid)),
        builder(list, plan.length, rate, taken),
        runner(plan.length > 0 ? plan.window : 0),
        smoothing(count, plan.smoothed, plan.passes) {}

  void compare_ready(int64_t final_end) {
    int64_t limit = std::min<int64_t>(plan.length, final_end - plan.window);
    while (runner.position < limit) {
      int64_t count = std::min<int64_t>(block_positions, limit - runner.position);
      if (runner.position + count < plan.length) count &= ~int64_t{63};
      if (count == 0) break;
      int64_t start = runner.position;
      if (runner.window > 0 && runner.window <= mean_compare_max_window) {
        // Whole words straight from the window sums; a last part word through the baseline.
        int64_t words = count / 64;
        runner.compare_words(samples.at(start), words, le, ge);
        int64_t rest = count - words * 64;
        if (rest > 0) {
          runner.fill(baseline, rest, samples.at(start + words * 64));
          compare_block(samples.at(start + words * 64), baseline, static_cast<int32_t>(rest),
                        le + words, ge + words);
        }
        builder.add(le, ge, static_cast<int32_t>((count + 63) / 64));
      } else {
        runner.fill(baseline, count, samples.at(start));
        compare_into_list(samples.at(start), baseline, static_cast<int32_t>(count), builder);
      }
    }
    samples.keep = runner.position;
  }

  // 1 while more follows, 0 when the list is finished, -1 when a read fails.
  int step() {
    if (!smoothing.step(samples, [this](int64_t e) { compare_ready(e); })) return -1;
    if (!smoothing.finished) return 1;
    builder.finish();
    return 0;
  }
};

template <typename Samples>
bool condition_into_list(Samples& samples, int64_t count, int32_t rate, int32_t smoothing,
                         int32_t mid, crossing_list& list) {
  auto producer = std::make_unique<list_producer<Samples>>(samples, count, rate, smoothing, mid,
                                                           list);
  for (;;) {
    int more = producer->step();
    if (more <= 0) return more == 0;
  }
}

}  // namespace

int32_t condition_crossings(std::vector<uint8_t>& samples, int32_t rate, int32_t smoothing,
                            int32_t mid, crossing_list& list) {
  whole_samples all{samples.data()};
  condition_into_list(all, static_cast<int64_t>(samples.size()), rate, smoothing, mid, list);
  return static_cast<int32_t>(std::min<int64_t>(list.length, std::numeric_limits<int32_t>::max()));
}

int64_t condition_stream(sample_reader& reader, int64_t count, int32_t rate, int32_t smoothing,
                         int32_t mid, crossing_list& list) {
  // Room for reads of some 256 KiB beyond what the baseline window holds back (the tiles and
  // the blocks hold back less), small enough to stay in the cache.
  int64_t window = mid > 0 ? rate / mid : 0;
  streamed_samples samples(reader, count, (int64_t{256} << 10) + window);
  if (!condition_into_list(samples, count, rate, smoothing, mid, list)) return -1;
  return list.length;
}

// The producer of a stretch of a recording's list, conditioned from a reader a tile at a time.
// The stretch from sample from on conditions as a recording of its own whose positions are those
// of the whole less from: every stage looks only at the samples from a position on, so its
// crossings are those of the whole from position from on.
struct crossing_producer {
  streamed_samples samples;
  crossing_list list;
  list_producer<streamed_samples> producer;
  int64_t from;

  crossing_producer(sample_reader& reader, int64_t count, int32_t rate, int32_t smoothing,
                    int32_t mid, int64_t first)
      : samples(reader, count - first, (int64_t{256} << 10) + (mid > 0 ? rate / mid : 0)),
        producer(samples, count - first, rate, smoothing, mid, list, true),
        from(first) {}
};

void crossing_producer_deleter::operator()(crossing_producer* p) const { delete p; }

producer_handle start_crossings(sample_reader& reader, int64_t count, int32_t rate,
                                int32_t smoothing, int32_t mid, int64_t from) {
  return producer_handle(new crossing_producer(reader, count, rate, smoothing, mid, from));
}

int produce_crossings(crossing_producer& p, crossing_codes& into) {
  int more = p.producer.step();
  if (more >= 0) p.producer.builder.take(into);
  return more;
}

int64_t produced_last(const crossing_producer& p) { return p.from + p.producer.builder.last; }

int64_t produced_length(const crossing_producer& p) { return p.from + p.list.length; }

const std::vector<int64_t>& produced_histogram(const crossing_producer& p) {
  return p.list.histogram;
}
