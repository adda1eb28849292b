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
channel_weights weigh_channels(const std::vector<std::vector<float>>& amp, int channels) {
  channel_weights w;
  if (channels == 1) return w;
  std::array<float, 2> weight{};
  for (int c = 0; c < channels; ++c) {
    const std::vector<float>& a0 = amp[static_cast<size_t>(c * 2)];
    const std::vector<float>& a1 = amp[static_cast<size_t>(c * 2 + 1)];
    std::vector<float> env(a0.size());
    for (size_t k = 0; k < env.size(); ++k) env[k] = a0[k] + a1[k];
    const float cut = median_of(env);
    std::vector<float> hi, lo;
    for (size_t k = 0; k < env.size(); ++k) {
      if (env[k] < cut) continue;
      const float mx = std::max(a0[k], a1[k]);
      const float mn = std::min(a0[k], a1[k]);
      hi.push_back(mx * mx);
      lo.push_back(mn * mn);
    }
    const double s = std::max(0.0, static_cast<double>(median_of(hi)) - median_of(lo));
    const double n = std::max(static_cast<double>(median_of(lo)), 1e-6 * s + 1e-12);
    weight[static_cast<size_t>(c)] = static_cast<float>(std::sqrt(s) / n);
  }
  const float top = std::max(weight[0], weight[1]);
  if (!(top > 0.0f) || !std::isfinite(top)) return w;
  for (int c = 0; c < channels; ++c) w.v[static_cast<size_t>(c)] = weight[static_cast<size_t>(c)] / top;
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
  // Centred means over 8 bits by a running sum, then their logarithms in the same place.
  const size_t half = static_cast<size_t>(std::max(1, static_cast<int>(std::lround(4.0 * bit_length / hop))));
  std::vector<float> lv(n);
  {
    double acc = 0.0;
    size_t a = 0, b = 0;  // the sum covers env[a, b)
    for (size_t k = 0; k < n; ++k) {
      const size_t want_a = k >= half ? k - half : 0, want_b = std::min(n, k + half + 1);
      while (b < want_b) acc += env[b++];
      while (a < want_a) acc -= env[a++];
      lv[k] = static_cast<float>(std::max(acc, 0.0) / static_cast<double>(b - a));
    }
  }
  env.clear();
  env.shrink_to_fit();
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
    if (lv[k] < threshold) {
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

}  // namespace matched
