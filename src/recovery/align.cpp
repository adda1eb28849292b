// Lining readings up. Every decoder says where each byte's start bit begins, in frames of the
// recording, so the bytes of one tape byte lie within a few hundredths of a byte of one another
// however the tape's speed wanders; bytes of different tape bytes lie a byte (11 bits) apart.
// Slots are made greedily in time order, from the bytes of each reading that lie one byte from
// a neighbour (in step) first; a slot takes from each reading at most one byte.
//
// The slots of a reading that is out of step (a standard reading lost in hiss, or resyncing
// after a dropout) lie between the slots of the others. So that such a slot does not count as
// a byte the others missed, each reading also says, per slot, what it knows of it (claim): its
// byte there, in step with both neighbours, with one, or with none; or that there is no byte,
// because one there would overlap a byte of its own that is in step (bytes on tape do not
// overlap), or because it heard no tone there; or, where its own bytes are out of step around
// the slot, nothing.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "recovery/stages.hpp"

namespace recovery {
namespace {

// The share of a byte within which two starts are one byte apart: more than wow and drift move
// a byte against its neighbour (3 % and a little), less than the bit (9 %) a misframed
// standard reading is off by.
constexpr double step_tolerance = 0.06;
// The share of a byte within which bytes of two readings fall into one slot ...
constexpr double slot_tolerance = 0.4;
// ... and the most that may lie between two starts of one slot, one after the other: the
// decoders place a byte within a few hundredths of a byte of one another, while a reading that
// is in step on a grid of its own (misframed by a few bits) lies a tenth of a byte off or more.
constexpr double slot_gap = 0.15;

// The longest gap between two bursts of a reading that is taken for a stretch where it lost a
// faint tone (deep tremolo, a worn patch) rather than for the silence between two blocks.
constexpr double faint_gap_seconds = 0.5;

bool one_byte_apart(int64_t a, int64_t b, int64_t byte_frames) {
  const double d = static_cast<double>(b - a);
  return std::fabs(d - static_cast<double>(byte_frames)) <=
         step_tolerance * static_cast<double>(byte_frames);
}

// The readings' own spacing of neighbouring bytes: the median of those within 15 % below and
// 20 % above the nominal byte, which the speed of the tape moves. Counted per length in frames
// (a few hundred lengths), not kept one by one: an hour of tape read seven ways has millions.
int64_t measured_byte_frames(std::span<const flat_reading> readings, int64_t nominal) {
  const int64_t lo = (nominal * 85 + 99) / 100, hi = nominal * 120 / 100;
  if (hi < lo) return nominal;
  std::vector<int64_t> count(static_cast<size_t>(hi - lo + 1), 0);
  int64_t total = 0;
  for (const flat_reading& r : readings)
    for (size_t i = 1; i < r.starts.size(); ++i) {
      if (r.burst_of(i) != r.burst_of(i - 1)) continue;
      const int64_t d = r.starts[i] - r.starts[i - 1];
      if (d < lo || d > hi) continue;
      ++count[static_cast<size_t>(d - lo)];
      ++total;
    }
  if (total == 0) return nominal;
  // The length at place total / 2 in order, as sorting them all would find it.
  int64_t seen = 0;
  for (size_t k = 0; k < count.size(); ++k) {
    seen += count[k];
    if (seen > total / 2) return std::max<int64_t>(1, lo + static_cast<int64_t>(k));
  }
  return nominal;
}

}  // namespace

namespace {

// The bytes of one burst as the flat reading keeps them: as far as both its bytes and starts go
// (a decoder promises one start per byte; a burst that breaks the promise is taken as far as
// both go), its starts kept in order, so the alignment can rely on both.
void append_burst(flat_reading& flat, const burst_reading& burst) {
  const size_t n = std::min(burst.bytes.size(), burst.starts.size());
  const size_t from = flat.own_bytes.size();
  flat.burst_begin.push_back(from);
  int64_t latest = flat.own_starts.empty() ? INT64_MIN : flat.own_starts.back();
  flat.own_bytes.insert(flat.own_bytes.end(), burst.bytes.begin(),
                        burst.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  for (size_t i = 0; i < n; ++i) {
    latest = std::max(latest, burst.starts[i]);
    flat.own_starts.push_back(latest);
  }
  if (flat.has_confidence) {
    const size_t given = std::min(n, burst.confidence.size());
    flat.own_confidence.insert(flat.own_confidence.end(), burst.confidence.begin(),
                               burst.confidence.begin() + static_cast<std::ptrdiff_t>(given));
    flat.own_confidence.resize(from + n, 0.0f);
  }
  if (flat.has_doubt) {
    const size_t given = std::min(n, burst.doubt.size());
    flat.own_doubt.insert(flat.own_doubt.end(), burst.doubt.begin(),
                          burst.doubt.begin() + static_cast<std::ptrdiff_t>(given));
    flat.own_doubt.resize(from + n, byte_doubt{});
  }
}

// Sizes a flat reading for a reading's bytes and takes its bursts' places. Returns the bytes.
size_t begin_flat(flat_reading& flat, const tape_reading& reading, size_t family,
                  bool standard_decoder) {
  flat.family = family;
  flat.standard_decoder = standard_decoder;
  size_t total = 0;
  for (const burst_reading& burst : reading.bursts) {
    const size_t n = std::min(burst.bytes.size(), burst.starts.size());
    total += n;
    flat.has_confidence = flat.has_confidence || (n > 0 && !burst.confidence.empty());
    flat.has_doubt = flat.has_doubt || (n > 0 && !burst.doubt.empty());
  }
  flat.burst_begin.reserve(reading.bursts.size());
  flat.burst_first.reserve(reading.bursts.size());
  flat.burst_last.reserve(reading.bursts.size());
  for (const burst_reading& burst : reading.bursts) {
    flat.burst_first.push_back(burst.first_frame);
    flat.burst_last.push_back(burst.last_frame);
  }
  return total;
}

void reserve_own(flat_reading& flat, size_t total) {
  flat.own_bytes.reserve(total);
  flat.own_starts.reserve(total);
  if (flat.has_confidence) flat.own_confidence.reserve(total);
  if (flat.has_doubt) flat.own_doubt.reserve(total);
}

// The views of a flat reading, on its own copies.
void show_own(flat_reading& flat) {
  flat.bytes = flat.own_bytes;
  flat.starts = flat.own_starts;
  flat.confidence = flat.own_confidence;
  flat.doubt = flat.own_doubt;
}

// What reading r (fr) says of the slots [from, to), into the alignment's claims. The slots lie
// in order of their frames, and the places below only move on: found from the first byte and
// burst for any from, they are where they would be had every slot before been claimed.
void claim_slots(alignment& a, const flat_reading& fr, const std::vector<bool>& steps,
                 const std::vector<bool>& whole, size_t r, int32_t rate, size_t from, size_t to) {
  if (fr.bytes.empty()) return;
  const size_t n = a.readings;
  const int64_t faint_gap = std::llround(faint_gap_seconds * rate);
  const int64_t inside = std::llround((1.0 - step_tolerance) * static_cast<double>(a.byte_frames));
  size_t burst = 0;  // the first burst that does not end before the slot
  size_t after = 0;  // the first byte of r starting after the slot's frame
  if (from < to)
    after = static_cast<size_t>(
        std::upper_bound(fr.starts.begin(), fr.starts.end(), a.frame[from]) - fr.starts.begin());
  for (size_t s = from; s < to; ++s) {
    const int64_t f = a.frame[s];
    const int32_t e = a.entry[s * n + r];
    claim& c = a.claims[s * n + r];
    while (after < fr.starts.size() && fr.starts[after] <= f) ++after;
    if (e >= 0) {
      const size_t i = static_cast<size_t>(e);
      c = whole[i] ? claim::in_step : steps[i] ? claim::half_step : claim::stray;
      continue;
    }
    // A byte there would overlap a byte of r that is in step: bytes on tape do not overlap.
    if ((after > 0 && steps[after - 1] && f <= fr.starts[after - 1] + inside) ||
        (after < fr.starts.size() && steps[after] && fr.starts[after] - inside <= f)) {
      c = claim::none;
      continue;
    }
    // Half a byte or more from every burst of r: r heard no tone there. (Nearer, a decoder
    // that found a burst's edge a little late or early may just have missed the byte.)
    const int64_t margin = a.byte_frames / 2;
    while (burst < fr.burst_last.size() && fr.burst_last[burst] + margin < f) ++burst;
    if (burst == fr.burst_first.size() || f + margin < fr.burst_first[burst]) {
      // A short gap between two of its bursts is a faint stretch it lost, not silence.
      const bool short_gap = burst > 0 && burst < fr.burst_first.size() &&
                             fr.burst_first[burst] - fr.burst_last[burst - 1] < faint_gap;
      c = short_gap ? claim::silent : claim::none;
    }
  }
}

template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace

flat_reading flatten(const tape_reading& reading, size_t family, bool standard_decoder) {
  flat_reading flat;
  const size_t total = begin_flat(flat, reading, family, standard_decoder);
  // The bytes of one burst, in order and with every confidence and doubt there is, are shown
  // where they lie: no copy.
  const burst_reading* only = nullptr;
  size_t with_bytes = 0;
  for (const burst_reading& burst : reading.bursts)
    if (std::min(burst.bytes.size(), burst.starts.size()) > 0) {
      only = &burst;
      ++with_bytes;
    }
  if (with_bytes == 1) {
    const std::span<const int64_t> starts(only->starts.data(), total);
    if (std::is_sorted(starts.begin(), starts.end()) &&
        (!flat.has_confidence || only->confidence.size() >= total) &&
        (!flat.has_doubt || only->doubt.size() >= total)) {
      for (const burst_reading& burst : reading.bursts)
        flat.burst_begin.push_back(&burst <= only ? 0 : total);
      flat.bytes = std::span<const uint8_t>(only->bytes.data(), total);
      flat.starts = starts;
      if (flat.has_confidence) flat.confidence = std::span<const float>(only->confidence.data(), total);
      if (flat.has_doubt) flat.doubt = std::span<const byte_doubt>(only->doubt.data(), total);
      return flat;
    }
  }
  reserve_own(flat, total);
  for (const burst_reading& burst : reading.bursts) append_burst(flat, burst);
  show_own(flat);
  return flat;
}

flat_reading flatten_taking(tape_reading& reading, size_t family, bool standard_decoder) {
  flat_reading flat;
  reserve_own(flat, begin_flat(flat, reading, family, standard_decoder));
  for (burst_reading& burst : reading.bursts) {
    append_burst(flat, burst);
    // What is copied is let go at once: the reading and its flat form are never both whole.
    release(burst.bytes);
    release(burst.starts);
    release(burst.confidence);
    release(burst.doubt);
  }
  show_own(flat);
  return flat;
}

alignment align_readings(std::span<const flat_reading> readings, int32_t rate, int32_t baud) {
  alignment a;
  const size_t n = readings.size();
  a.readings = n;
  const int64_t nominal = std::max<int64_t>(1, std::llround(11.0 * rate / std::max(baud, 1)));
  a.byte_frames = measured_byte_frames(readings, nominal);
  const int64_t tolerance = std::max<int64_t>(1, std::llround(slot_tolerance * a.byte_frames));
  a.tolerance = tolerance;
  const int64_t gap = std::max<int64_t>(1, std::llround(slot_gap * a.byte_frames));

  // Per reading and byte: one byte from a neighbour of its own burst (in_step), and from the
  // neighbours on both sides it has in its burst (whole_step).
  std::vector<std::vector<bool>> in_step(n), whole_step(n);
  for (size_t r = 0; r < n; ++r) {
    const flat_reading& fr = readings[r];
    const size_t count = fr.bytes.size();
    in_step[r].assign(count, false);
    whole_step[r].assign(count, false);
    std::vector<bool> with_next(count, false), has_next(count, false);
    for (size_t i = 0; i + 1 < count; ++i) {
      // A neighbour more than four bytes away is no neighbour: the burst went on through a gap
      // in the tone. Nearer, bytes were lost between them, which puts both in doubt.
      has_next[i] = fr.burst_of(i) == fr.burst_of(i + 1) &&
                    fr.starts[i + 1] - fr.starts[i] <= 4 * a.byte_frames;
      with_next[i] = has_next[i] && one_byte_apart(fr.starts[i], fr.starts[i + 1], a.byte_frames);
    }
    for (size_t i = 0; i < count; ++i) {
      const bool has_before = i > 0 && has_next[i - 1], before = i > 0 && with_next[i - 1];
      in_step[r][i] = before || with_next[i];
      whole_step[r][i] = in_step[r][i] && (before || !has_before) && (with_next[i] || !has_next[i]);
    }
  }

  // The slots in two passes: first the bytes in step, whose starts are the surest, so that a
  // stray byte cannot open a slot early and leave the later half of a byte's readings to a
  // slot of their own; then each stray byte joins the nearest slot free for it, or opens one.
  // A slot's entries lie in one list beside its head (n per slot), not in a list of its own:
  // an hour of tape has a million slots and more.
  struct slot_head {
    int64_t frame;  // its earliest start
    int64_t latest;
  };
  struct slot_list {
    std::vector<slot_head> heads;
    std::vector<int32_t> entries;  // slot * n + r
    void open(int64_t start, size_t n) {
      heads.push_back({start, start});
      entries.resize(entries.size() + n, -1);
    }
    int32_t& entry(size_t slot, size_t n, size_t r) { return entries[slot * n + r]; }
  };
  slot_list steady, strays;
  // Room for as many slots as there are bytes (no slot is empty), taken once: only what is
  // written gets pages, and the list never moves, so that it can become the alignment's own
  // below without a second copy.
  size_t bytes = 0;
  for (const flat_reading& fr : readings) bytes += fr.bytes.size();
  steady.entries.reserve(bytes * n);
  auto pass = [&](bool steady_pass) {
    std::vector<size_t> next(n, 0);
    for (;;) {
      size_t best = n;
      for (size_t r = 0; r < n; ++r) {
        while (next[r] < readings[r].starts.size() && in_step[r][next[r]] != steady_pass) ++next[r];
        if (next[r] < readings[r].starts.size() &&
            (best == n || readings[r].starts[next[r]] < readings[best].starts[next[best]]))
          best = r;
      }
      if (best == n) return;
      const int32_t i = static_cast<int32_t>(next[best]++);
      const int64_t start = readings[best].starts[static_cast<size_t>(i)];
      if (steady_pass) {
        if (steady.heads.empty() || start - steady.heads.back().frame >= tolerance ||
            start - steady.heads.back().latest > gap ||
            steady.entry(steady.heads.size() - 1, n, best) >= 0)
          steady.open(start, n);
        steady.entry(steady.heads.size() - 1, n, best) = i;
        steady.heads.back().latest = start;
        continue;
      }
      // The nearest steady slot, and the latest slot of strays.
      int32_t* join = nullptr;
      int64_t distance = tolerance;
      auto consider = [&](slot_list& list, size_t slot) {
        const int64_t d = std::llabs(list.heads[slot].frame - start);
        if (d < distance && list.entry(slot, n, best) < 0) {
          distance = d;
          join = &list.entry(slot, n, best);
        }
      };
      const size_t after = static_cast<size_t>(
          std::lower_bound(steady.heads.begin(), steady.heads.end(), start,
                           [](const slot_head& h, int64_t f) { return h.frame < f; }) -
          steady.heads.begin());
      if (after != steady.heads.size()) consider(steady, after);
      if (after != 0) consider(steady, after - 1);
      if (!strays.heads.empty()) consider(strays, strays.heads.size() - 1);
      if (join == nullptr) {
        strays.open(start, n);
        join = &strays.entry(strays.heads.size() - 1, n, best);
      }
      *join = i;
    }
  };
  pass(true);
  pass(false);
  // Both lists in order of their frames, a steady slot before a stray one of the same frame.
  // The steady list's entries become the alignment's: each steady slot moves up by the stray
  // slots before it, so filled from the last slot down, none is overwritten before it moves,
  // and the entries are never held twice.
  const size_t slots = steady.heads.size() + strays.heads.size();
  a.frame.resize(slots);
  a.entry = std::move(steady.entries);
  a.entry.resize(slots * n, -1);
  for (size_t p = steady.heads.size(), q = strays.heads.size(); p + q > 0;) {
    const bool stray =
        q > 0 && (p == 0 || strays.heads[q - 1].frame >= steady.heads[p - 1].frame);
    const size_t s = p + q - 1;
    if (stray) {
      --q;
      a.frame[s] = strays.heads[q].frame;
      std::copy_n(strays.entries.begin() + static_cast<std::ptrdiff_t>(q * n), n,
                  a.entry.begin() + static_cast<std::ptrdiff_t>(s * n));
    } else {
      --p;
      a.frame[s] = steady.heads[p].frame;
      if (s != p)
        std::copy_n(a.entry.begin() + static_cast<std::ptrdiff_t>(p * n), n,
                    a.entry.begin() + static_cast<std::ptrdiff_t>(s * n));
    }
  }
  steady = {};
  strays = {};
  a.claims.assign(slots * n, claim::abstains);
  // The claims a stretch of slots to a thread.
  constexpr size_t stretch = 1 << 16;
  side_by_side((slots + stretch - 1) / stretch, [&](size_t k) {
    const size_t from = k * stretch, to = std::min(slots, from + stretch);
    for (size_t r = 0; r < n; ++r)
      claim_slots(a, readings[r], in_step[r], whole_step[r], r, rate, from, to);
  });
  return a;
}


size_t slot_of(const alignment& a, std::span<const flat_reading> readings, size_t r, size_t i) {
  // A byte joins a slot whose frame lies less than the tolerance from its start, or opens one
  // at its start; the slots lie in order of their frames.
  const int64_t start = readings[r].starts[i];
  const auto from = std::lower_bound(a.frame.begin(), a.frame.end(), start - a.tolerance);
  for (auto s = static_cast<size_t>(from - a.frame.begin());
       s < a.slots() && a.frame[s] <= start + a.tolerance; ++s)
    if (a.entry[s * a.readings + r] == static_cast<int32_t>(i)) return s;
  return a.slots();  // not reached: every byte lies in a slot
}

}  // namespace recovery
