// Framing: bytes from the soft bits of one burst. It decides which bits are start bits, and so
// which bytes the burst holds; it promises that a turned start or stop bit costs the byte
// concerned, not the bytes after it, and that bits outside the tone give no byte.
#include <algorithm>
#include <array>
#include <cmath>

#include "demodulator/matched_stages.hpp"

namespace matched {

// Bytes from the soft bits of one burst: the most likely division of the bits into frames
// (a start bit 0, eight data bits, two stop bits 1), idle 1 bits between them, and silence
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

// States 0..10: bit k of a frame (0 start, 1-8 data, 9-10 stop); then idle, and the silence
// before and after the tone.
constexpr int idle = 11, before = 12, after = 13, states = 14;

// Per bit, its log-likelihoods as a 0, as a 1, as tone and as silence.
struct bit_logs {
  double zero, one, tone, quiet;
};

// Where the bit logs come from: each bit's log-likelihood ratio and envelope, with the levels of
// tone and silence. Worked out as they are needed, so that a long burst keeps no table of them.
struct bit_model {
  const std::vector<float>& llr;
  const std::vector<float>& envelope;
  bool has_quiet;
  double tone_mean, tone_spread, log_tone_spread;
  double quiet_mean, quiet_spread, log_quiet_spread;

  static double gauss_log(double x, double mean, double spread, double log_spread) {
    const double z = (x - mean) / spread;
    return -0.5 * z * z - log_spread;
  }
  // The log-likelihoods of a bit as a 0 and as a 1: log(1 / (1 + e^l)) and log(1 / (1 + e^-l)),
  // which share the one term log(1 + e^-|l|).
  bit_logs at(size_t k) const {
    bit_logs b;
    const double l = llr[k];
    const double t = std::log1p(std::exp(-std::fabs(l)));
    b.one = l > 0 ? -t : l - t;
    b.zero = l > 0 ? -l - t : -t;
    b.tone = has_quiet ? gauss_log(envelope[k], tone_mean, tone_spread, log_tone_spread) : 0.0;
    b.quiet = has_quiet ? gauss_log(envelope[k], quiet_mean, quiet_spread, log_quiet_spread) : never;
    return b;
  }
};

// The best division of the first count bits into frames of 1 start bit, 8 data bits and
// stop_bits stop bits (1 or 2): the state of every bit along it, and its score.
double best_path(const bit_model& logs, size_t count, int stop_bits, std::vector<uint8_t>& path) {
  const bool has_quiet = logs.has_quiet;
  const int last = 8 + stop_bits;  // the last stop bit's state
  // Frames follow each other directly on tape; leaving that rhythm for idle bits, or cutting a
  // frame's last stop bit short (a tape stretch, a dropout, a byte that starts a little early),
  // costs more than any one bit turned over.
  const double rhythm = std::log(1e-6);
  const double idle_stays = std::log(0.9), idle_ends = std::log(0.1), wakes_idle = std::log(0.5);
  const double cut_short = std::log(1e-3);  // a frame cut off by the end after its data bits
  std::array<double, states> score, next;
  score.fill(never);
  const bit_logs first = logs.at(0);
  score[0] = first.tone + first.zero;
  score[idle] = first.tone + first.one;
  if (has_quiet) score[before] = first.quiet;
  // Back pointers of the states with a choice: the start bit, idle and the silence after.
  std::vector<std::array<uint8_t, 3>> from(count);
  auto take = [](double v, int f, double& best, int& arg) {
    if (v > best) {
      best = v;
      arg = f;
    }
  };
  const size_t s_last = static_cast<size_t>(last);
  for (size_t k = 1; k < count; ++k) {
    const bit_logs l = logs.at(k);
    const double e_zero = l.tone + l.zero, e_data = l.tone + std::max(l.zero, l.one),
                 e_one = l.tone + l.one;
    std::array<uint8_t, 3>& choice = from[k];
    {
      double best = never;
      int arg = last;
      take(score[s_last], last, best, arg);
      take(score[s_last - 1] + rhythm, last - 1, best, arg);
      take(score[idle] + idle_ends, idle, best, arg);
      if (has_quiet) take(score[before], before, best, arg);
      choice[0] = static_cast<uint8_t>(arg);
      next[0] = best > never ? best + e_zero : never;
    }
    for (size_t j = 1; j <= 8; ++j) next[j] = score[j - 1] > never ? score[j - 1] + e_data : never;
    for (size_t j = 9; j <= 10; ++j)
      next[j] = j <= s_last && score[j - 1] > never ? score[j - 1] + e_one : never;
    {
      double best = never;
      int arg = last;
      take(score[s_last] + rhythm, last, best, arg);
      take(score[idle] + idle_stays, idle, best, arg);
      if (has_quiet) take(score[before] + wakes_idle, before, best, arg);
      choice[1] = static_cast<uint8_t>(arg);
      next[idle] = best > never ? best + e_one : never;
    }
    if (has_quiet) {
      next[before] = score[before] > never ? score[before] + l.quiet : never;
      double best = never;
      int arg = after;
      for (int j = 8; j < last; ++j) take(score[static_cast<size_t>(j)] + cut_short, j, best, arg);
      take(score[s_last], last, best, arg);
      take(score[idle], idle, best, arg);
      take(score[after], after, best, arg);
      choice[2] = static_cast<uint8_t>(arg);
      next[after] = best > never ? best + l.quiet : never;
    } else {
      next[before] = never;
      next[after] = never;
    }
    score = next;
  }
  int state = 0;
  for (int j = 1; j < states; ++j)
    if (score[static_cast<size_t>(j)] > score[static_cast<size_t>(state)]) state = j;
  const double total = score[static_cast<size_t>(state)];
  path.assign(count, 0);
  for (size_t k = count; k-- > 0;) {
    path[k] = static_cast<uint8_t>(state);
    if (k == 0) break;
    if (state == 0) state = from[k][0];
    else if (state == idle) state = from[k][1];
    else if (state == after) state = from[k][2];
    else if (state != before) state -= 1;
  }
  return total;
}

}  // namespace

