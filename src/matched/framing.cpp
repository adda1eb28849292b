// Framing: bytes from the soft bits of one burst. It decides which bits are start bits, and so
// which bytes the burst holds; it promises that a turned start or stop bit costs the byte
// concerned, not the bytes after it, and that bits outside the tone give no byte.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "matched/stages.hpp"

namespace matched {

// Bytes from the soft bits of one burst: the most likely division of the bits into frames
// (a start bit 0, eight data bits, one or two stop bits 1), idle 1 bits between them, and silence
// before and after the tone, found by a Viterbi search. Frames follow each other directly on
// tape, so leaving that rhythm for idle bits costs a prior: a start or stop bit that noise has
// turned over then costs less than a frame misaligned for the next bytes, and a frame that
// really is misaligned (after a dropout) loses to the right one within a byte or two. The
// silence states read the bit's envelope instead of its value, which places the first and last
// frame of the burst to the bit. A frame cut off by the end after its data bits still gives its
// byte; one cut off earlier gives none.
//
// bits: the soft values (> 0 for a 1); envelope: the tone amplitudes per bit, on the scale of
// found.quiet (silence) and of the burst's own loud bits.
namespace {

constexpr double never = -1e300;

// The states of a frame of two stop bits: 0 its start bit, 1-8 its data bits, 9-10 its stop
// bits, then idle between such frames; the same for frames of one stop bit, 12 on; and the
// silence before and after the tone.
constexpr int two_first = 0, two_idle = 11, one_first = 12, one_idle = 22;
constexpr int before = 23, after = 24, states = 25;

// Per bit, its log-likelihoods as a 0, as a 1, as tone and as silence.
struct bit_logs {
  double zero, one, tone, quiet;
};

// Where the bit logs come from: each bit's log-likelihood ratio and envelope, with the levels of
// tone and silence. Worked out as they are needed, so that a long burst keeps no table of them.
struct bit_model {
  const std::vector<float>& bits;
  double scale;  // of a bit's value to its log-likelihood ratio
  const std::vector<float>& envelope;
  bool has_quiet;
  double tone_mean, tone_spread, log_tone_spread;
  double quiet_mean, quiet_spread, log_quiet_spread;
  // Where the burst's 0 bits come out much weaker than its 1 bits or the other way round (a
  // mono mix of a head out of true cancels much of one tone), the envelope of a bit read as a
  // 0 is Gaussian about the level of the 0 bits instead: else the weak tone's bits would look
  // like silence.
  bool split = false;
  double zero_mean = 0.0, zero_spread = 1.0, log_zero_spread = 0.0;

