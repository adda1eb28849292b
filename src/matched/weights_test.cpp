// The channel weights of a stereo recording read their hops again instead of keeping the first
// pass: every weight, level and burst must be, to the bit, what the plain reading gives, which
// holds every hop's amplitudes of one bank run over the whole recording (the oracle below).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matched/stages.hpp"
#include "test_support.hpp"

namespace {

using namespace matched;
using amplitudes = std::array<std::vector<float>, 4>;  // [channel * 2 + tone][hop]

// Every hop's amplitudes, by one bank over the whole recording.
amplitudes whole_pass(const frame_supply& r, const carrier& c) {
  amplitudes a;
  // One bank is begun once and only moves forward, so hop k is evaluated after all the hops before
  // it. With a hop of 10 the bank advances to 9, 19, 29 and so on, the last position of each hop.
  tone_bank b = make_bank(r, 1.0, c.window, 1, c.stride);
  bank_begin(b, r, 0, 0);
  for (size_t k = 0; k < c.hops; ++k) {
    bank_advance(b, r, static_cast<int64_t>(k + 1) * c.hop - 1);
    bank_evaluate(b, false);
    for (int ch = 0; ch < 2; ++ch)
      for (int t = 0; t < 2; ++t) a[static_cast<size_t>(ch * 2 + t)].push_back(fundamental(b, ch, t));
  }
  return a;
}

// The plain weights of hops [from, to): the median envelope, then the loud hops' tone energies.
channel_weights plain_weights(const amplitudes& a, size_t from, size_t to) {
  channel_weights w;
  std::array<float, 2> weight{};
  // Each channel picks its own louder tone here, without looking at the other channel.
  for (size_t c = 0; c < 2; ++c) {
    std::vector<float> env, hi, lo;
    for (size_t k = from; k < to; ++k) env.push_back(a[c * 2][k] + a[c * 2 + 1][k]);
    // Hops equal to the cut stay in, so a flat envelope keeps all its hops.
    const float cut = median_of(env);
    for (size_t k = from; k < to; ++k) {
      if (a[c * 2][k] + a[c * 2 + 1][k] < cut) continue;
      const float mx = std::max(a[c * 2][k], a[c * 2 + 1][k]), mn = std::min(a[c * 2][k], a[c * 2 + 1][k]);
      hi.push_back(mx * mx);
      lo.push_back(mn * mn);
    }
    // Median loud-tone energy 100 and quiet-tone energy 4 give s = 96, noise = 4 and a weight of
    // about 9.8 / 4 = 2.45.
    const double s = std::max(0.0, static_cast<double>(median_of(hi)) - median_of(lo));
    // The floor keeps the division finite when the quieter tone is zero: s = 100 then gives 10 /
    // 1e-4 = 100000. A silent channel has s = 0 and so a weight of 0.
    const double noise = std::max(static_cast<double>(median_of(lo)), 1e-6 * s + 1e-12);
    weight[c] = static_cast<float>(std::sqrt(s) / noise);
  }
  const float top = std::max(weight[0], weight[1]);
  // Written as a negation so that a NaN top is also turned away; w then keeps its default values.
  if (!(top > 0.0f) || !std::isfinite(top)) return w;
  for (size_t c = 0; c < 2; ++c) w.v[c] = weight[c] / top;
  return w;
}

// The plain first pass: the envelope the overall weights make and its dominance, into bursts.
std::vector<burst> plain_bursts(const amplitudes& a, const channel_weights& w, const carrier& c,
                                double nominal, int64_t frames, levels& found) {
  std::vector<float> env(c.hops), d(c.hops), dominance;
  for (size_t k = 0; k < c.hops; ++k) {
    // The tone differences are summed with their signs before fabs, so channels that disagree
    // cancel: weights 1 and 0.5 with differences 4 and -2 give 3, not 5. The results are compared
    // exactly, so the order and the float type of these sums matter.
    float dk = 0, e = 0;
    for (size_t ch = 0; ch < 2; ++ch) {
      dk += w.v[ch] * (a[ch * 2 + 1][k] - a[ch * 2][k]);
      e += w.v[ch] * (a[ch * 2 + 1][k] + a[ch * 2][k]);
    }
    env[k] = e;
    d[k] = e > 0 ? std::fabs(dk) / e : 0.0f;
  }
  // Each hop takes the larger dominance of itself and the next, and the last stands alone: 0.2,
  // 0.9, 0.4 becomes 0.9, 0.9, 0.4.
  for (size_t k = 0; k < c.hops; ++k) dominance.push_back(k + 1 < c.hops ? std::max(d[k], d[k + 1]) : d[k]);
  return find_bursts(env, median_of(dominance), c.hop * c.stride, nominal, frames, found);
}

// Takes each channel's noise power as the median, over hops well clear of every burst, of the mean
// of its two squared tone amplitudes.
std::array<double, 2> plain_noise(const amplitudes& a, const carrier& c) {
  std::vector<bool> quiet(c.hops, true);
  for (const burst& u : c.bursts) {
    // Eight hops on each side of a burst are left out too, clamped to the recording. With a step
    // of 10, a burst from 3000 to 23000 removes hops 292 to 2307.
    const int64_t lo = std::max<int64_t>(0, u.begin / c.step() - 8);
    const int64_t hi = std::min<int64_t>(static_cast<int64_t>(c.hops), u.end / c.step() + 8);
    for (int64_t k = lo; k < hi; ++k) quiet[static_cast<size_t>(k)] = false;
  }
  std::array<double, 2> power{};
  for (size_t ch = 0; ch < 2; ++ch) {
    std::vector<float> p;
    for (size_t k = 0; k < c.hops; ++k)
      if (quiet[k]) p.push_back(0.5f * (a[ch * 2][k] * a[ch * 2][k] + a[ch * 2 + 1][k] * a[ch * 2 + 1][k]));
    // Fewer than 64 quiet hops give 0, which makes plain_burst weigh by loud hops instead of
    // dividing by this power.
    power[ch] = p.size() >= 64 ? median_of(p) : 0.0;
  }
  return power;
}

// One burst's weights, the plain way: its tone power, or its loud hops, and the agreement of
// the channels one hop either way.
channel_weights plain_burst(const amplitudes& a, const carrier& c, size_t from, size_t to,
                            const std::array<double, 2>& noise, double& quiet_scale) {
  const channel_weights& overall = c.overall;
  quiet_scale = 1.0;
  // The amplitudes hold c.hops entries per row, so the end is cut to that; a range left empty
  // keeps the overall weights and a scale of 1.
  to = std::min(to, c.hops);
  if (to <= from) return overall;
  const size_t n = to - from;
  auto at = [&](size_t i, size_t k) { return a[i][from + k]; };
  channel_weights w = overall;
  if (noise[0] > 0.0 && noise[1] > 0.0) {
    std::array<double, 2> power{};
    for (size_t k = 0; k < n; ++k) {
      // Both channels together decide which tone is sent, and each is then measured on that tone.
      // With overall weights 1 and 0.5 and tone pairs (2, 10) and (6, 4), d = 8 - 1 = 7, so the
      // first channel adds 100 - 4 = 96 and the second 16 - 36 = -20.
      const double d = overall.v[0] * (at(1, k) - at(0, k)) + overall.v[1] * (at(3, k) - at(2, k));
      for (size_t ch = 0; ch < 2; ++ch) {
        const double hi = d > 0 ? at(ch * 2 + 1, k) : at(ch * 2, k);
        const double lo = d > 0 ? at(ch * 2, k) : at(ch * 2 + 1, k);
        power[ch] += hi * hi - lo * lo;
      }
    }
    // A channel whose sum is negative, mostly contradicting the joint decision, gets weight 0
    // rather than the root of a negative number.
    for (size_t ch = 0; ch < 2; ++ch)
      w.v[ch] = static_cast<float>(std::sqrt(std::max(0.0, power[ch] / static_cast<double>(n))) / noise[ch]);
    const float top = std::max(w.v[0], w.v[1]);
    if (!(top > 0.0f) || !std::isfinite(top)) return overall;
    for (float& v : w.v) v /= top;
  } else {
    w = plain_weights(a, from, to);
  }
  // The weaker channel, or the second one on a tie. Below 0.6 of the stronger it is dropped
  // without the agreement test.
  const size_t other = w.v[1] > w.v[0] ? 0 : 1;
  bool alone = w.v[other] < 0.6f;
  if (!alone) {
    auto agreement = [&](int shift) {
      double sum = 0.0;
      // The first and last hops are skipped so that k - 1 and k + 1 stay inside the burst. Under
      // three hops every sum is 0, and the strict comparison below then keeps the channel.
      for (size_t k = 1; k + 1 < n; ++k) {
        const double d0 = at(1, k) - at(0, k);
        const size_t j = static_cast<size_t>(static_cast<int64_t>(k) + shift);
        const double d1 = at(3, j) - at(2, j);
        sum += d0 * d1;
      }
      return std::fabs(sum);
    };
    // Channels that match clearly better one hop apart are not in step: 70 unshifted against 100
    // shifted is under 80, so the weaker one goes.
    alone = agreement(0) < 0.8 * std::max(agreement(-1), agreement(1));
  }
  if (alone) w.v[other] = 0.0f;
  std::array<float, 2> loud{}, low{};
  for (size_t ch = 0; ch < 2; ++ch) {
    std::vector<float> env, quieter;
    for (size_t k = 0; k < n; ++k) {
      env.push_back(at(ch * 2, k) + at(ch * 2 + 1, k));
      quieter.push_back(std::min(at(ch * 2, k), at(ch * 2 + 1, k)));
    }
    loud[ch] = median_of(env);
    low[ch] = median_of(quieter);
  }
  // Rescales so the burst's weighted loud level stays what the overall weights gave. Overall
  // weights 1 and 0.5 with loud levels 100 and 60 make 130; if only the first channel remains, its
  // weight becomes 1.3, so weights may exceed 1 here.
  const double was = overall.v[0] * loud[0] + overall.v[1] * loud[1];
  const double now = w.v[0] * loud[0] + w.v[1] * loud[1];
  if (now > 0.0 && was > 0.0)
    for (float& v : w.v) v = static_cast<float>(v * was / now);
  // Must follow the rescaling, as it uses the final weights. In that example, low levels 10 and 8
  // give 14 before and 13 after, a scale of about 0.93.
  const double noise_was = overall.v[0] * low[0] + overall.v[1] * low[1];
  const double noise_now = w.v[0] * low[0] + w.v[1] * low[1];
  if (noise_was > 0.0 && noise_now > 0.0) quiet_scale = noise_now / noise_was;
  return w;
}

// Each name says what the second channel is relative to the first, then what fills the gaps
// between bursts.
enum class pair { weaker_and_hiss, silent_between_silence, in_step_and_hiss, late_and_hiss };

// 16-bit stereo at 8000 Hz, 1200 baud: bursts of random bits (the longest over 65536 hops of
// the first pass, its loud ones too, so that every median samples), hiss or silence between them.
pcm_recording stereo(pair p) {
  constexpr int32_t rate = 8000;
  test_support::gauss noise(p == pair::late_and_hiss ? 5 : 3);
  std::vector<uint8_t> bits = test_support::random_bytes(7000, 11);
  std::vector<std::array<double, 2>> frames;
  const bool hiss = p != pair::silent_between_silence;
  auto gap = [&](int n) {
    for (int i = 0; i < n; ++i)
      frames.push_back({hiss ? 300.0 * noise.next() : 0.0, hiss ? 300.0 * noise.next() : 0.0});
  };
  // Phase and bit position live outside the lambda, so the tone stays continuous across bits and
  // each burst takes up the bit sequence where the last one ended.
  double phase = 0.0;
  size_t bit = 0;
  auto tone = [&](double seconds) {
    const int n = static_cast<int>(seconds * rate);
    for (int i = 0; i < n; ++i) {
      // A bit lasts 6 2/3 samples, so bits take 7, 7 and 6 samples in turn. Multiplying first
      // keeps that exact, and even the 52-second burst stays near 499 million, within int.
      const size_t at = static_cast<size_t>(i * 1200 / rate) + bit;
      // The 7000 bytes hold 56000 bits and the three bursts use 67200, so the index wraps around.
      const bool one = (bits[at / 8 % bits.size()] >> (at % 8)) & 1;
      phase += 2.0 * std::numbers::pi * (one ? 2400.0 : 1200.0) / rate;
      const double s = 8000.0 * std::sin(phase);
      const double n0 = hiss ? 300.0 * noise.next() : 0.0, n1 = hiss ? 900.0 * noise.next() : 0.0;
      const double second = p == pair::silent_between_silence ? 0.0
                            : p == pair::weaker_and_hiss       ? 0.5 * s + n1
                                                               : s + n1 / 3.0;
      frames.push_back({s + n0, second});
    }
    bit += static_cast<size_t>(seconds * 1200);
  };
  gap(3000);
  tone(2.5);
  gap(5000);
  tone(52.0);
  gap(4000);
  tone(1.5);
  gap(2000);
  // Runs from the end backwards so that each source frame is read before it is overwritten; the
  // first three frames keep their own values.
  if (p == pair::late_and_hiss)  // the second channel, as loud as the first, three frames late
    for (size_t k = frames.size(); k-- > 3;) frames[k][1] = frames[k - 3][1];
  pcm_recording r;
  r.rate = rate;
  r.channels = 2;
  r.bits = 16;
  for (const auto& f : frames)
    for (double v : f) {
      // Clamped before the narrowing so that a peak cannot wrap round, then stored low byte first:
      // -2 becomes 0xfe, 0xff.
      const auto q = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
      r.data.push_back(static_cast<uint8_t>(q & 0xff));
      r.data.push_back(static_cast<uint8_t>((q >> 8) & 0xff));
    }
  return r;
}

// Runs each signal with one and three threads and compares exactly, with no tolerance, so neither
// the thread count nor the way the hops are read may change a single bit.
TEST(MatchedWeights, ReadAgainAsThePlainPassReads) {
  const struct {
    const char* why;
    pair p;
  } cases[] = {
      {"a weaker noisier channel, hiss between the bursts", pair::weaker_and_hiss},
      {"a silent channel, silence between the bursts", pair::silent_between_silence},
      {"two channels in step, hiss between the bursts", pair::in_step_and_hiss},
      {"a late channel, hiss between the bursts", pair::late_and_hiss},
  };
  for (const auto& tc : cases) {
    const pcm_recording rec = stereo(tc.p);
    const frame_supply r(rec);
    const double nominal = rec.rate / 1200.0;
    const int window = std::max(2, static_cast<int>(std::lround(nominal)));
    const int64_t frames = frame_count(r) + window + b_pad(r);
    for (int threads : {1, 3}) {
      const std::string why = std::string(tc.why) + ", " + std::to_string(threads) + " threads";
      const supplies readers(r, threads);
      const carrier c = detect_carrier(readers, nominal, frames, threads);
      // About half the hops pass the median cut, so over 131072 in all leaves more than 65536 loud
      // ones. A shorter signal would no longer exercise sampling in those medians.
      ASSERT_GT(c.hops, 65536u * 2) << why;
      const amplitudes a = whole_pass(r, c);
      const channel_weights overall = plain_weights(a, 0, c.hops);
      EXPECT_EQ(overall.v, c.overall.v) << why;
      levels found;
      const std::vector<burst> bursts = plain_bursts(a, c.overall, c, nominal, frames, found);
      // One burst per tone call in stereo. These are assertions because the loop below indexes
      // both lists.
      ASSERT_EQ(3u, bursts.size()) << why;
      ASSERT_EQ(bursts.size(), c.bursts.size()) << why;
      for (size_t i = 0; i < bursts.size(); ++i) {
        EXPECT_EQ(bursts[i].begin, c.bursts[i].begin) << why;
        EXPECT_EQ(bursts[i].end, c.bursts[i].end) << why;
      }
      EXPECT_EQ(found.quiet, c.found.quiet) << why;
      EXPECT_EQ(found.loud, c.found.loud) << why;
      // From the amplitudes the first pass kept, and read again as for a longer recording.
      EXPECT_EQ(c.hops, c.amplitudes.size()) << why;
      // A copy without the kept amplitudes makes the same calls read the hops again, while its
      // bursts, weights and hop count stay identical.
      carrier again = c;
      again.amplitudes.clear();
      for (const carrier* k : {&c, static_cast<const carrier*>(&again)}) {
        const std::string how = why + (k->amplitudes.empty() ? ", read again" : ", kept");
        const std::array<double, 2> noise = quiet_noise_power(readers, *k, threads);
        EXPECT_EQ(plain_noise(a, c), noise) << how;
        // Only the silent pair has zero noise, so it covers the loud-hop branch of plain_burst and
        // the other three cover the tone-power branch.
        EXPECT_EQ(tc.p == pair::silent_between_silence, noise[1] == 0.0) << how;
        for (const burst& u : c.bursts) {
          const int64_t from = u.begin / c.step(), to = u.end / c.step();
          // The plain scale always ends up above zero, so a weigh_burst that left its scale unset
          // would show as a mismatch.
          double scale = 0.0, plain_scale = 0.0;
          const channel_weights w = weigh_burst(readers[0], *k, from, to, noise, scale);
          const channel_weights expected = plain_burst(a, c, static_cast<size_t>(from),
                                                       static_cast<size_t>(to), noise, plain_scale);
          EXPECT_EQ(expected.v, w.v) << how << ", burst at " << u.begin;
          EXPECT_EQ(plain_scale, scale) << how << ", burst at " << u.begin;
        }
      }
    }
  }
}

}  // namespace