std::vector<framed_byte> frame_bytes(const std::vector<float>& bits,
                                     const std::vector<float>& envelope, const levels& found) {
  std::vector<framed_byte> out;
  const size_t count = bits.size();
  if (count < 9) return out;
  // Log-likelihood ratio of a 1 bit: y = +/-m + Gaussian noise of spread s gives 2 m y / s^2,
  // from the bits of the tone only.
  const double cut = std::sqrt(found.quiet * found.loud);
  std::vector<float> mags, loud_env;
  mags.reserve(count);
  loud_env.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    if (envelope[k] < cut) continue;
    mags.push_back(std::fabs(bits[k]));
    loud_env.push_back(envelope[k]);
  }
  if (mags.empty()) return out;
  const float m = median_of(mags);
  for (float& v : mags) v = std::fabs(v - m);
  const float s = std::max(1.4826f * median_of(mags), 1e-3f * m + 1e-12f);
  mags.clear();
  mags.shrink_to_fit();
  const double scale = 2.0 * m / (static_cast<double>(s) * s);
  // No bit is surer than about 1 in 20000: a dropout or a crease turns bits over however clean
  // the rest of the tape is, and an unbounded certainty would rather misframe the bytes after
  // such a bit than doubt it.
  std::vector<float> llr(count);
  for (size_t k = 0; k < count; ++k)
    llr[k] = static_cast<float>(std::clamp(scale * bits[k], -10.0, 10.0));
  // The envelope: Gaussian about the burst's loud level, or about the silence level.
  const double tone_mean = median_of(loud_env);
  for (float& v : loud_env) v = static_cast<float>(std::fabs(v - tone_mean));
  const double tone_spread = std::max(1.4826 * median_of(loud_env), 0.05 * tone_mean) + 1e-12;
  const double quiet_mean = found.quiet;
  // Noise alone spreads its envelope by about 0.4 of its mean; on a clean tape the high-pass's
  // answer to the step into the tone still leaks a little into the bit before it.
  const double quiet_spread = std::max(0.4 * found.quiet, 0.1 * tone_mean) + 1e-12;
  const bool has_quiet = found.quiet > 0.0;
  const bit_model logs{llr,        envelope,           has_quiet,    tone_mean,
                       tone_spread, std::log(tone_spread), quiet_mean, quiet_spread,
                       std::log(quiet_spread)};
  // Our tapes have two stop bits, a neighbouring format one: the burst's first bits are read
  // both ways, and the whole burst the likelier way.
  std::vector<uint8_t> path, other;
  const size_t prefix = std::min<size_t>(count, 600);
  const double two = best_path(logs, prefix, 2, path);
  const double single = best_path(logs, prefix, 1, other);
  const int stop_bits = single > two ? 1 : 2;
  if (stop_bits == 1) path.swap(other);
  if (prefix < count) best_path(logs, count, stop_bits, path);
  for (size_t k = 0; k + 8 < count; ++k) {
    if (path[k] != 0 || path[k + 8] != 8) continue;
    int value = 0;
    for (int j = 0; j < 8; ++j)
      if (llr[k + 1 + static_cast<size_t>(j)] > 0.0f) value |= 1 << j;
    // How sure the byte is: the weakest of its bits, its start and stop bits counted the way the
    // frame reads them (so a turned one gives less than 0).
    double margin = -llr[k];
    for (size_t j = k + 1; j <= k + 8 + static_cast<size_t>(stop_bits) && j < count; ++j)
      margin = std::min(margin, j <= k + 8 ? std::fabs(static_cast<double>(llr[j])) : llr[j]);
    out.push_back({k, static_cast<uint8_t>(value), static_cast<float>(margin)});
  }
  return out;
}

}  // namespace matched