  static double gauss_log(double x, double mean, double spread, double log_spread) {
    const double z = (x - mean) / spread;
    return -0.5 * z * z - log_spread;
  }
  // The log-likelihoods of a bit as a 0 and as a 1: log(1 / (1 + e^l)) and log(1 / (1 + e^-l)),
  // which share the one term log(1 + e^-|l|).
  // No bit is surer than about 1 in 20000: a dropout or a crease turns bits over however clean
  // the rest of the tape is, and an unbounded certainty would rather misframe the bytes after
  // such a bit than doubt it.
  float llr(size_t k) const { return static_cast<float>(std::clamp(scale * bits[k], -10.0, 10.0)); }
  bit_logs at(size_t k) const {
    bit_logs b;
    const double l = llr(k);
    const double t = std::log1p(std::exp(-std::fabs(l)));
    b.one = l > 0 ? -t : l - t;
    b.zero = l > 0 ? -l - t : -t;
    b.tone = !has_quiet ? 0.0
             : split && bits[k] < 0.0f
                 ? gauss_log(envelope[k], zero_mean, zero_spread, log_zero_spread)
                 : gauss_log(envelope[k], tone_mean, tone_spread, log_tone_spread);
    b.quiet = has_quiet ? gauss_log(envelope[k], quiet_mean, quiet_spread, log_quiet_spread) : never;
    return b;
  }
};

// Back pointers, packed in 16 bits per bit: the choice of each state that has one. A start bit
// follows its own kind's last stop bit, the stop bit before it (cut short), its kind's idle,
// the silence, or the other kind's last stop bit or idle (3 bits each kind); an idle bit its
// kind's last stop bit, its own kind's idle or the silence (2 bits each); the silence after the
// tone data bit 8 or a stop bit of either kind, either idle, or itself (3 bits).
constexpr int two_start_shift = 0, one_start_shift = 3, two_idle_shift = 6, one_idle_shift = 8,
              after_shift = 10;

// The best division of the first count bits into frames of 1 start bit, 8 data bits and one or
// two stop bits: the bits where its frames start (each holds its eight data bits), in order,
// with each frame's stop bits, and its score.
//
// Which framing a tape uses shows only where bytes are: a leader or a gap of idle 1 bits fits
// both alike. So each frame is of one kind or the other, and the kind is kept from frame to
// frame: changing it costs more than a frame cut short, so that noise on a few bits does not
// change it, but less than a few bytes misframed, so that the bytes decide it where they are
// and change it where they change (a tape can hold records of both kinds). Two stop bits, the
// framing of our own tapes, are what a burst starts with when its bits do not say otherwise.
double best_path(const bit_model& logs, size_t count, std::vector<size_t>& starts,
                 std::vector<uint8_t>& stops) {
  const bool has_quiet = logs.has_quiet;
  // Frames follow each other directly on tape; leaving that rhythm for idle bits, or cutting a
  // frame's last stop bit short (a tape stretch, a dropout, a byte that starts a little early),
  // costs more than any one bit turned over.
  const double rhythm = std::log(1e-6);
  const double idle_stays = std::log(0.9), idle_ends = std::log(0.1), wakes_idle = std::log(0.5);
  const double cut_short = std::log(1e-3);  // a frame cut off by the end after its data bits
  const double one_stop = std::log(1e-4);   // a burst that starts with frames of one stop bit
  const double change = std::log(1e-12);    // from frames of one kind to the other
  constexpr size_t t0 = two_first, t_last = two_first + 10, ti = two_idle;
  constexpr size_t o0 = one_first, o_last = one_first + 9, oi = one_idle;
  std::array<double, states> score, next;
  score.fill(never);
  const bit_logs first = logs.at(0);
  score[t0] = first.tone + first.zero;
  score[ti] = first.tone + first.one;
  score[o0] = score[t0] + one_stop;
  score[oi] = score[ti] + one_stop;
  if (has_quiet) score[before] = first.quiet;
  std::vector<uint16_t> from(count);
  auto take = [](double v, int f, double& best, int& arg) {
    if (v > best) {
      best = v;
      arg = f;
    }
  };
  for (size_t k = 1; k < count; ++k) {
    const bit_logs l = logs.at(k);
    const double e_zero = l.tone + l.zero, e_data = l.tone + std::max(l.zero, l.one),
                 e_one = l.tone + l.one;
    uint16_t choice = 0;
    // The start bit of each kind.
    {
      double best = never;
      int arg = 0;
      take(score[t_last], 0, best, arg);
      take(score[t_last - 1] + rhythm, 1, best, arg);
      take(score[ti] + idle_ends, 2, best, arg);
      if (has_quiet) take(score[before], 3, best, arg);
      take(score[o_last] + change, 4, best, arg);
      take(score[oi] + idle_ends + change, 5, best, arg);
      choice |= static_cast<uint16_t>(arg << two_start_shift);
      next[t0] = best > never ? best + e_zero : never;
    }
    {
      double best = never;
      int arg = 0;
      take(score[o_last], 0, best, arg);
      take(score[o_last - 1] + rhythm, 1, best, arg);
      take(score[oi] + idle_ends, 2, best, arg);
      if (has_quiet) take(score[before] + one_stop, 3, best, arg);
      take(score[t_last] + change, 4, best, arg);
      take(score[ti] + idle_ends + change, 5, best, arg);
      choice |= static_cast<uint16_t>(arg << one_start_shift);
      next[o0] = best > never ? best + e_zero : never;
    }
    for (size_t j = 1; j <= 8; ++j) {
      next[t0 + j] = score[t0 + j - 1] > never ? score[t0 + j - 1] + e_data : never;
      next[o0 + j] = score[o0 + j - 1] > never ? score[o0 + j - 1] + e_data : never;
    }
    for (size_t j = 9; j <= 10; ++j)
      next[t0 + j] = score[t0 + j - 1] > never ? score[t0 + j - 1] + e_one : never;
    next[o0 + 9] = score[o0 + 8] > never ? score[o0 + 8] + e_one : never;
    // Idle of each kind.
    {
      double best = never;
      int arg = 0;
      take(score[t_last] + rhythm, 0, best, arg);
      take(score[ti] + idle_stays, 1, best, arg);
      if (has_quiet) take(score[before] + wakes_idle, 2, best, arg);
      choice |= static_cast<uint16_t>(arg << two_idle_shift);
      next[ti] = best > never ? best + e_one : never;
    }
    {
      double best = never;
      int arg = 0;
      take(score[o_last] + rhythm, 0, best, arg);
      take(score[oi] + idle_stays, 1, best, arg);
      if (has_quiet) take(score[before] + wakes_idle + one_stop, 2, best, arg);
      choice |= static_cast<uint16_t>(arg << one_idle_shift);
      next[oi] = best > never ? best + e_one : never;
    }
    if (has_quiet) {
      next[before] = score[before] > never ? score[before] + l.quiet : never;
      double best = never;
      int arg = 7;
      take(score[t0 + 8] + cut_short, 0, best, arg);
      take(score[t0 + 9] + cut_short, 1, best, arg);
      take(score[t_last], 2, best, arg);
      take(score[ti], 3, best, arg);
      take(score[o0 + 8] + cut_short, 4, best, arg);
      take(score[o_last], 5, best, arg);
      take(score[oi], 6, best, arg);
      take(score[after], 7, best, arg);
      choice |= static_cast<uint16_t>(arg << after_shift);
      next[after] = best > never ? best + l.quiet : never;
    } else {
      choice |= static_cast<uint16_t>(7 << after_shift);
      next[before] = never;
      next[after] = never;
    }
    from[k] = choice;
    score = next;
  }
  int state = 0;
  for (int j = 1; j < states; ++j)
    if (score[static_cast<size_t>(j)] > score[static_cast<size_t>(state)]) state = j;
  const double total = score[static_cast<size_t>(state)];
  // Back along the path: data bit 8 of a frame comes from its start bit by the data bits alone,
  // so each bit in state 8 closes the frame that starts eight bits before it.
  static constexpr std::array<int, 6> two_start_from{t_last, t_last - 1, ti, before, o_last, oi};
  static constexpr std::array<int, 6> one_start_from{o_last, o_last - 1, oi, before, t_last, ti};
  static constexpr std::array<int, 3> two_idle_from{t_last, ti, before};
  static constexpr std::array<int, 3> one_idle_from{o_last, oi, before};
  static constexpr std::array<int, 8> after_from{t0 + 8, t0 + 9, t_last, ti,
                                                 o0 + 8, o_last, oi, after};
  starts.clear();
  stops.clear();
  for (size_t k = count; k-- > 0;) {
    if (state == static_cast<int>(t0 + 8) || state == static_cast<int>(o0 + 8)) {
      starts.push_back(k - 8);
      stops.push_back(state == static_cast<int>(t0 + 8) ? 2 : 1);
    }
    if (k == 0) break;
    const int c = from[k];
    if (state == static_cast<int>(t0)) state = two_start_from[static_cast<size_t>((c >> two_start_shift) & 7)];
    else if (state == static_cast<int>(o0)) state = one_start_from[static_cast<size_t>((c >> one_start_shift) & 7)];
    else if (state == static_cast<int>(ti)) state = two_idle_from[static_cast<size_t>((c >> two_idle_shift) & 3)];
    else if (state == static_cast<int>(oi)) state = one_idle_from[static_cast<size_t>((c >> one_idle_shift) & 3)];
    else if (state == after) state = after_from[static_cast<size_t>((c >> after_shift) & 7)];
    else if (state != before) state -= 1;
  }
  std::reverse(starts.begin(), starts.end());
  std::reverse(stops.begin(), stops.end());
  return total;
}

// The bits of a burst whose tone reaches into the next bit (a mono mix of two channels of a
// head out of true), made as if it did not: each value read as v = level + a b + c b' (b the
// bit, b' the bit before it, both +/-1), the three found by least squares on the bits as they
// are decided, and each bit decided on v less level and less c b' of the bit decided before it.
// The first decisions split the values half way between their two clusters; four rounds follow.
// Bits outside the tone (envelope below cut) neither teach nor are moved.
std::vector<float> cancel_reach(const std::vector<float>& bits, const std::vector<float>& envelope,
                                double cut) {
  const size_t n = bits.size();
  std::vector<float> out(bits);
  // The first decisions: two clusters of the loud values, split half way.
  double low = 0.0, high = 0.0;
  {
    std::vector<float> v;
    for (size_t k = 0; k < n; k += std::max<size_t>(1, n / 32768))
      if (envelope[k] >= cut) v.push_back(bits[k]);
    if (v.size() < 64) return out;
    auto at = [&v](size_t part) {
      auto p = v.begin() + static_cast<std::ptrdiff_t>(v.size() * part / 10);
      std::nth_element(v.begin(), p, v.end());
      return static_cast<double>(*p);
    };
    low = at(1);
    high = at(9);
    for (int round = 0; round < 8 && high > low; ++round) {
      const double split = 0.5 * (low + high);
      std::array<double, 2> sum{}, count{};
      for (float x : v) {
        const size_t kind = x >= split ? 1 : 0;
        sum[kind] += x;
        ++count[kind];
      }
      if (count[0] == 0 || count[1] == 0) return out;
      low = sum[0] / count[0];
      high = sum[1] / count[1];
    }
  }
  std::vector<int8_t> b(n);
  for (size_t k = 0; k < n; ++k) b[k] = bits[k] >= 0.5 * (low + high) ? 1 : -1;
  for (int round = 0; round < 4; ++round) {
    // Least squares of v on (1, b, b'): the normal equations, 3 by 3.
    std::array<std::array<double, 4>, 3> m{};
    for (size_t k = 1; k < n; ++k) {
      if (envelope[k] < cut || envelope[k - 1] < cut) continue;
      const double x[3] = {1.0, static_cast<double>(b[k]), static_cast<double>(b[k - 1])};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[i][j] += x[i] * x[j];
        m[i][3] += x[i] * bits[k];
      }
    }
    // Gaussian elimination; a system without a clear answer leaves the bits as they are.
    for (int i = 0; i < 3; ++i) {
      if (!(std::fabs(m[i][i]) > 1e-9)) return out;
      for (int r = 0; r < 3; ++r) {
        if (r == i) continue;
        const double f = m[r][i] / m[i][i];
        for (int j = 0; j < 4; ++j) m[r][j] -= f * m[i][j];
      }
    }
    const double level = m[0][3] / m[0][0], a = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
    if (!(a > 0.0)) return out;
    int8_t before = 1;
    for (size_t k = 0; k < n; ++k) {
      const double v = bits[k] - level - c * before;
      b[k] = v >= 0.0 ? 1 : -1;
      if (envelope[k] >= cut) out[k] = static_cast<float>(v);
      before = envelope[k] >= cut ? b[k] : 1;
    }
  }
  return out;
}

// The two data bits of the byte whose start bit is bit k that the reading is least sure of.
byte_doubt weakest_bits(const bit_model& logs, size_t k) {
  std::array<float, 8> margins;
  for (uint8_t j = 0; j < 8; ++j) margins[j] = std::fabs(logs.llr(k + 1 + j));
  return least_sure_bits(margins);
}

}  // namespace

