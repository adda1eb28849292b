// Speed calibration and byte recovery: the histogram and the unit length, the burst loop (search,
// edge choice, the wave array) and the slot and bit rules.
//
// The passes over a burst all run on the crossing map (condition.cpp), which gives exactly the
// intervals measure_interval gives on the two streams, so each pass costs a scan over map words.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <new>

#include "demodulator/demodulator.hpp"
#include "wavfile/wavfile.hpp"

namespace {

constexpr int32_t interval_cap = 32767;
constexpr int32_t look_ahead_entries = 64;  // zero entries after the waves: no bounds tests
constexpr int32_t no_start = -1;
constexpr int32_t not_known = -2;

bool baud_supported(int32_t baud) { return baud == 300 || baud == 600 || baud == 1200; }

bool bit_at(const std::vector<uint64_t>& bits, int32_t position) {
  return (bits[static_cast<size_t>(position) / 64] >> (position % 64)) & 1;
}

// A reading state on the map for one kind of crossing (a mode of measure_interval, signal first),
// which keeps the crossings left in its current word so that walking on costs a bit scan:
// next() gives what map_interval gives from the same position.
struct crossing_walk {
  const crossing_map& map;
  int mode;
  int32_t position = 0;
  size_t word = 0;
  uint64_t bits = 0;  // the mode's crossings in word at or after position

  crossing_walk(const crossing_map& m, int walk_mode, int32_t from) : map(m), mode(walk_mode) {
    seek(from);
  }

  uint64_t kinds(size_t w) const {
    if (mode == crossing_falling) return map.falling[w];
    if (mode == crossing_rising) return map.rising[w];
    return map.rising[w] | map.falling[w];
  }

  void seek(int32_t from) {
    position = from;
    word = static_cast<size_t>(from) / 64;
    bits = word < map.rising.size() ? kinds(word) & (~uint64_t{0} << (from % 64)) : 0;
  }

  int32_t next(int* flag = nullptr) {
    if (map.length - position <= 0) return -1;
    while (bits == 0) {
      if (++word >= map.rising.size()) {
        position = map.length;
        return -1;
      }
      bits = kinds(word);
    }
    int32_t crossing = static_cast<int32_t>(word * 64) + std::countr_zero(bits);
    bits &= bits - 1;
    int32_t interval = crossing - position + 1;
    position = crossing + 1;
    if (flag) *flag = static_cast<int>((map.rising[word] >> (crossing % 64)) & 1);
    return std::min(interval, interval_cap);
  }
};

// Half-wave histogram of the whole recording, from the map: every crossing of either kind ends
// one interval, the first counted from position 0; the end of the data ends none.
std::vector<int64_t> map_histogram(const crossing_map& map, int32_t rate) {
  size_t size = static_cast<size_t>(histogram_size(rate));
  // Four tables taken in turn, so that runs of equal intervals do not wait on one counter (one
  // table for the widest histograms of very high rates).
  size_t table_count = size <= 1024 ? 4 : 1;
  std::vector<int64_t> tables(table_count * size, 0);
  int64_t last_counter = static_cast<int64_t>(size) - 1;
  int64_t previous = -1;
  size_t turn = 0;
  for (size_t w = 0; w < map.rising.size(); ++w) {
    uint64_t bits = map.rising[w] | map.falling[w];
    while (bits != 0) {
      int64_t crossing = static_cast<int64_t>(w * 64) + std::countr_zero(bits);
      bits &= bits - 1;
      int64_t interval = std::min<int64_t>(crossing - previous, interval_cap);
      ++tables[turn + static_cast<size_t>(std::min(interval, last_counter))];
      turn += size;
      if (turn == tables.size()) turn = 0;
      previous = crossing;
    }
  }
  std::vector<int64_t> histogram(size, 0);
  for (size_t t = 0; t < table_count; ++t)
    for (size_t k = 0; k < size; ++k) histogram[k] += tables[t * size + k];
  return histogram;
}

// The start-bit search from entry q, remembered per entry: it depends on q alone, and the restart
// one entry after each failed attempt would otherwise read the same run of 1 bits again from
// every entry in it (time quadratic in the run). Returns the entry after the start bit, or
// no_start when an error or the end of the waves comes first.
struct start_search {
  const int16_t* waves;
  int32_t count;
  int32_t baud;
  int32_t gap_limit;
  int32_t threshold;
  std::vector<int32_t> known;
  std::vector<int32_t> path;

