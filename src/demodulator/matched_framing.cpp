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
  const double scale = 2.0 * m / (static_cast<double>(s) * s);
  // The log-likelihoods of bit k as a 0 and as a 1: log(1 / (1 + e^-l)) and log(1 / (1 + e^l)),
  // which share the one term log(1 + e^-|l|).
  auto logp = [&](size_t k, double& zero, double& one) {
    // No bit is surer than about 1 in 20000: a dropout or a crease turns bits over however
    // clean the rest of the tape is, and an unbounded certainty would rather misframe the
    // bytes after such a bit than doubt it.
    const double l = std::clamp(scale * bits[k], -10.0, 10.0);
    if (l > 0) {
      const double t = std::log1p(std::exp(-l));
      one = -t;
      zero = -l - t;
    } else {
      const double t = std::log1p(std::exp(l));
      one = l - t;
      zero = -t;
    }
  };
  // The envelope: Gaussian about the burst's loud level, or about the silence level.
  const double tone_mean = median_of(loud_env);
  for (float& v : loud_env) v = static_cast<float>(std::fabs(v - tone_mean));
  const double tone_spread = std::max(1.4826 * median_of(loud_env), 0.05 * tone_mean) + 1e-12;
  const double quiet_mean = found.quiet;
  // Noise alone spreads its envelope by about 0.4 of its mean; on a clean tape the high-pass's
  // answer to the step into the tone still leaks a little into the bit before it.
  const double quiet_spread = std::max(0.4 * found.quiet, 0.1 * tone_mean) + 1e-12;
  const bool has_quiet = found.quiet > 0.0;
  const double log_tone_spread = std::log(tone_spread), log_quiet_spread = std::log(quiet_spread);
  auto gauss_log = [](double x, double mean, double spread, double log_spread) {
    const double z = (x - mean) / spread;
    return -0.5 * z * z - log_spread;
  };

  // States 0..10: bit k of a frame (0 start, 1-8 data, 9-10 stop); then idle, and the silence
  // before and after the tone.
  constexpr int idle = 11, before = 12, after = 13, states = 14;
  constexpr double never = -1e300;
  std::array<std::array<double, states>, states> move;  // [from][to]
  for (auto& row : move) row.fill(never);
  for (int j = 0; j < 10; ++j) move[static_cast<size_t>(j)][static_cast<size_t>(j + 1)] = 0.0;
  move[10][0] = 0.0;
  move[10][idle] = std::log(1e-6);  // costs more than any one bit turned over
  move[idle][idle] = std::log(0.9);
  move[idle][0] = std::log(0.1);
  if (has_quiet) {
    move[before][before] = 0.0;
    move[before][0] = 0.0;
    move[before][idle] = std::log(0.5);
    move[after][after] = 0.0;
    move[10][after] = 0.0;
    move[idle][after] = 0.0;
    for (int j = 8; j < 10; ++j) move[static_cast<size_t>(j)][after] = std::log(1e-3);
  }
  // Per bit, its log-likelihoods as a 0, as a 1, as tone and as silence.
  struct bit_logs {
    double zero, one, tone, quiet;
  };
  auto logs_of = [&](size_t k) {
    bit_logs l;
    logp(k, l.zero, l.one);
    l.tone = has_quiet ? gauss_log(envelope[k], tone_mean, tone_spread, log_tone_spread) : 0.0;
    l.quiet = has_quiet ? gauss_log(envelope[k], quiet_mean, quiet_spread, log_quiet_spread) : never;
    return l;
  };
  auto emit = [&](const bit_logs& l, int state) {
    if (state == before || state == after) return l.quiet;
    if (state == 0) return l.tone + l.zero;
    if (state <= 8) return l.tone + std::max(l.zero, l.one);
    return l.tone + l.one;  // stop bits and idle
  };
  // The scores after the last bit and after this one, swapped per bit: a copy of the one into
  // the other read the freshly stored values back in wider loads, which stalled every bit.
  std::array<double, states> score_now, score_next;
  double* score = score_now.data();
  double* next = score_next.data();
  std::fill(score, score + states, never);
  const bit_logs first = logs_of(0);
  score[0] = emit(first, 0);
  score[idle] = emit(first, idle);
  if (has_quiet) score[before] = emit(first, before);
  // The predecessors of each state; only the states with a choice keep back pointers.
  std::array<std::array<int, states>, states> pred{};
  std::array<int, states> preds{}, slot{};
  int choosers = 0;
  for (int to = 0; to < states; ++to) {
    for (int f = 0; f < states; ++f)
      if (move[static_cast<size_t>(f)][static_cast<size_t>(to)] > never)
        pred[static_cast<size_t>(to)][static_cast<size_t>(preds[static_cast<size_t>(to)]++)] = f;
    slot[static_cast<size_t>(to)] = preds[static_cast<size_t>(to)] > 1 ? choosers++ : -1;
  }
  std::vector<uint8_t> from(count * static_cast<size_t>(choosers));
  // The search runs once per bit of the recording, so it is written out per state: the same
  // predecessors in the same order (the first of equal scores wins), the same sums.
  auto edge = [&](int f, int to) { return move[static_cast<size_t>(f)][static_cast<size_t>(to)]; };
  const double to_start[3] = {edge(10, 0), edge(idle, 0), edge(before, 0)};
  const double to_idle[3] = {edge(10, idle), edge(idle, idle), edge(before, idle)};
  const double to_after[5] = {edge(8, after), edge(9, after), edge(10, after), edge(idle, after), edge(after, after)};
  const double stay_before = edge(before, before);
  std::array<double, 10> to_next;
  for (int j = 0; j < 10; ++j) to_next[static_cast<size_t>(j)] = edge(j, j + 1);
  const size_t slot_start = static_cast<size_t>(slot[0]), slot_idle = static_cast<size_t>(slot[idle]);
  const int slot_after = slot[after];
  for (size_t k = 1; k < count; ++k) {
    const bit_logs here = logs_of(k);
    const double e_zero = here.tone + here.zero, e_data = here.tone + std::max(here.zero, here.one),
                 e_one = here.tone + here.one, e_quiet = here.quiet;
    uint8_t* choice = &from[k * static_cast<size_t>(choosers)];
    auto take = [&](double v, int f, double& best, int& arg) {
      if (v > best) {
        best = v;
        arg = f;
      }
    };
    {
      double best = never;
      int arg = 0;
      take(score[10] + to_start[0], 10, best, arg);
      take(score[idle] + to_start[1], idle, best, arg);
      if (has_quiet) take(score[before] + to_start[2], before, best, arg);
      choice[slot_start] = static_cast<uint8_t>(arg);
      next[0] = best > never ? best + e_zero : never;
    }
    for (size_t j = 1; j <= 10; ++j) {
      const double v = score[j - 1] + to_next[j - 1];
      next[j] = v > never ? v + (j <= 8 ? e_data : e_one) : never;
    }
    {
      double best = never;
      int arg = 0;
      take(score[10] + to_idle[0], 10, best, arg);
      take(score[idle] + to_idle[1], idle, best, arg);
      if (has_quiet) take(score[before] + to_idle[2], before, best, arg);
      choice[slot_idle] = static_cast<uint8_t>(arg);
      next[idle] = best > never ? best + e_one : never;
    }
    if (has_quiet) {
      const double v = score[before] + stay_before;
      next[before] = v > never ? v + e_quiet : never;
      double best = never;
      int arg = 0;
      take(score[8] + to_after[0], 8, best, arg);
      take(score[9] + to_after[1], 9, best, arg);
      take(score[10] + to_after[2], 10, best, arg);
      take(score[idle] + to_after[3], idle, best, arg);
      take(score[after] + to_after[4], after, best, arg);
      choice[static_cast<size_t>(slot_after)] = static_cast<uint8_t>(arg);
      next[after] = best > never ? best + e_quiet : never;
    } else {
      next[before] = never;
      next[after] = never;
    }
    std::swap(score, next);
  }
  int state = 0;
  for (int j = 1; j < states; ++j)
    if (score[static_cast<size_t>(j)] > score[static_cast<size_t>(state)]) state = j;
  std::vector<uint8_t> path(count);
  for (size_t k = count; k-- > 0;) {
    path[k] = static_cast<uint8_t>(state);
    if (k == 0) break;
    const size_t t = static_cast<size_t>(state);
    state = slot[t] >= 0 ? from[k * static_cast<size_t>(choosers) + static_cast<size_t>(slot[t])]
                         : pred[t][0];
  }
  for (size_t k = 0; k + 8 < count; ++k) {
    if (path[k] != 0 || path[k + 8] != 8) continue;
    int value = 0;
    for (int j = 0; j < 8; ++j)
      if (bits[k + 1 + static_cast<size_t>(j)] > 0.0f) value |= 1 << j;
    // How sure the byte is: the weakest of its bits, its start and stop bits counted the way the
    // frame reads them (so a turned one gives less than 0).
    double margin = -std::clamp(scale * bits[k], -10.0, 10.0);
    for (size_t j = k + 1; j <= k + 10 && j < count; ++j) {
      const double l = std::clamp(scale * bits[j], -10.0, 10.0);
      margin = std::min(margin, j <= k + 8 ? std::fabs(l) : l);
    }
    out.push_back({k, static_cast<uint8_t>(value), static_cast<float>(margin)});
  }
  return out;
}

}  // namespace matched