std::vector<framed_byte> frame_bytes(const std::vector<float>& read,
                                     const std::vector<float>& envelope, const levels& found,
                                     bool reach) {
  std::vector<framed_byte> out;
  const size_t count = read.size();
  if (count < 9) return out;
  // Log-likelihood ratio of a 1 bit: y = +/-m + Gaussian noise of spread s gives 2 m y / s^2,
  // from the bits of the tone only.
  const double cut = std::sqrt(found.quiet * found.loud);
  size_t loud = 0;
  for (size_t k = 0; k < count; ++k) loud += envelope[k] < cut ? 0 : 1;
  if (loud == 0) return out;
  const std::vector<float> cancelled =
      reach ? cancel_reach(read, envelope, cut) : std::vector<float>();
  const std::vector<float>& bits = reach ? cancelled : read;
  median_sample mags(loud), loud_env(loud);
  std::array<size_t, 2> kinds{};  // loud bits read as 0 and as 1, and their envelopes' sums
  std::array<double, 2> kind_sum{};
  for (size_t k = 0; k < count; ++k) {
    if (envelope[k] < cut) continue;
    mags.add(std::fabs(bits[k]));
    loud_env.add(envelope[k]);
    const size_t kind = bits[k] > 0.0f ? 1 : 0;
    ++kinds[kind];
    kind_sum[kind] += envelope[k];
  }
  const float m = mags.median();
  for (float& v : mags.kept) v = std::fabs(v - m);
  const float s = std::max(1.4826f * mags.median(), 1e-3f * m + 1e-12f);
  const double scale = 2.0 * m / (static_cast<double>(s) * s);
  // The envelope: Gaussian about the burst's loud level, or about the silence level.
  const double tone_mean = loud_env.median();
  for (float& v : loud_env.kept) v = static_cast<float>(std::fabs(v - tone_mean));
  const double tone_spread = std::max(1.4826 * loud_env.median(), 0.05 * tone_mean) + 1e-12;
  const double quiet_mean = found.quiet;
  // Noise alone spreads its envelope by about 0.4 of its mean; on a clean tape the high-pass's
  // answer to the step into the tone still leaks a little into the bit before it.
  const double quiet_spread = std::max(0.4 * found.quiet, 0.1 * tone_mean) + 1e-12;
  const bool has_quiet = found.quiet > 0.0;
  bit_model logs{bits,        scale,       envelope,        has_quiet,
                       tone_mean,   tone_spread, std::log(tone_spread), quiet_mean,
                       quiet_spread, std::log(quiet_spread)};
  std::vector<size_t> starts;
  std::vector<uint8_t> stops;
  {
    // The loud bits of each kind apart, and their levels; split where they lie more than 6 dB
    // apart, by their means and then by their medians (on a tape whose tones come out alike
    // the two are the same, and the means cost nothing more).
    const bool apart = kinds[0] >= 16 && kinds[1] >= 16 &&
                       (kind_sum[0] * kinds[1] > 2.0 * kind_sum[1] * kinds[0] ||
                        kind_sum[1] * kinds[0] > 2.0 * kind_sum[0] * kinds[1]);
    if (apart) {
      std::array<median_sample, 2> levels{median_sample(kinds[0]), median_sample(kinds[1])};
      for (size_t k = 0; k < count; ++k)
        if (envelope[k] >= cut) levels[bits[k] > 0.0f ? 1 : 0].add(envelope[k]);
      const double zero_level = levels[0].median(), one_level = levels[1].median();
      if (zero_level > 2.0 * one_level || one_level > 2.0 * zero_level) {
        std::array<double, 2> mean{zero_level, one_level}, spread{};
        for (size_t t = 0; t < 2; ++t) {
          for (float& v : levels[t].kept) v = static_cast<float>(std::fabs(v - mean[t]));
          spread[t] = std::max(1.4826 * levels[t].median(), 0.05 * mean[t]) + 1e-12;
        }
        logs.split = true;
        logs.zero_mean = mean[0];
        logs.zero_spread = spread[0];
        logs.log_zero_spread = std::log(spread[0]);
        logs.tone_mean = mean[1];
        logs.tone_spread = spread[1];
        logs.log_tone_spread = std::log(spread[1]);
      }
    }
  }
  best_path(logs, count, starts, stops);
  out.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t k = starts[i];
    int value = 0;
    for (int j = 0; j < 8; ++j)
      if (logs.llr(k + 1 + static_cast<size_t>(j)) > 0.0f) value |= 1 << j;
    // How sure the byte is: the weakest of its bits, its start and stop bits counted the way the
    // frame reads them (so a turned one gives less than 0).
    double margin = -logs.llr(k);
    for (size_t j = k + 1; j <= k + 8 + stops[i] && j < count; ++j)
      margin = std::min(margin, j <= k + 8 ? std::fabs(static_cast<double>(logs.llr(j))) : logs.llr(j));
    out.push_back({k, static_cast<uint8_t>(value), static_cast<float>(margin), weakest_bits(logs, k)});
  }
  return out;
}

}  // namespace matched