  int32_t from(int32_t q) {
    path.clear();
    int32_t result;
    for (;;) {
      if (known[static_cast<size_t>(q)] != not_known) {
        result = known[static_cast<size_t>(q)];
        break;
      }
      int bit;
      int32_t n = classify_bit(bit, baud, waves + q, gap_limit, threshold);
      if (bit < 0 || q + n >= count) {
        result = no_start;
        break;
      }
      if (bit == 0) {
        result = q + n;
        break;
      }
      path.push_back(q);
      q += n;
    }
    known[static_cast<size_t>(q)] = result;
    for (int32_t visited : path) known[static_cast<size_t>(visited)] = result;
    return result;
  }
};

}  // namespace

namespace {

// recover_bytes with the search's memory handed in, so that a decoder reusing it for burst after
// burst allocates (and the system clears) its pages once rather than for every long burst.
int32_t recover_burst(std::vector<uint8_t>& out, const int16_t* waves, int32_t count,
                      int32_t baud, int32_t gap_limit, int32_t threshold, start_search& search) {
  if (count <= 0) return 0;
  size_t out_before = out.size();
  search.waves = waves;
  search.count = count;
  search.baud = baud;
  search.gap_limit = gap_limit;
  search.threshold = threshold;
  search.known.assign(static_cast<size_t>(count), not_known);
  int32_t p = 0;
  while (p < count) {
    int32_t q = search.from(p);
    bool whole = q != no_start;
    uint8_t value = 0;
    for (int k = 0; whole && k < 8; ++k) {
      int bit;
      int32_t n = classify_bit(bit, baud, waves + q, gap_limit, threshold);
      q += n;
      if (bit < 0 || q >= count) whole = false;
      else value = static_cast<uint8_t>(value | (bit << k));
    }
    if (!whole) {
      ++p;  // restart one entry after the failed attempt began
      continue;
    }
    out.push_back(value);
    p = q;
  }
  return static_cast<int32_t>(out.size() - out_before);
}

}  // namespace

