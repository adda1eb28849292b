// The channel weights of a stereo recording: overall, from the whole first pass, and per burst,
// from its own hops (a long burst a stretch at a time, on the threads there are) and the noise
// between the bursts. The first pass keeps its amplitudes where they fit (kept_hops), and every
// stage takes its hops from them; of a longer recording none are kept, and
// each stage reads the hops it needs again, in stretches or one by one, with banks begun a
// window before them and their phase counted from frame 0, so that every hop reads as the one
// pass over the whole recording reads it, to the bit. Memory then stays that of the envelope,
// whatever the recording's length. Where a median is taken of many values, only the hops its
// evenly spaced sample keeps are read again.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "matched/stages.hpp"

namespace matched {
namespace {

// The fundamentals of both tones of each channel at one hop: [c * 2 + t] for channel c, tone t.
using hop_amplitudes = std::array<float, 4>;

// The frame a bank that reads hop k first begins at: a window and a little before the hop.
int64_t begin_frame(const carrier& c, size_t k) {
  const int64_t first = static_cast<int64_t>(k + 1) * c.hop - 1;
  return k == 0 ? 0 : std::max<int64_t>(0, first - c.window - 8);
}

int64_t hop_frame(const carrier& c, size_t k) { return static_cast<int64_t>(k + 1) * c.hop - 1; }

hop_amplitudes amplitudes(const tone_bank& b) {
  hop_amplitudes a;
  bank_fundamentals(b, a.data());
  return a;
}

// Reads hops [from, to) in order (or takes them from those the first pass kept), handing each to
// take(k, amplitudes).
template <typename Take>
void read_hops(const frame_supply& r, const carrier& c, size_t from, size_t to, Take&& take) {
  if (from >= to) return;
  if (!c.amplitudes.empty()) {
    for (size_t k = from; k < to; ++k) take(k, c.amplitudes[k]);
    return;
  }
  tone_bank b = make_bank(r, 1.0, c.window, 1, c.stride);
  bank_begin(b, r, begin_frame(c, from), 0);
  constexpr size_t run = 256;
  float part[run * 4];
  for (size_t k = from; k < to; k += run) {
    const size_t n = std::min(run, to - k);
    bank_hop_amplitudes(b, r, hop_frame(c, k), c.hop, n, part);
    for (size_t j = 0; j < n; ++j)
      take(k + j, hop_amplitudes{part[4 * j], part[4 * j + 1], part[4 * j + 2], part[4 * j + 3]});
  }
}

// Reads the hops listed (in rising order) [from, to) into out. A dense list (hops a few windows
// apart, on the mean) is read as a stretch is, the bank running on over the gaps, which costs
// less than beginning it afresh (that reads the high-pass's length and a window again) before
// each hop; of a sparse list the bank reads little more than a window at a time, runs on to a
// hop whose window begins among the frames it holds, and begins afresh before one further on.
void read_listed(const frame_supply& r, const carrier& c, const std::vector<size_t>& hops,
                 size_t from, size_t to, std::vector<hop_amplitudes>& out) {
  if (from >= to) return;
  tone_bank b = make_bank(r, 1.0, c.window, 1, c.stride);
  const int64_t span = hop_frame(c, hops[to - 1]) - hop_frame(c, hops[from]);
  const bool dense = span < static_cast<int64_t>(to - from) * 4 * c.window;
  if (!dense) b.piece = c.window + 64;
  b.ahead = 16;
  for (size_t i = from; i < to; ++i) {
    const size_t k = hops[i];
    if (i == from || (!dense && begin_frame(c, k) >= b.x_end)) bank_begin(b, r, begin_frame(c, k), 0);
    bank_advance(b, r, hop_frame(c, k));
    out[i] = amplitudes(b);
  }
}

// Where the readings run: on the threads there are, each with its reader, or on this thread with
// one reader (inside a job that already runs on one of them).
struct runner {
  const supplies* many = nullptr;
  const frame_supply* one = nullptr;
  int threads = 1;
  template <typename Job>  // job(i, reader)
  void run(size_t count, Job&& job) const {
    if (one) {
      for (size_t i = 0; i < count; ++i) job(i, *one);
      return;
    }
    run_parallel(threads, count, [&](size_t i, int worker) { job(i, (*many)[worker]); });
  }
  // Bounds of the stretches [from, to) is read in: as many as make the threads busy (one on
  // this thread), each at least `least` long and but the last a whole number of 64-hop words.
  std::vector<size_t> stretches(size_t from, size_t to, size_t least = 16384) const {
    const size_t n = to - from;
    const size_t count =
        one || threads <= 1 ? 1 : std::clamp<size_t>(n / least, 1, static_cast<size_t>(threads) * 4);
    std::vector<size_t> bounds(count + 1, to);
    for (size_t i = 0; i < count; ++i) bounds[i] = from + n * i / count / 64 * 64;
    return bounds;
  }
};

// The listed hops' amplitudes, read in stretches of the list.
std::vector<hop_amplitudes> read_list(const runner& run, const carrier& c,
                                      const std::vector<size_t>& hops) {
  std::vector<hop_amplitudes> out(hops.size());
  if (!c.amplitudes.empty()) {
    for (size_t i = 0; i < hops.size(); ++i) out[i] = c.amplitudes[hops[i]];
    return out;
  }
  // A listed hop costs the frames since the one before it, many for a sparse list.
  const std::vector<size_t> bounds = run.stretches(0, hops.size(), 256);
  run.run(bounds.size() - 1, [&](size_t i, const frame_supply& r) {
    read_listed(r, c, hops, bounds[i], bounds[i + 1], out);
  });
  return out;
}

// Every how many values median_sample(n) keeps one.
size_t sample_every(size_t n) { return n > 65536 ? n / 32768 : 1; }

// Per channel, the signal and noise energy where the channel is loudest (its hops in [from, to)
// whose envelope is at least cut, the median of the channel's envelope there): the louder tone
// holds signal and noise, the quieter one noise (and what leaks across a bit boundary). The
// weight of a channel's amplitudes is signal / noise energy, which lets a dead channel count for
// nothing and a channel of pure noise for little. Which hops are loud is read once into a bit
// per hop; of those the medians sample only the few are read again.
// Which hops of each channel are loud: a bit per hop from `from` on, in 64-hop words.
using loud_marks = std::array<std::vector<uint64_t>, 2>;

loud_marks no_marks(size_t n) {
  loud_marks bits;
  for (std::vector<uint64_t>& b : bits) b.assign((n + 63) / 64, 0);
  return bits;
}

// Marks hops of each channel loud where their envelope is at least cut, a word at a time as
// the hops come, counted from the marks' first (a run of hops starts at a word's first). The loud
// hops of a noisy tone come and go at random: no branch on them.
struct loud_marker {
  loud_marks& bits;
  const std::array<float, 2>& cut;
  std::array<uint64_t, 2> word{};
  size_t at = 0;  // the word's first hop
  void add(size_t k, const hop_amplitudes& a) {
    if (k >= at + 64) flush();
    const size_t bit = k - at;
    for (size_t ch = 0; ch < 2; ++ch)
      word[ch] |= static_cast<uint64_t>(!(a[ch * 2] + a[ch * 2 + 1] < cut[ch])) << bit;
  }
  void flush() {
    for (size_t ch = 0; ch < 2; ++ch) {
      bits[ch][at / 64] |= word[ch];
      word[ch] = 0;
    }
    at += 64;
  }
};

channel_weights weigh_marked(const runner& run, const carrier& c, size_t from, size_t to,
                             loud_marks&& loud_bits);

// The places of every every-th set bit of bits (bit b of word w at w * 64 + b), the first among
// them: a word at a time, past the words that hold none of them.
std::vector<size_t> every_set_bit(const std::vector<uint64_t>& bits, size_t every) {
  std::vector<size_t> out;
  size_t left = 0;  // set bits to pass over before the next one kept
  for (size_t w = 0; w < bits.size(); ++w) {
    uint64_t word = bits[w];
    size_t count = static_cast<size_t>(std::popcount(word));
    while (left < count) {
      for (size_t i = 0; i < left; ++i) word &= word - 1;
      out.push_back(w * 64 + static_cast<size_t>(std::countr_zero(word)));
      word &= word - 1;
      count -= left + 1;
      left = every - 1;
    }
    left -= count;
  }
  return out;
}

channel_weights weigh_loud(const runner& run, const carrier& c, size_t from, size_t to,
                           const std::array<float, 2>& cut) {
  const size_t n = to > from ? to - from : 0;
  loud_marks loud_bits = no_marks(n);
  const std::vector<size_t> bounds = run.stretches(from, std::max(from, to));
  run.run(bounds.size() - 1, [&](size_t i, const frame_supply& r) {
    if (bounds[i] >= bounds[i + 1]) return;
    loud_marker marks{loud_bits, cut, {}, bounds[i] - from};
    read_hops(r, c, bounds[i], bounds[i + 1], [&](size_t k, const hop_amplitudes& a) { marks.add(k - from, a); });
    marks.flush();
  });
  return weigh_marked(run, c, from, to, std::move(loud_bits));
}

// weigh_loud from the marks of hops [from, to).
channel_weights weigh_marked(const runner& run, const carrier& c, size_t from, size_t to,
                             loud_marks&& loud_bits) {
  const size_t n = to > from ? to - from : 0;
  std::array<size_t, 2> loud{}, every{};
  for (size_t ch = 0; ch < 2; ++ch) {
    for (uint64_t word : loud_bits[ch]) loud[ch] += static_cast<size_t>(std::popcount(word));
    every[ch] = sample_every(loud[ch]);
  }
  // The hops either channel's sample keeps (every every-th of its loud hops, the first among
  // them), and whose they are.
  std::array<std::vector<size_t>, 2> kept;
  for (size_t ch = 0; ch < 2; ++ch) kept[ch] = every_set_bit(loud_bits[ch], every[ch]);
  std::vector<size_t> hops;
  std::vector<uint8_t> whose;
  for (size_t i = 0, j = 0; i < kept[0].size() || j < kept[1].size();) {
    const size_t at = std::min(i < kept[0].size() ? kept[0][i] : n, j < kept[1].size() ? kept[1][j] : n);
    uint8_t mask = 0;
    if (i < kept[0].size() && kept[0][i] == at) {
      mask |= 1;
      ++i;
    }
    if (j < kept[1].size() && kept[1][j] == at) {
      mask |= 2;
      ++j;
    }
    hops.push_back(from + at);
    whose.push_back(mask);
  }
  for (std::vector<uint64_t>& bits : loud_bits) std::vector<uint64_t>().swap(bits);
  const std::vector<hop_amplitudes> values = read_list(run, c, hops);
  channel_weights w;
  std::array<float, 2> weight{};
  for (size_t ch = 0; ch < 2; ++ch) {
    std::vector<float> hi, lo;
    for (size_t i = 0; i < hops.size(); ++i) {
      if (!((whose[i] >> ch) & 1)) continue;
      const float a0 = values[i][ch * 2], a1 = values[i][ch * 2 + 1];
      const float mx = std::max(a0, a1);
      const float mn = std::min(a0, a1);
      hi.push_back(mx * mx);
      lo.push_back(mn * mn);
    }
    const float hi_median = median_of(std::move(hi)), lo_median = median_of(std::move(lo));
    const double s = std::max(0.0, static_cast<double>(hi_median) - lo_median);
    const double noise = std::max(static_cast<double>(lo_median), 1e-6 * s + 1e-12);
    weight[ch] = static_cast<float>(std::sqrt(s) / noise);
  }
  const float top = std::max(weight[0], weight[1]);
  if (!(top > 0.0f) || !std::isfinite(top)) return w;
  for (size_t ch = 0; ch < 2; ++ch) w.v[ch] = weight[ch] / top;
  return w;
}

}  // namespace

void stereo_first_pass(const supplies& r, carrier& c, int threads, size_t every,
                       std::vector<float>& env, std::vector<float>& dominance) {
  const runner run{&r, nullptr, threads};
  const std::vector<size_t> bounds = run.stretches(0, c.hops);
  const size_t stretches = bounds.size() - 1;
  // Every stage below reads the same hops, and the weighing of each burst reads them again: where
  // they fit, they are read once and kept.
  const bool keep = c.hops <= kept_hops;
  if (keep) {
    kept_amplitudes all(c.hops);
    run.run(stretches, [&](size_t i, const frame_supply& s) {
      read_hops(s, c, bounds[i], bounds[i + 1], [&](size_t k, const hop_amplitudes& a) { all[k] = a; });
    });
    c.amplitudes = std::move(all);
  }
  // The overall weights: each channel's envelope median first, the cut its loud hops lie above,
  // from the hops its sample keeps (read on their own where nothing is kept, so that the pass
  // that finds the loud hops is the first over the whole recording).
  {
    std::vector<size_t> kept;
    for (size_t k = 0; k < c.hops; k += sample_every(c.hops)) kept.push_back(k);
    const std::vector<hop_amplitudes> values = read_list(run, c, kept);
    std::array<float, 2> cut{};
    for (size_t ch = 0; ch < 2; ++ch) {
      std::vector<float> sums;
      sums.reserve(values.size());
      for (const hop_amplitudes& a : values) sums.push_back(a[ch * 2] + a[ch * 2 + 1]);
      cut[ch] = median_of(std::move(sums));
    }
    c.overall = weigh_loud(run, c, 0, c.hops, cut);
  }
  // The envelope the weights make, and the dominance of each hop: the larger of its own and the
  // next one's, so each stretch reads the hop after it too.
  env.resize(c.hops);
  std::vector<std::vector<float>> samples(stretches);
  run.run(stretches, [&](size_t i, const frame_supply& s) {
    const size_t from = bounds[i], to = bounds[i + 1];
    float previous = 0.0f;
    size_t phase = (from + every - 1) % every;  // (k - 1) % every, counted on from k = from
    read_hops(s, c, from, std::min(to + 1, c.hops), [&](size_t k, const hop_amplitudes& a) {
      const bool sampled = phase == 0;
      phase = phase + 1 == every ? 0 : phase + 1;
      float d = 0, e = 0;
      for (size_t ch = 0; ch < 2; ++ch) {
        const float vc = c.overall.v[ch];
        d += vc * (a[ch * 2 + 1] - a[ch * 2]);
        e += vc * (a[ch * 2 + 1] + a[ch * 2]);
      }
      if (k < to) env[k] = e;
      const float dk = e > 0 ? std::fabs(d) / e : 0.0f;
      if (k > from && sampled) samples[i].push_back(std::max(previous, dk));
      previous = dk;
    });
    if (to == c.hops && to > from && (to - 1) % every == 0) samples[i].push_back(previous);
  });
  for (const std::vector<float>& part : samples) dominance.insert(dominance.end(), part.begin(), part.end());
}

std::array<double, 2> quiet_noise_power(const supplies& r, const carrier& c, int threads) {
  // The hops between the bursts, eight hops clear of either end of each.
  std::vector<std::pair<size_t, size_t>> quiet;
  size_t at = 0;
  const int64_t step = c.step(), size = static_cast<int64_t>(c.hops);
  for (const burst& u : c.bursts) {
    const size_t lo = static_cast<size_t>(std::clamp<int64_t>(u.begin / step - 8, 0, size));
    const size_t hi = static_cast<size_t>(std::clamp<int64_t>(u.end / step + 8, 0, size));
    if (lo > at) quiet.push_back({at, lo});
    at = std::max(at, hi);
  }
  if (at < c.hops) quiet.push_back({at, c.hops});
  size_t count = 0;
  for (const auto& q : quiet) count += q.second - q.first;
  std::array<double, 2> power{};
  // Few quiet hops tell nothing: the weights are then the quieter tone's.
  if (count < 64) return power;
  // Only the hops the median's sample keeps.
  const size_t every = sample_every(count);
  std::vector<size_t> hops;
  size_t index = 0;
  for (const auto& q : quiet)
    for (size_t k = q.first; k < q.second; ++k)
      if (index++ % every == 0) hops.push_back(k);
  const std::vector<hop_amplitudes> values = read_list(runner{&r, nullptr, threads}, c, hops);
  for (size_t ch = 0; ch < 2; ++ch) {
    std::vector<float> p;
    p.reserve(values.size());
    for (const hop_amplitudes& a : values)
      p.push_back(0.5f * (a[ch * 2] * a[ch * 2] + a[ch * 2 + 1] * a[ch * 2 + 1]));
    power[ch] = median_of(std::move(p));
  }
  return power;
}

namespace {

// What the weighing of a burst takes of its hops [a, b), summed or sampled over a stretch of
// them: each channel's tone power (at every hop, the power of the tone both channels together
// hear louder less that of the other, which noise alone gives nothing on the mean), each
// channel's envelope and quieter tone at the hops their medians sample, and the agreement of
// the channels' tone differences, hop by hop, against the other's one hop either way (shift + 1).
struct burst_tally {
  std::array<double, 2> power{};
  std::array<std::vector<float>, 2> env, low;
  std::array<double, 3> agree{};
};

// The hops a burst's hops are tallied in at a time, so that a long burst is weighed on several
// threads; where the stretches lie depends on the burst alone, so the weights do not depend on
// the threads.
constexpr size_t tally_stretch = 65536;

// Tallies hops [from, to) of the burst [a, b) into t, reading the hop on either side too.
void tally_hops(const frame_supply& r, const carrier& c, size_t a, size_t b, size_t from,
                size_t to, burst_tally& t) {
  const channel_weights& overall = c.overall;
  const size_t every = sample_every(b - a);
  // The hops the medians sample are those a whole number of every-th after a: hops to pass over
  // before the next one, from `from` on.
  size_t left = (every - (from - a) % every) % every;
  std::array<float, 3> d0{}, d1{};  // of the last three hops, the latest last
  // The sums in registers while the hops go by (added in the same order), into t at the end.
  double power0 = t.power[0], power1 = t.power[1];
  double agree0 = t.agree[0], agree1 = t.agree[1], agree2 = t.agree[2];
  read_hops(r, c, std::max(a, from > 0 ? from - 1 : 0), std::min(b, to + 1),
            [&](size_t hop, const hop_amplitudes& part) {
    if (hop >= from && hop < to) {
      const double d = overall.v[0] * (part[1] - part[0]) + overall.v[1] * (part[3] - part[2]);
      const bool kept = left == 0;
      left = kept ? every - 1 : left - 1;
      const double hi0 = d > 0 ? part[1] : part[0], lo0 = d > 0 ? part[0] : part[1];
      const double hi1 = d > 0 ? part[3] : part[2], lo1 = d > 0 ? part[2] : part[3];
      power0 += hi0 * hi0 - lo0 * lo0;
      power1 += hi1 * hi1 - lo1 * lo1;
      if (kept)
        for (size_t ch = 0; ch < 2; ++ch) {
          t.env[ch].push_back(part[ch * 2] + part[ch * 2 + 1]);
          t.low[ch].push_back(std::min(part[ch * 2], part[ch * 2 + 1]));
        }
    }
    d0 = {d0[1], d0[2], part[1] - part[0]};
    d1 = {d1[1], d1[2], part[3] - part[2]};
    // The hop before this one, now that the one after it is read (not the burst's first).
    if (hop >= a + 2 && hop - 1 >= from && hop - 1 < to) {
      const double here = d0[1];
      agree0 += here * static_cast<double>(d1[0]);
      agree1 += here * static_cast<double>(d1[1]);
      agree2 += here * static_cast<double>(d1[2]);
    }
  });
  t.power = {power0, power1};
  t.agree = {agree0, agree1, agree2};
}

// The tallies of the stretches of a burst, in order, as one.
void add_tally(burst_tally& into, burst_tally&& t) {
  // The first stretch's samples are taken over, not copied: a burst's samples are never held twice.
  auto append = [](std::vector<float>& to, std::vector<float>&& from) {
    if (to.empty()) {
      to = std::move(from);
      return;
    }
    to.insert(to.end(), from.begin(), from.end());
    std::vector<float>().swap(from);
  };
  for (size_t ch = 0; ch < 2; ++ch) {
    into.power[ch] += t.power[ch];
    append(into.env[ch], std::move(t.env[ch]));
    append(into.low[ch], std::move(t.low[ch]));
  }
  for (size_t s = 0; s < 3; ++s) into.agree[s] += t.agree[s];
}

// A channel that carries the tone later than the other by a good part of a bit would blur every
// transition the two read together, and a much weaker one adds little: in either case the burst
// is read on the better channel alone, so that a stereo reading is never worse than the better
// channel's. The weights of the burst [a, b) from its tally.
channel_weights weigh_tallied(const frame_supply& r, const carrier& c, size_t a, size_t b,
                              const burst_tally& t, const std::array<double, 2>& noise_power,
                              double& quiet_scale, channel_alone* alone) {
  const channel_weights& overall = c.overall;
  const size_t count = b - a;
  const std::array<double, 2>& power = t.power;
  const std::array<double, 3>& agree = t.agree;
  channel_weights w = overall;
  if (noise_power[0] > 0.0 && noise_power[1] > 0.0) {
    for (size_t ch = 0; ch < 2; ++ch)
      w.v[ch] = static_cast<float>(std::sqrt(std::max(0.0, power[ch] / static_cast<double>(count))) /
                                   noise_power[ch]);
    const float top = std::max(w.v[0], w.v[1]);
    if (!(top > 0.0f) || !std::isfinite(top)) return overall;
    for (float& v : w.v) v /= top;
  } else {
    // The channels' loud hops are those of the burst at or above their envelope's median.
    w = weigh_loud(runner{nullptr, &r, 1}, c, a, b, {median_of(t.env[0]), median_of(t.env[1])});
  }
  const size_t better = w.v[1] > w.v[0] ? 1 : 0, other = 1 - better;
  // The levels carrier detection found are on the scale of the overall weights: the burst's
  // weights keep its tone at the same level.
  // The silence level moves with the noise the weights take in: the quieter tone of each hop
  // is noise alone.
  std::array<float, 2> loud{}, noise{};
  for (size_t ch = 0; ch < 2; ++ch) {
    loud[ch] = median_of(t.env[ch]);
    noise[ch] = median_of(t.low[ch]);
  }
  auto rescale_to = [&](channel_weights& x, double& scale) {
    const double was = overall.v[0] * loud[0] + overall.v[1] * loud[1];
    const double now = x.v[0] * loud[0] + x.v[1] * loud[1];
    if (now > 0.0 && was > 0.0)
      for (float& v : x.v) v = static_cast<float>(v * was / now);
    const double noise_was = overall.v[0] * noise[0] + overall.v[1] * noise[1];
    const double noise_now = x.v[0] * noise[0] + x.v[1] * noise[1];
    if (noise_was > 0.0 && noise_now > 0.0) scale = noise_now / noise_was;
  };
  if (alone)
    for (size_t ch = 0; ch < 2; ++ch) {
      channel_weights x;
      x.v[1 - ch] = 0.0f;
      rescale_to(x, alone->quiet_scale[ch]);
      alone->weights[ch] = x;
    }
  auto rescale = [&] {
    rescale_to(w, quiet_scale);
    return w;
  };
  if (w.v[other] < 0.6f) {
    w.v[other] = 0.0f;
    return rescale();
  }
  // Channels in step agree best with no shift.
  const double level = std::fabs(agree[1]);
  if (level < 0.8 * std::max(std::fabs(agree[0]), std::fabs(agree[2]))) w.v[other] = 0.0f;
  return rescale();
}

// The hops [a, b) of a burst from its coarse frames, within the recording's hops.
std::pair<size_t, size_t> burst_hops(const carrier& c, int64_t from, int64_t to) {
  const int64_t n = static_cast<int64_t>(c.hops);
  return {static_cast<size_t>(std::clamp<int64_t>(from, 0, n)),
          static_cast<size_t>(std::clamp<int64_t>(to, 0, n))};
}

void start_alone(channel_alone* alone) {
  if (!alone) return;
  *alone = channel_alone{};
  alone->weights[0].v[1] = 0.0f;
  alone->weights[1].v[0] = 0.0f;
}

}  // namespace

channel_weights weigh_burst(const frame_supply& r, const carrier& c, int64_t from, int64_t to,
                            const std::array<double, 2>& noise_power, double& quiet_scale,
                            channel_alone* alone) {
  quiet_scale = 1.0;
  start_alone(alone);
  const auto [a, b] = burst_hops(c, from, to);
  if (b <= a) return c.overall;
  burst_tally whole;
  for (size_t at = a; at < b; at += tally_stretch) {
    burst_tally t;
    tally_hops(r, c, a, b, at, std::min(b, at + tally_stretch), t);
    add_tally(whole, std::move(t));
  }
  return weigh_tallied(r, c, a, b, whole, noise_power, quiet_scale, alone);
}

void weigh_bursts(const supplies& r, const carrier& c, const std::array<double, 2>& noise_power,
                  int threads, std::vector<channel_weights>& weights,
                  std::vector<double>& quiet_scales, std::vector<channel_alone>& alone) {
  const size_t n = c.bursts.size();
  weights.assign(n, c.overall);
  quiet_scales.assign(n, 1.0);
  alone.assign(n, channel_alone{});
  // A burst of one stretch keeps a sample of its hops (every hop of a burst of up to 65536), so
  // it is tallied and weighed in one job and its tally dropped at once: only the threads' bursts
  // are held at a time. The stretches of the longer bursts are tallied on the threads there are
  // first (their samples are sparse), then each such burst's weights from its stretches'
  // tallies, added in order.
  struct stretch {
    size_t burst, a, b, from, to;
  };
  std::vector<stretch> stretches;
  std::vector<size_t> first(n + 1, 0);  // the stretches of burst i: [first[i], first[i + 1])
  for (size_t i = 0; i < n; ++i) {
    first[i] = stretches.size();
    const auto [a, b] = burst_hops(c, c.bursts[i].begin / c.step(), c.bursts[i].end / c.step());
    if (b > a + tally_stretch)
      for (size_t at = a; at < b; at += tally_stretch)
        stretches.push_back({i, a, b, at, std::min(b, at + tally_stretch)});
  }
  first[n] = stretches.size();
  std::vector<burst_tally> tallies(stretches.size());
  run_parallel(threads, stretches.size(), [&](size_t j, int worker) {
    const stretch& s = stretches[j];
    tally_hops(r[worker], c, s.a, s.b, s.from, s.to, tallies[j]);
  });
  run_parallel(threads, n, [&](size_t i, int worker) {
    start_alone(&alone[i]);
    const auto [a, b] = burst_hops(c, c.bursts[i].begin / c.step(), c.bursts[i].end / c.step());
    if (b <= a) return;
    burst_tally whole;
    if (first[i] == first[i + 1]) {
      burst_tally t;
      tally_hops(r[worker], c, a, b, a, b, t);
      add_tally(whole, std::move(t));
    } else {
      for (size_t j = first[i]; j < first[i + 1]; ++j) add_tally(whole, std::move(tallies[j]));
    }
    weights[i] = weigh_tallied(r[worker], c, a, b, whole, noise_power, quiet_scales[i], &alone[i]);
  });
}

}  // namespace matched
