// Speed calibration and the burst loop: the histogram and the unit length, then per burst the
// search, the edge choice, the picture, and the waves that the byte recovery (recovery.cpp)
// reads.
//
// The passes over a burst all run on the crossing list (condition.cpp), which gives exactly the
// intervals measure_interval gives on the two streams, so each pass reads small codes in order.
// The list is read through a window (window.cpp) that holds a stretch of it: a recording read
// from a file is conditioned once for its histogram, keeping what the window holds and spilling
// the rest to a temporary file, which the reading takes back as it moves on.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <limits>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "standard/standard.hpp"
#include "standard/stages.hpp"
#include "wavfile/pcm.hpp"

namespace {

bool baud_supported(int32_t baud) { return baud == 300 || baud == 600 || baud == 1200; }

}  // namespace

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

namespace {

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

// A place in the list: the crossings before index have been read, the last of them at last
// (-1 before the first), of kind last_kind.
struct list_place {
  int64_t index = 0;
  int64_t last = -1;
  int last_kind = 0;
};

// The speed along a burst, from its full waves: a wave the threshold calls short is a 2400 Hz
// cycle, rate / 2400 frames at the nominal speed, any other a 1200 Hz one. Per stretch of
// speed_stretch waves, the waves within 15 % of the stretch's median ratio (a crossing that
// noise moved, a wave across a bit boundary, stand out) give the nominal length of the stretch
// over its measured length; a stretch where fewer than half of them agree gives nothing. Summing
// lengths rather than averaging ratios lets the rounding of each crossing to a whole frame cancel
// between neighbouring waves. The first entry, counted from the reading position rather than from
// a crossing of its kind, and anything at the gap limit or above, are left out. The waves come a
// piece at a time, as the recovery takes them.
constexpr size_t speed_stretch = 64;

struct speed_meter {
  double short_nominal = 0.0, long_nominal = 0.0;
  int32_t threshold = 0, gap_limit = 0;
  std::vector<speed_reading>* out = nullptr;
  int64_t entries = 0;  // of the burst, seen so far
  int64_t frame = 0;    // where the next entry begins
  int64_t stretch_first = 0;
  std::vector<int32_t> stretch;
  std::vector<double> ratios;

  void begin(std::vector<speed_reading>& into, int64_t first_frame) {
    out = &into;
    into.clear();  // what a burst without bytes left
    entries = 0;
    frame = first_frame;
    stretch.clear();
  }

  void feed(const int16_t* waves, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      const int32_t w = waves[i];
      if (entries++ > 0) {
        if (stretch.empty()) stretch_first = frame;
        stretch.push_back(w);
      }
      frame += std::max(w, 0);
      if (stretch.size() == speed_stretch) measure();
    }
  }

  // The stretch gathered so far, which then starts afresh.
  void measure() {
    ratios.clear();
    for (const int32_t w : stretch)
      if (w > 0 && w < gap_limit) ratios.push_back((w <= threshold ? short_nominal : long_nominal) / w);
    if (ratios.size() >= speed_stretch / 4) {
      std::vector<double> sorted = ratios;
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2),
                       sorted.end());
      const double median = sorted[sorted.size() / 2];
      double nominal = 0.0, measured = 0.0;
      size_t agreeing = 0;
      for (const int32_t w : stretch) {
        if (w <= 0 || w >= gap_limit) continue;
        const double expected = w <= threshold ? short_nominal : long_nominal;
        if (std::abs(expected / w / median - 1.0) > 0.15) continue;
        nominal += expected;
        measured += w;
        ++agreeing;
      }
      if (2 * agreeing >= ratios.size())
        out->push_back({(stretch_first + frame) / 2, static_cast<float>(nominal / measured)});
    }
    stretch.clear();
  }
};