int32_t recover_bytes(std::vector<uint8_t>& out, const int16_t* waves, int32_t count,
                      int32_t baud, int32_t gap_limit, int32_t threshold) {
  start_search search{};
  return recover_burst(out, waves, count, baud, gap_limit, threshold, search);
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

int32_t classify_bit(int& bit, int32_t baud, const int16_t* position, int32_t gap_limit,
                     int32_t threshold) {
  int32_t slots;
  switch (baud) {
    case 1200: slots = 1; break;
    case 600: slots = 2; break;
    case 300: slots = 4; break;
    default: bit = -1; return 1;
  }
  int kinds[4];
  int32_t taken[4];
  int32_t q = 0;
  for (int32_t k = 0; k < slots; ++k) {  // every slot is read before deciding
    taken[k] = classify_slot(kinds[k], position + q, gap_limit, threshold);
    q += taken[k];
  }
  int32_t decided = slots == 4 ? 3 : slots;  // at 300 baud the fourth slot is optional
  int kind = kinds[0];
  for (int32_t k = 1; k < decided; ++k)
    if (kinds[k] != kind) kind = -1;
  if (kind < 0) {
    bit = -1;
    return 1;
  }
  bit = kind;
  if (slots == 4 && kinds[3] != kind) return q - taken[3];
  return q;
}

namespace {

// Everything after the conditioning, which reads the map alone; signal and baseline are read
// only for the picture, with display set.
int32_t decode_map(std::vector<uint8_t>& out, const crossing_map& map, int32_t rate, int32_t baud,
                   int32_t threshold, const uint8_t* signal, const uint8_t* baseline,
                   std::FILE* display) {
  size_t out_before = out.size();
  std::vector<int64_t> histogram = map_histogram(map, rate);
  calibration cal;
  calibrate_histogram(histogram, rate, threshold, cal);

  // Room for every wave a burst can hold, taken once and not cleared: only what a burst fills
  // is ever touched (and so given pages), and the array never moves. Two crossings of one kind
  // are at least two positions apart, so a burst holds at most L / 2 + 1 waves.
  size_t wave_room = static_cast<size_t>(map.length) / 2 + 2 + look_ahead_entries;
  std::unique_ptr<int16_t[]> waves(new int16_t[wave_room]);
  start_search memo{};  // its memory serves every burst
  int32_t position = 0;  // the main reading state
  for (;;) {
    // Burst search: the first half-wave of plausible length that, with the next, stays below
    // the gap limit.
    int32_t skip = 0;
    bool ended = false;
    crossing_walk search(map, crossing_any, position);
    for (;;) {
      search.seek(position + skip);
      int32_t h = search.next();
      if (h < 0) {
        ended = true;
        break;
      }
      if (cal.shortest_half < h && h < cal.longest_half) {
        search.seek(position + skip + h);  // where h ends, unless it was capped
        int32_t l = search.next();
        if (h + l < cal.gap_limit) break;
        skip += h + l;
      } else {
        skip += h;
      }
    }
    if (ended) break;
    position += skip;

    // Edge choice: the half-wave lengths change where a bit cell begins, so the side whose
    // half-waves change more (B: above the baseline, A: below) starts the cells. The result that
    // ends the loop (the gap, or -1 at the end of the data, which leaves the flag as it was)
    // counts too.
    int64_t below = 0, above = 0;  // A and B
    crossing_walk probe(map, crossing_any, position);
    int rose = 0;
    int32_t previous = probe.next(&rose);
    if (previous >= 0 && previous < cal.gap_limit) {
      for (;;) {
        int32_t r = probe.next(&rose);
        int64_t d = std::abs(r - previous);
        // The signal rose: the half-wave lay below the baseline. Masks rather than a choice:
        // the kinds of noisy crossings follow no pattern a branch could learn.
        int64_t rose_mask = -static_cast<int64_t>(rose & 1);
        below += d & rose_mask;
        above += d & ~rose_mask;
        if (r < 0 || r >= cal.gap_limit) break;
        previous = r;
      }
    }
    int edge = below <= above ? crossing_rising : crossing_falling;

    // A burst that starts just past a crossing of the other kind starts inside a wave (after
    // silence the baseline moves before the tone does): the stretch up to the first crossing of
    // the edge's kind would read as a long wave, a false start bit. Step past it.
    if (position > 0) {
      const std::vector<uint64_t>& other = edge == crossing_rising ? map.falling : map.rising;
      if (bit_at(other, position - 1)) map_interval(map, position, edge, nullptr);
    }

    if (display)
      print_waveform(display, signal + position, baseline + position,
                     map.length - position, edge, cal.gap_limit, cal.threshold, rate);

    // Counting and the wave array in one pass: the waves below the gap limit, and the main
    // state just past the last of them; when there is none, the first wave is consumed anyway
    // so the loop always advances.
    crossing_walk cursor(map, edge, position);
    int32_t after = position;
    int32_t count = 0;
    for (;;) {
      int32_t r = cursor.next();
      if (r > 0 && r < cal.gap_limit) {
        waves[static_cast<size_t>(count++)] = static_cast<int16_t>(r);
        after = cursor.position;
        continue;
      }
      if (count == 0) {
        waves[static_cast<size_t>(count++)] = static_cast<int16_t>(r);
        after = cursor.position;
      }
      break;
    }
    position = after;
    std::fill_n(waves.get() + count, look_ahead_entries, int16_t{0});
    recover_burst(out, waves.get(), count, baud, cal.gap_limit, cal.threshold, memo);
  }
  return static_cast<int32_t>(out.size() - out_before);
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

int32_t decode_samples(std::vector<uint8_t>& out, std::vector<uint8_t>& samples, int32_t rate,
                       int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold,
                       std::FILE* display) {
  if (!baud_supported(baud) || rate < demod_min_rate) return -1;
  crossing_map map;
  std::vector<uint8_t> baseline;  // kept only for the picture
  if (display) {
    int32_t length = condition_signal(samples, rate, smoothing, mid, baseline);
    map_crossings(samples.data(), baseline.data(), length, map);
  } else {
    condition_crossings(samples, rate, smoothing, mid, map);
  }
  return decode_map(out, map, rate, baud, threshold, samples.data(), baseline.data(), display);
}

int32_t decode_wav(std::vector<uint8_t>& out, const std::string& path, int32_t baud,
                   int32_t smoothing, int32_t mid, int32_t threshold, bool display) {
  if (!baud_supported(baud)) return -1;
  // Without the picture only the map is needed after the conditioning, and a recording of one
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
        crossing_map map;
        file_reader reader(source);
        if (condition_stream(reader, static_cast<int64_t>(source.data_bytes), rate, smoothing, mid,
                             map) >= 0)
          return decode_map(out, map, rate, baud, threshold, nullptr, nullptr, nullptr);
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
  // The map, the wave array and the output grow with the recording; a machine that cannot hold
  // them gets a message rather than an abort.
  try {
    return decode_samples(out, samples, rate, baud, smoothing, mid, threshold,
                          display ? stdout : nullptr);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Cannot decode %s: out of memory\n", path.c_str());
    return -1;
  }
}
