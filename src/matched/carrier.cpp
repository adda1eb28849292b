// Carrier detection: where in the recording the tone is. The envelope of both tones, smoothed
// over 8 bits, falls into two classes on a logarithmic scale, silence (or hiss) and tone; runs of
// the loud class are the bursts. It promises bursts in order, apart, each at least 10 bits long,
// none in a recording of noise or silence alone, and the levels of the two classes for the
// stages after it.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "matched/stages.hpp"

namespace matched {

namespace {

// A float's order as an unsigned integer: the sign bit flipped for a positive value, every bit
// for a negative one (0 and -0 alike, as the float comparisons have them).
uint32_t order_key(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  if (u == 0x80000000u) u = 0;
  return (u & 0x80000000u) ? ~u : u | 0x80000000u;
}

float from_order_key(uint32_t k) {
  const uint32_t u = (k & 0x80000000u) ? k & 0x7FFFFFFFu : ~k;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace

// The median by its keys' digits, most significant first: each pass counts the values left in
// 2048 bins over the range they span and keeps those in the bin where the median lies, so that
// it costs a few passes over the values (the first keeps a few of them), where a partial sort
// would move them about a dozen times.
float median_of(std::span<const float> v) {
  if (v.empty()) return 0.0f;
  const size_t every = v.size() > 65536 ? v.size() / 32768 : 1;
  std::vector<uint32_t> keys;
  keys.reserve(v.size() / every + 1);
  uint32_t low = 0xFFFFFFFFu, high = 0;
  for (size_t k = 0; k < v.size(); k += every) {
    const uint32_t key = order_key(v[k]);
    keys.push_back(key);
    low = std::min(low, key);
    high = std::max(high, key);
  }
  size_t rank = keys.size() / 2;
  while (high > low) {
    const int width = std::bit_width(high - low);
    const int shift = width > 11 ? width - 11 : 0;
    std::array<uint32_t, 2048> count{};
    for (const uint32_t key : keys) ++count[(key - low) >> shift];
    uint32_t digit = 0;
    while (rank >= count[digit]) rank -= count[digit++];
    size_t left = 0;
    uint32_t next_low = 0xFFFFFFFFu, next_high = 0;
    for (const uint32_t key : keys) {
      keys[left] = key;
      const bool in = ((key - low) >> shift) == digit;
      left += in ? 1 : 0;
      next_low = std::min(next_low, in ? key : 0xFFFFFFFFu);
      next_high = std::max(next_high, in ? key : 0u);
    }
    keys.resize(left);
    low = next_low;
    high = next_high;
  }
  return from_order_key(low);
}

// Carrier detection on the smoothed envelope: two classes on a log scale (Otsu), split at the
// geometric mean of their means. A recording whose envelope holds one class only is all tone
// when one tone dominates the other (dominance: the median of |a2400 - a1200| / (a2400 + a1200)),
// else all noise.
std::vector<burst> find_bursts(std::vector<float> env, float dominance, int hop,
                               double bit_length, int64_t frames, levels& found, bool* doubtful) {
  std::vector<burst> bursts;
  if (doubtful) *doubtful = false;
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
    if (dominance < 0.58f) {
      // Between the two, a tape read through heavy noise or noise alone.
      if (!doubtful || dominance < 0.45f) return bursts;  // noise, or silence
      *doubtful = true;
    }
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

// The first pass over hops [from, to) of a mono recording: into env its envelope, into sample
// each dominance that the median of all of them samples (the dominance of a hop is the larger
// of its own and the next one's, so the hop after `to` is read too). The bank begins a window
// before the first hop, its phase counted from frame 0, so that every stretch reads its hops as
// one pass over the whole recording does.
void first_pass_hops(const frame_supply& r, const carrier& c, std::vector<float>& env, size_t from,
                     size_t to, size_t every, std::vector<float>& sample) {
  tone_bank b = make_bank(r, 1.0, c.window, 1, c.stride);
  const int64_t first = static_cast<int64_t>(from + 1) * c.hop - 1;
  bank_begin(b, r, from == 0 ? 0 : std::max<int64_t>(0, first - c.window - 8), 0);
  float previous = 0.0f;
  const size_t last = std::min(to + 1, c.hops);
  for (size_t k = from; k < last; ++k) {
    bank_advance(b, r, static_cast<int64_t>(k + 1) * c.hop - 1);
    float a[2];
    bank_fundamentals(b, a);
    const float a0 = a[0], a1 = a[1];
    const float d = a0 + a1 > 0 ? std::fabs(a1 - a0) / (a0 + a1) : 0.0f;
    if (k < to) env[k] = a0 + a1;
    if (k > from && (k - 1) % every == 0) sample.push_back(std::max(previous, d));
    previous = d;
  }
  if (to == c.hops && to > from && (to - 1) % every == 0) sample.push_back(previous);
}

}  // namespace

carrier detect_carrier(const supplies& r, double nominal, int64_t frames, int threads) {
  carrier c;
  const frame_supply& first = r[0];
  // Carrier needs no harmonics and no fine timing, so above 16 kHz it reads every other frame
  // (the tones stay far below the halved Nyquist frequency).
  c.stride = first.rate >= 16000 ? 2 : 1;
  const double coarse_bit = nominal / c.stride;  // in pass-1 frames
  c.window = std::max(2, static_cast<int>(std::lround(coarse_bit)));
  const int64_t coarse_frames = (frames + c.stride - 1) / c.stride;
  c.hop = std::max(1, static_cast<int>(std::lround(coarse_bit / 2.0)));
  // Hop k is read at frame (k + 1) * hop - 1.
  c.hops = static_cast<size_t>(coarse_frames / c.hop);
  // Only the envelope is kept whole, and of the dominance only the sample its median is taken
  // of. A window one bit long that straddles a bit boundary hears both tones; of two windows
  // half a bit apart one lies at least three quarters inside a bit, where one tone leads by
  // half: the dominance of each hop is the larger of its own and the next one's.
  const size_t every = c.hops > 65536 ? c.hops / 32768 : 1;
  std::vector<float> env;
  std::vector<float> dominance;
  if (first.channels == 2) {
    // A stereo recording's channels are weighed first, and its envelope is theirs weighed.
    stereo_first_pass(r, c, threads, every, env, dominance);
  } else {
    env.resize(c.hops);
    // Stretches of the recording, on the threads there are: enough for each to have several,
    // not so many that the window each begins with counts.
    const size_t stretches =
        threads <= 1 ? 1 : std::clamp<size_t>(c.hops / 16384, 1, static_cast<size_t>(threads) * 4);
    std::vector<std::vector<float>> samples(stretches);
    run_parallel(threads, stretches, [&](size_t i, int worker) {
      first_pass_hops(r[worker], c, env, c.hops * i / stretches, c.hops * (i + 1) / stretches, every,
                      samples[i]);
    });
    for (const std::vector<float>& part : samples) dominance.insert(dominance.end(), part.begin(), part.end());
  }
  bool doubtful = false;
  c.bursts = find_bursts(std::move(env), median_of(std::move(dominance)), c.hop * c.stride, nominal,
                         frames, c.found, &doubtful);
  if (doubtful) {
    // A tape so noisy that its tone hardly stands out of the noise by level or by the lead of
    // one tone still keeps the rhythm of its bits, which noise does not: it is read (with the
    // low confidences its bits give) where a stretch of 1000 bits at the start, a quarter, half
    // or three quarters of the way keeps it. A stretch of leader alone holds no transitions.
    const int window = std::max(2, static_cast<int>(std::lround(nominal)));
    const int fine = std::max(1, static_cast<int>(std::lround(nominal / 4.0)));
    const int64_t stretch = static_cast<int64_t>(1000.0 * nominal);
    bool rhythm = false;
    for (int part = 0; part < 4 && !rhythm; ++part) {
      const int64_t from = std::max<int64_t>(0, frames * part / 4 - (part == 0 ? 0 : stretch / 2));
      const int64_t to = std::min(frames, from + stretch);
      const region g = scan_region(first, c.overall, window, from, to, fine);
      rhythm = bit_rhythm(g, nominal, from, to) >= 20.0;
    }
    if (!rhythm) c.bursts.clear();
  }
  return c;
}

}  // namespace matched