// Everything after the conditioning, which reads the list alone; signal and baseline are read
// only for the picture, with display set (the whole list is held then). The bytes go to out;
// with reading, they go there instead, burst by burst with their frames, and only bursts that
// yield bytes are listed. Returns the bytes, or -1 when a read of the samples failed.
int64_t decode_window(std::vector<uint8_t>& out, tape_reading* reading, code_window& window,
                      std::vector<int64_t> histogram, int32_t rate, int32_t baud,
                      int32_t threshold, const uint8_t* signal, const uint8_t* baseline,
                      std::FILE* display, int64_t waves_held) {
  calibration cal;
  calibrate_histogram(histogram, rate, threshold, cal);
  const int64_t gap_limit = cal.gap_limit;
  const int64_t length = window.length;
  size_t out_before = out.size();
  int64_t listed = 0;  // bytes put into the reading
  std::vector<uint8_t> burst_bytes;
  std::vector<int64_t> starts;
  std::vector<speed_reading> speeds;
  speed_meter speed;
  speed.short_nominal = rate / 2400.0;
  speed.long_nominal = rate / 1200.0;
  speed.threshold = cal.threshold;
  speed.gap_limit = cal.gap_limit;

  edge_walk edges{window, gap_limit};
  burst_recovery recovery;  // its memory serves every burst
  recovery.baud = baud;
  recovery.gap_limit = cal.gap_limit;
  recovery.threshold = cal.threshold;
  recovery.waves.resize(2 * static_cast<size_t>(std::max<int64_t>(waves_held, 1)) + 256);

  // Makes code index held, dropping what lies before keep; false at the end of the list.
  auto fetch = [&](int64_t index, int64_t keep) {
    while (index >= window.end()) {
      if (window.complete || window.failed) return false;
      edges.fold(keep);
      window.drop_before(keep);
      if (!window.more()) return false;
    }
    return true;
  };
  // The crossing after place: its position, kind and the code after it; false at the end.
  auto peek = [&](const list_place& place, int64_t keep, int64_t& at, int& kind,
                  int64_t& after) {
    if (!fetch(place.index, keep)) return false;
    const uint16_t* p = window.at(place.index);
    if (*p < 2 && window.end() - place.index < 3) return false;  // whole crossings only
    const uint16_t* q = p;
    at = place.last + read_distance(q, kind);
    after = place.index + (q - p);
    return true;
  };
  auto step = [&](list_place& place, int64_t keep, int64_t& at, int& kind) {
    int64_t after;
    if (!peek(place, keep, at, kind, after)) return false;
    place = {after, at, kind};
    return true;
  };
  // The first crossing at or after position p, read by measure_interval from there: the
  // distance it walks (capped) or -1 when none is left. place has read those before p.
  auto first_interval = [&](list_place& place, int64_t p, int64_t keep) -> int64_t {
    int64_t at, after;
    int kind;
    while (peek(place, keep, at, kind, after) && at < p) place = {after, at, kind};
    if (!peek(place, keep, at, kind, after)) return -1;
    return std::min<int64_t>(at - p + 1, interval_cap);
  };

  list_place cursor;    // has read every crossing before the main reading state
  int64_t position = 0;  // the main reading state
  for (;;) {
    // Burst search: the first half-wave of plausible length that, with the next, stays below
    // the gap limit.
    bool found = false;
    for (int64_t p = position;;) {
      int64_t h = first_interval(cursor, p, cursor.index);
      if (h < 0) break;
      if (cal.shortest_half < h && h < cal.longest_half) {
        list_place ahead = cursor;
        int64_t l = first_interval(ahead, p + h, cursor.index);  // where h ends, unless capped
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
    if (window.failed) return -1;
    if (!found) break;
    const int64_t burst_start = position;

    // The edge, from the first two half-waves and the sums of the changes after them.
    int edge = crossing_rising;
    {
      int64_t at, after, second_at, second_after;
      int kind, second_kind;
      if (peek(cursor, cursor.index, at, kind, after)) {
        int64_t first = std::min<int64_t>(at - position + 1, interval_cap);
        if (first < gap_limit &&
            peek({after, at, kind}, cursor.index, second_at, second_kind, second_after))
          edge = edges.choose(second_after, first, kind,
                              std::min<int64_t>(second_at - at, interval_cap), second_kind,
                              cursor.index);
      }
      if (window.failed) return -1;
    }

    // A burst that starts just past a crossing of the other kind starts inside a wave: after
    // silence the baseline moves before the tone does, and the stretch up to the tone's first
    // crossing of the edge's kind would read as a long wave, a false start bit. Step past it,
    // but only past such a stretch: longer than the threshold and shorter than a gap. A shorter
    // one reads as a short wave, which starts no byte, and a step over a gap would carry this
    // burst's edge into the next burst.
    if (position > 0 && cursor.last == position - 1 && cursor.last_kind != edge) {
      list_place ahead = cursor;
      int64_t at = 0;
      int kind = 0;
      bool found_edge = false;
      while (step(ahead, cursor.index, at, kind) && at - position + 1 < gap_limit)
        if (kind == edge) {
          found_edge = true;
          break;
        }
      if (window.failed) return -1;
      int64_t partial = found_edge ? at - position + 1 : 0;
      if (partial > cal.threshold && partial < gap_limit) {
        position = at + 1;
        cursor = ahead;
      }
    }

    if (display)
      print_waveform(display, signal + position, baseline + position,
                     static_cast<int32_t>(length - position), edge, cal.gap_limit,
                     cal.threshold, rate);

    // Counting and the wave array in one pass: the waves below the gap limit, and the main
    // state just past the last of them; when there is none, the first wave is consumed anyway
    // so the loop always advances. A wave is the distance from the reading position, or from
    // the last crossing of its kind, to the next crossing of its kind. The waves go to the
    // recovery a piece at a time.
    const int64_t wave_start = position;
    recovery.begin(reading ? burst_bytes : out, reading ? &starts : nullptr, wave_start);
    if (reading) speed.begin(speeds, wave_start);
    int64_t walked = cursor.last - (position - 1);  // <= 0: the way from the position on
    int64_t at = cursor.last;
    int at_kind = cursor.last_kind;
    int64_t index = cursor.index;
    int64_t stored_index = -1;  // the code after the last stored wave's crossing
    int64_t stored_at = 0;      // and that crossing
    constexpr int64_t piece = 16384;
    for (bool ended = false; !ended;) {
      if (!fetch(index, stored_index >= 0 ? stored_index : cursor.index)) break;
      int64_t chunk = std::min(window.end() - index, piece);
      int16_t* w0 = recovery.room(chunk + 4);
      int16_t* w = w0;
      const uint16_t* base = window.at(index);
      const uint16_t* p = base;
      const uint16_t* end = base + chunk;  // whole crossings are held: a long one may run past
      const uint16_t* stored_end = nullptr;
      while (p < end) {
        int64_t distance = read_distance(p, at_kind);
        walked += distance;
        at += distance;
        if (at_kind != edge) continue;
        int64_t r = std::min<int64_t>(walked, interval_cap);
        walked = 0;
        if (r >= gap_limit) {
          if (recovery.count() == 0 && w == w0) {  // no wave yet: this one is taken anyway
            *w++ = static_cast<int16_t>(r);
            stored_end = p;
            stored_at = at;
          }
          ended = true;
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
      if (stored_end) stored_index = index + (stored_end - base);
      index += p - base;
      recovery.wrote(w - w0);
      if (reading) speed.feed(w0, w - w0);
      if (!ended && recovery.held >= waves_held) recovery.work(false);
    }
    if (window.failed) return -1;
    int64_t last_frame = stored_at;
    if (recovery.count() == 0) {  // the end of the data: -1, with the state at the end
      last_frame = length - 1;
      *recovery.room(1) = -1;
      recovery.wrote(1);
      position = length;
      cursor = {index, at, at_kind};
    } else {
      position = stored_at + 1;
      cursor = {stored_index, stored_at, edge};
    }
    recovery.work(true);
    if (reading && !burst_bytes.empty()) {
      burst_reading burst;
      burst.first_frame = burst_start;
      burst.last_frame = last_frame;
      burst.bytes = std::move(burst_bytes);
      burst.starts = std::move(starts);
      burst_bytes = {};
      starts = {};
      speed.measure();
      burst.speeds = std::move(speeds);
      speeds = {};
      listed += static_cast<int64_t>(burst.bytes.size());
      reading->bursts.push_back(std::move(burst));
    }
  }
  return reading ? listed : static_cast<int64_t>(out.size() - out_before);
}

// The samples of an opened recording of any layout, reduced to 8-bit mono a piece at a time as
// they are read: the reduction wav_load makes of the whole, never a copy of the whole file. A
// file is read again from its first frame where it lies, a pipe from the memory it was read
// into.
// With a channel (0 or 1), that channel alone instead of the mix.
struct pcm_reader final : sample_reader {
  pcm_source& source;
  int32_t channel = -1;
  explicit pcm_reader(pcm_source& s, int32_t c = -1) : source(s), channel(c) {}
  bool read(uint8_t* into, size_t n) override {
    const auto want = static_cast<int64_t>(n);
    return (channel < 0 ? pcm_read_mono8(source, into, want)
                        : pcm_read_channel8(source, channel, into, want)) == want;
  }
  bool restart() override {
    pcm_rewind(source);
    return true;
  }
};

// decode_reader without the checks: the list is made once for the histogram, holding what the
// window holds and spilling the rest, which the reading takes back as it goes on (or makes again
// from where the held codes end, without the spill).
int64_t decode_stream(std::vector<uint8_t>& out, tape_reading* reading, sample_reader& reader,
                      int64_t count, int32_t rate, int32_t baud, int32_t smoothing, int32_t mid,
                      int32_t threshold, stream_limits limits) {
  size_t out_before = out.size();
  code_window window;
  window.reader = &reader;
  window.count = count;
  window.rate = rate;
  window.smoothing = smoothing;
  window.mid = mid;
  window.can_restart = reader.restart();
  window.hold_max = std::max<int64_t>(limits.codes, 1);
  window.use_spill = limits.spill;
  // Room for all the window holds, taken once: only what is written gets pages, and the vector
  // never moves (a move would hold both copies at once).
  if (window.can_restart) window.codes.reserve(static_cast<size_t>(window.hold_max) + (1 << 17));
  window.producer = start_crossings(reader, count, rate, smoothing, mid, 0);
  for (;;) {
    bool more = window.has_room(window.first) ? window.more() : window.pass_over();
    if (window.failed) return -1;
    if (!more) break;
  }
  window.length = produced_length(*window.producer);
  std::vector<int64_t> histogram = produced_histogram(*window.producer);
  int64_t n = decode_window(out, reading, window, std::move(histogram), rate, baud, threshold,
                            nullptr, nullptr, nullptr, limits.waves);
  if (n < 0) {
    out.resize(out_before);
    if (reading) reading->bursts.clear();
  }
  return n;
}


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
  code_window window;
  window.length = list.length;
  window.codes = std::move(list.codes);
  window.complete = true;
  return static_cast<int32_t>(decode_window(out, reading, window, std::move(list.histogram), rate,
                                            baud, threshold, samples.data(), baseline.data(),
                                            display, stream_limits{}.waves));
}

// decode_wav, and read_wav with reading.
int32_t file_to(std::vector<uint8_t>& out, tape_reading* reading, input_file& input,
                int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold, bool display) {
  if (!baud_supported(baud)) return -1;
  const std::string& path = input.name;
  // Without the picture only the list is needed after the conditioning, and the samples can be
  // read, reduced and conditioned a buffer's worth at a time, whatever the layout: a ten-minute
  // recording no longer costs its whole size in fresh memory, written once by the read, again
  // by the reduction and again by the passes. A rate that cannot be decoded, and a read that
  // fails or comes up short (the file shrank after the size was taken), take the whole load
  // below, so every message and every result stays as that gives them.
  if (!display) {
    pcm_source source;
    if (pcm_open(input, source) && source.frames > 0 && source.has_rate &&
        source.rate >= static_cast<uint32_t>(demod_min_rate) &&
        source.rate <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      const auto rate = static_cast<int32_t>(source.rate);
      try {
        pcm_reader reader(source);
        if (reading) *reading = {rate, source.frames, {}};
        int64_t n = decode_stream(out, reading, reader, source.frames, rate, baud, smoothing, mid,
                                  threshold, {});
        if (n >= 0) return static_cast<int32_t>(n);
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Cannot decode %s: out of memory\n", path.c_str());
        return -1;
      }
    }
  }
  int32_t rate = 0;  // stays 0 when no "fmt " chunk comes before the data
  std::vector<uint8_t> samples = wav_load(input, rate);
  if (samples.empty()) {
    print_cannot_load(stderr, input, path);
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
  // The picture works on the whole recording, by 32-bit positions: it would leave the rest of
  // a longer one unread.
  if (display && samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    std::fprintf(stderr, "Cannot decode %s: more than 2147483647 samples for the picture\n",
                 path.c_str());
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

int32_t decode_reader(std::vector<uint8_t>& out, tape_reading* reading, sample_reader& reader,
                      int64_t count, int32_t rate, int32_t baud, int32_t smoothing, int32_t mid,
                      int32_t threshold, stream_limits limits) {
  if (!baud_supported(baud) || rate < demod_min_rate || count < 0) return -1;
  if (reading) *reading = {rate, count, {}};
  return static_cast<int32_t>(decode_stream(out, reading, reader, count, rate, baud, smoothing,
                                            mid, threshold, limits));
}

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

int32_t decode_wav(std::vector<uint8_t>& out, input_file& input, int32_t baud, int32_t smoothing,
                   int32_t mid, int32_t threshold, bool display) {
  return file_to(out, nullptr, input, baud, smoothing, mid, threshold, display);
}

int32_t decode_wav(std::vector<uint8_t>& out, const std::string& path, int32_t baud,
                   int32_t smoothing, int32_t mid, int32_t threshold, bool display) {
  input_file input = open_input(path);
  return decode_wav(out, input, baud, smoothing, mid, threshold, display);
}

int32_t read_wav(tape_reading& reading, input_file& input, int32_t baud, int32_t smoothing,
                 int32_t mid, int32_t threshold, bool display) {
  std::vector<uint8_t> scratch;
  return file_to(scratch, &reading, input, baud, smoothing, mid, threshold, display);
}

int32_t read_source(tape_reading& reading, pcm_source& source, int32_t channel, int32_t baud,
                    int32_t smoothing, int32_t mid, int32_t threshold) {
  if (channel < -1 || channel >= source.channels || source.frames <= 0 || !source.has_rate ||
      source.rate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    return -1;
  pcm_reader reader(source, channel);
  std::vector<uint8_t> scratch;
  return decode_reader(scratch, &reading, reader, source.frames,
                       static_cast<int32_t>(source.rate), baud, smoothing, mid, threshold);
}

int32_t read_wav(tape_reading& reading, const std::string& path, int32_t baud,
                 int32_t smoothing, int32_t mid, int32_t threshold, bool display) {
  input_file input = open_input(path);
  return read_wav(reading, input, baud, smoothing, mid, threshold, display);
}

int32_t read_samples_calibrated(tape_reading& reading, std::vector<uint8_t>& samples, int32_t rate,
                                int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold,
                                std::vector<int64_t> histogram) {
  if (!baud_supported(baud) || rate < demod_min_rate) return -1;
  reading = {rate, static_cast<int64_t>(samples.size()), {}};
  crossing_list list;
  condition_crossings(samples, rate, smoothing, mid, list);
  code_window window;
  window.length = list.length;
  window.codes = std::move(list.codes);
  window.complete = true;
  std::vector<uint8_t> scratch;
  return static_cast<int32_t>(decode_window(scratch, &reading, window, std::move(histogram), rate,
                                            baud, threshold, nullptr, nullptr, nullptr,
                                            stream_limits{}.waves));
}
