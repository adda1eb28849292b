// Carrier detection: where in the recording the tone is. The envelope of both tones, smoothed
// over 8 bits, falls into two classes on a logarithmic scale, silence (or hiss) and tone; runs of
// the loud class are the bursts. It promises bursts in order, apart, each at least 10 bits long,
// none in a recording of noise or silence alone, and the levels of the two classes for the
// stages after it. The channel weights of a stereo recording are measured here too.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "demodulator/matched_stages.hpp"

namespace matched {

// The median, of an evenly spread sample of at most 65536 values for a longer vector (a level
// or a spread, where that is as good).
float median_of(std::vector<float> v) {
  if (v.empty()) return 0.0f;
  if (v.size() > 65536) {
    const size_t every = v.size() / 32768;
    size_t kept = 0;
    for (size_t k = 0; k < v.size(); k += every) v[kept++] = v[k];
    v.resize(kept);
  }
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Per channel, the signal and noise energy where the channel is loudest (its upper half of
// hops): the louder tone holds signal and noise, the quieter one noise (and what leaks across
// a bit boundary). The weight of a channel's amplitudes is signal / noise energy, which lets a
// dead channel count for nothing and a channel of pure noise for little.
channel_weights weigh_channels(const channel_amplitudes& amp) {
  channel_weights w;
  std::array<float, 2> weight{};
  for (size_t c = 0; c < 2; ++c) {
    const std::span<const float> a0 = amp[c * 2], a1 = amp[c * 2 + 1];
    const size_t n = a0.size();
    median_sample env(n);
    for (size_t k = 0; k < n; ++k) env.add(a0[k] + a1[k]);
    const float cut = env.median();
    size_t loud = 0;
    for (size_t k = 0; k < n; ++k) loud += a0[k] + a1[k] < cut ? 0 : 1;
    median_sample hi(loud), lo(loud);
    for (size_t k = 0; k < n; ++k) {
      if (a0[k] + a1[k] < cut) continue;
      const float mx = std::max(a0[k], a1[k]);
      const float mn = std::min(a0[k], a1[k]);
      hi.add(mx * mx);
      lo.add(mn * mn);
    }
    const double s = std::max(0.0, static_cast<double>(hi.median()) - lo.median());
    const double noise = std::max(static_cast<double>(lo.median()), 1e-6 * s + 1e-12);
    weight[c] = static_cast<float>(std::sqrt(s) / noise);
  }
  const float top = std::max(weight[0], weight[1]);
  if (!(top > 0.0f) || !std::isfinite(top)) return w;
  for (size_t c = 0; c < 2; ++c) w.v[c] = weight[c] / top;
  return w;
}

// Carrier detection on the smoothed envelope: two classes on a log scale (Otsu), split at the
// geometric mean of their means. A recording whose envelope holds one class only is all tone
// when one tone dominates the other (dominance: the median of |a2400 - a1200| / (a2400 + a1200)),
// else all noise.
std::vector<burst> find_bursts(std::vector<float> env, float dominance, int hop,
                               double bit_length, int64_t frames, levels& found) {
  std::vector<burst> bursts;
  const size_t n = env.size();
  if (n == 0) return bursts;
  // Centred means over 8 bits by a running sum, then their logarithms in the same place: each
  // mean takes the place of its value, which the sum still needs once more as it leaves the
  // window, so the last half + 1 values are kept aside in a ring.
  const size_t half = static_cast<size_t>(std::max(1, static_cast<int>(std::lround(4.0 * bit_length / hop))));
  std::vector<float>& lv = env;
  {
    std::vector<float> ring(half + 1);
    double acc = 0.0;
    size_t a = 0, b = 0;  // the sum covers env[a, b)
    size_t a_slot = 0, k_slot = 0;  // a's and k's places in the ring
    for (size_t k = 0; k < n; ++k) {
      const size_t want_a = k >= half ? k - half : 0, want_b = std::min(n, k + half + 1);
      while (b < want_b) acc += env[b++];
      for (; a < want_a; ++a) {
        acc -= ring[a_slot];
        a_slot = a_slot + 1 == ring.size() ? 0 : a_slot + 1;
      }
      ring[k_slot] = env[k];
      k_slot = k_slot + 1 == ring.size() ? 0 : k_slot + 1;
      lv[k] = static_cast<float>(std::max(acc, 0.0) / static_cast<double>(b - a));
    }
  }
  const float top = *std::max_element(lv.begin(), lv.end());
  if (!(top > 0.0f)) return bursts;
  const float floor_value = top * 1e-4f;
  double lmin = 1e300, lmax = -1e300;
  for (size_t k = 0; k < n; ++k) {
    lv[k] = std::log(std::max(lv[k], floor_value));
    lmin = std::min(lmin, static_cast<double>(lv[k]));
    lmax = std::max(lmax, static_cast<double>(lv[k]));
  }
  double threshold = 0.0;
  bool all_tone = false;
  if (lmax - lmin < std::log(1.45)) {
    all_tone = true;
  } else {
    constexpr int bins = 256;
    std::array<double, bins> count{}, total{};
    for (size_t k = 0; k < n; ++k) {
      int i = static_cast<int>((lv[k] - lmin) / (lmax - lmin) * (bins - 1));
      i = std::clamp(i, 0, bins - 1);
      count[static_cast<size_t>(i)] += 1;
      total[static_cast<size_t>(i)] += lv[k];
    }
    double all_count = 0, all_total = 0;
    for (int i = 0; i < bins; ++i) {
      all_count += count[static_cast<size_t>(i)];
      all_total += total[static_cast<size_t>(i)];
    }
    double best = -1, c0 = 0, t0 = 0, mean_lo = lmin, mean_hi = lmax;
    for (int i = 0; i < bins - 1; ++i) {
      c0 += count[static_cast<size_t>(i)];
      t0 += total[static_cast<size_t>(i)];
      const double c1 = all_count - c0;
      if (c0 == 0 || c1 == 0) continue;
      const double m0 = t0 / c0, m1 = (all_total - t0) / c1;
      const double between = c0 * c1 * (m0 - m1) * (m0 - m1);
      if (between > best) {
        best = between;
        mean_lo = m0;
        mean_hi = m1;
      }
    }
    // Noise alone splits into halves whose means differ by about 1.25; a tape at the limit of
    // what can be read still shows tone 1.7 times above its hiss.
    if (mean_hi - mean_lo < std::log(1.45)) {
      all_tone = true;
    } else {
      threshold = 0.5 * (mean_lo + mean_hi);
      found.quiet = std::exp(mean_lo);
      found.loud = std::exp(mean_hi);
    }
  }
  if (all_tone) {
    // Noise gives about 0.41 and a tone 0.75 (a 0x55 leader) or more.
    if (dominance < 0.58f) return bursts;  // noise, or silence
    bursts.push_back({0, frames});
    return bursts;
  }
  // Runs of the loud class; gaps shorter than 3 bits are bridged, runs shorter than 10 bits
  // (less than a byte) dropped.
  const size_t min_gap = static_cast<size_t>(std::max(1.0, 3.0 * bit_length / hop));
  const size_t min_run = static_cast<size_t>(std::max(1.0, 10.0 * bit_length / hop));
  std::vector<std::pair<size_t, size_t>> runs;
  size_t k = 0;
  while (k < n) {
    if (!(lv[k] >= threshold)) {  // a level that is no number is no tone, and the loop moves on
      ++k;
      continue;
    }
    size_t e = k;
    while (e < n && lv[e] >= threshold) ++e;
    if (!runs.empty() && k - runs.back().second < min_gap)
      runs.back().second = e;
    else
      runs.push_back({k, e});
    k = e;
  }
  for (const auto& run : runs) {
    if (run.second - run.first < min_run) continue;
    // Hop k is read at frame (k + 1) * hop - 1, the end of its window.
    const int64_t b = static_cast<int64_t>(run.first + 1) * hop - 1;
    const int64_t e = std::min<int64_t>(frames, static_cast<int64_t>(run.second) * hop);
    bursts.push_back({b, e});
  }
  return bursts;
}

namespace {

// The first pass over hops [from, to): into c the envelope of a mono recording, the amplitudes of
// a stereo one; into sample each dominance of a mono one that the median of all of them samples
// (the dominance of a hop is the larger of its own and the next one's, so the hop after `to` is
// read too). The bank begins a window before the first hop, its phase counted from frame 0, so
// that every stretch reads its hops as one pass over the whole recording does.
void first_pass_hops(const frame_supply& r, carrier& c, int window, size_t from, size_t to,
                     size_t every, std::vector<float>& sample) {
  const bool stereo = r.channels == 2;
  tone_bank b = make_bank(r, 1.0, window, 1, c.stride);
  const int64_t first = static_cast<int64_t>(from + 1) * c.hop - 1;
  bank_begin(b, r, from == 0 ? 0 : std::max<int64_t>(0, first - window - 8), 0);
  float previous = 0.0f;
  const size_t last = stereo ? to : std::min(to + 1, c.hops);
  for (size_t k = from; k < last; ++k) {
    bank_advance(b, r, static_cast<int64_t>(k + 1) * c.hop - 1);
    bank_evaluate(b, false);
    if (stereo) {
      for (int ch = 0; ch < 2; ++ch)
        for (int t = 0; t < 2; ++t) c.amp[static_cast<size_t>(ch * 2 + t)][k] = fundamental(b, ch, t);
      continue;
    }
    const float a0 = fundamental(b, 0, 0), a1 = fundamental(b, 0, 1);
    const float d = a0 + a1 > 0 ? std::fabs(a1 - a0) / (a0 + a1) : 0.0f;
    if (k < to) c.amp[0][k] = a0 + a1;
    if (k > from && (k - 1) % every == 0) sample.push_back(std::max(previous, d));
    previous = d;
  }
  if (!stereo && to == c.hops && to > from && (to - 1) % every == 0) sample.push_back(previous);
}

}  // namespace

carrier detect_carrier(const supplies& r, double nominal, int64_t frames, int threads) {
  carrier c;
  const frame_supply& first = r[0];
  // Carrier needs no harmonics and no fine timing, so above 16 kHz it reads every other frame
  // (the tones stay far below the halved Nyquist frequency).
  c.stride = first.rate >= 16000 ? 2 : 1;
  const double coarse_bit = nominal / c.stride;  // in pass-1 frames
  const int coarse_window = std::max(2, static_cast<int>(std::lround(coarse_bit)));
  const int64_t coarse_frames = (frames + c.stride - 1) / c.stride;
  c.hop = std::max(1, static_cast<int>(std::lround(coarse_bit / 2.0)));
  // Hop k is read at frame (k + 1) * hop - 1.
  c.hops = static_cast<size_t>(coarse_frames / c.hop);
  // A mono recording needs no weights: its envelope is kept at once (in amp[0]), and only a
  // stereo one keeps the amplitudes of both channels until they are weighed. Of the dominance
  // only the sample its median is taken of is kept. A window one bit long that straddles a bit
  // boundary hears both tones; of two windows half a bit apart one lies at least three quarters
  // inside a bit, where one tone leads by half: the dominance of each hop is the larger of its
  // own and the next one's.
  const bool stereo = first.channels == 2;
  for (size_t i = 0; i < (stereo ? 4 : 1); ++i) c.amp[i].resize(c.hops);
  const size_t every = c.hops > 65536 ? c.hops / 32768 : 1;
  // Stretches of the recording, on the threads there are: enough for each to have several, not
  // so many that the window each begins with counts.
  const size_t stretches =
      threads <= 1 ? 1 : std::clamp<size_t>(c.hops / 16384, 1, static_cast<size_t>(threads) * 4);
  std::vector<std::vector<float>> samples(stretches);
  run_parallel(threads, stretches, [&](size_t i, int worker) {
    first_pass_hops(r[worker], c, coarse_window, c.hops * i / stretches, c.hops * (i + 1) / stretches,
                    every, samples[i]);
  });
  std::vector<float> env;
  std::vector<float> dominance;
  if (stereo) {
    c.overall = weigh_channels(c.amplitudes());
    env.resize(c.hops);
    float previous = 0.0f;
    for (size_t k = 0; k < c.hops; ++k) {
      float d = 0, e = 0;
      for (size_t ch = 0; ch < 2; ++ch) {
        const float vc = c.overall.v[ch];
        d += vc * (c.amp[ch * 2 + 1][k] - c.amp[ch * 2][k]);
        e += vc * (c.amp[ch * 2 + 1][k] + c.amp[ch * 2][k]);
      }
      env[k] = e;
      const float dk = e > 0 ? std::fabs(d) / e : 0.0f;
      if (k > 0 && (k - 1) % every == 0) dominance.push_back(std::max(previous, dk));
      previous = dk;
    }
    if (c.hops > 0 && (c.hops - 1) % every == 0) dominance.push_back(previous);
  } else {
    env = std::move(c.amp[0]);
    c.amp[0] = {};
    for (const std::vector<float>& part : samples) dominance.insert(dominance.end(), part.begin(), part.end());
  }
  c.bursts = find_bursts(std::move(env), median_of(std::move(dominance)), c.hop * c.stride, nominal,
                         frames, c.found);
  return c;
}

std::array<double, 2> quiet_noise_power(const carrier& c) {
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
  for (size_t ch = 0; ch < 2; ++ch) {
    median_sample p(count);
    const std::vector<float>& a0 = c.amp[ch * 2];
    const std::vector<float>& a1 = c.amp[ch * 2 + 1];
    for (const auto& q : quiet)
      for (size_t k = q.first; k < q.second; ++k) p.add(0.5f * (a0[k] * a0[k] + a1[k] * a1[k]));
    // Few quiet hops tell nothing: the weights are then the quieter tone's.
    power[ch] = count >= 64 ? p.median() : 0.0;
  }
  return power;
}

// A channel that carries the tone later than the other by a good part of a bit would blur every
// transition the two read together, and a much weaker one adds little: in either case the burst
// is read on the better channel alone, so that a stereo reading is never worse than the better
// channel's.
channel_weights weigh_burst(const carrier& c, int64_t from, int64_t to,
                            const std::array<double, 2>& noise_power, double& quiet_scale) {
  const channel_weights& overall = c.overall;
  quiet_scale = 1.0;
  const size_t n = c.hops;
  const size_t a = static_cast<size_t>(std::clamp<int64_t>(from, 0, static_cast<int64_t>(n)));
  const size_t b = static_cast<size_t>(std::clamp<int64_t>(to, 0, static_cast<int64_t>(n)));
  if (b <= a) return overall;
  channel_amplitudes part;
  for (size_t i = 0; i < 4; ++i) part[i] = std::span<const float>(c.amp[i]).subspan(a, b - a);
  const size_t count = b - a;
  // Each channel's tone power: at every hop, the power of the tone both channels together
  // hear louder less that of the other, which noise alone gives nothing on the mean; over its
  // noise power between the bursts (where there is no quiet stretch, the quieter tone's).
  channel_weights w = overall;
  if (noise_power[0] > 0.0 && noise_power[1] > 0.0) {
    std::array<double, 2> power{};
    for (size_t k = 0; k < count; ++k) {
      const double d = overall.v[0] * (part[1][k] - part[0][k]) + overall.v[1] * (part[3][k] - part[2][k]);
      for (size_t ch = 0; ch < 2; ++ch) {
        const double hi = d > 0 ? part[ch * 2 + 1][k] : part[ch * 2][k];
        const double lo = d > 0 ? part[ch * 2][k] : part[ch * 2 + 1][k];
        power[ch] += hi * hi - lo * lo;
      }
    }
    for (size_t ch = 0; ch < 2; ++ch)
      w.v[ch] = static_cast<float>(std::sqrt(std::max(0.0, power[ch] / static_cast<double>(count))) /
                                   noise_power[ch]);
    const float top = std::max(w.v[0], w.v[1]);
    if (!(top > 0.0f) || !std::isfinite(top)) return overall;
    for (float& v : w.v) v /= top;
  } else {
    w = weigh_channels(part);
  }
  const size_t better = w.v[1] > w.v[0] ? 1 : 0, other = 1 - better;
  // The levels carrier detection found are on the scale of the overall weights: the burst's
  // weights keep its tone at the same level.
  // The silence level moves with the noise the weights take in: the quieter tone of each hop
  // is noise alone.
  auto rescale = [&] {
    std::array<float, 2> loud{}, noise{};
    for (size_t ch = 0; ch < 2; ++ch) {
      median_sample env(count), low(count);
      for (size_t k = 0; k < count; ++k) {
        env.add(part[ch * 2][k] + part[ch * 2 + 1][k]);
        low.add(std::min(part[ch * 2][k], part[ch * 2 + 1][k]));
      }
      loud[ch] = env.median();
      noise[ch] = low.median();
    }
    const double was = overall.v[0] * loud[0] + overall.v[1] * loud[1];
    const double now = w.v[0] * loud[0] + w.v[1] * loud[1];
    if (now > 0.0 && was > 0.0)
      for (float& v : w.v) v = static_cast<float>(v * was / now);
    const double noise_was = overall.v[0] * noise[0] + overall.v[1] * noise[1];
    const double noise_now = w.v[0] * noise[0] + w.v[1] * noise[1];
    if (noise_was > 0.0 && noise_now > 0.0) quiet_scale = noise_now / noise_was;
    return w;
  };
  if (w.v[other] < 0.6f) {
    w.v[other] = 0.0f;
    return rescale();
  }
  // The tone difference of each channel, hop by hop, against the other's one hop either way:
  // channels in step agree best with no shift.
  auto agreement = [&](int shift) {
    double sum = 0.0;
    for (size_t k = 1; k + 1 < count; ++k) {
      const double d0 = part[1][k] - part[0][k];
      const size_t j = static_cast<size_t>(static_cast<int64_t>(k) + shift);
      const double d1 = part[3][j] - part[2][j];
      sum += d0 * d1;
    }
    return std::fabs(sum);
  };
  const double level = agreement(0);
  if (level < 0.8 * std::max(agreement(-1), agreement(1))) w.v[other] = 0.0f;
  return rescale();
}

}  // namespace matched
