// Timing at the start of a burst: where the tone begins and ends, to a fraction of a bit, the
// tape's speed from the pitch of its tones, and the bit period and phase from the transitions of
// its first bits. It promises a period within 8% of the nominal one (or no answer), and of the
// peaks a leader of 0xFF bytes gives, the one the pitch foretells.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include "matched/stages.hpp"

namespace matched {

region scan_region(const frame_supply& r, const channel_weights& w, int window, int64_t from,
                   int64_t to, int hop) {
  region g;
  g.from = from;
  g.hop = hop;
  tone_bank b = make_bank(r, 1.0, window, 1);
  bank_begin(b, r, std::max<int64_t>(0, from - window - b.hp_length - 4));
  for (int64_t n = from; n < to; n += hop) {
    bank_advance(b, r, n);
    {
      float d, env;
      bank_evaluate(b, false);
      bank_read(b, w, d, env);
      g.d.push_back(d);
      g.env.push_back(env);
      const int c = b.channels == 2 && w.v[1] > w.v[0] ? 1 : 0;
      for (int t = 0; t < 2; ++t) {
        const cdouble v = b.sum[static_cast<size_t>((c * 2 + t) * b.harmonics)];
        g.tone[static_cast<size_t>(t)].push_back(cfloat(static_cast<float>(v.real()), static_cast<float>(v.imag())));
      }
    }
  }
  return g;
}

// The frame at which the envelope starts to rise (rising) or to fall, by a least-squares fit of
// a flat level, a ramp one window long and another flat level, between lo_frame and hi_frame.
double fit_edge(const region& g, int window, int64_t lo_frame, int64_t hi_frame, bool rising) {
  // The fit looks at the candidates' own stretch and a window on either side.
  size_t first = 0, count = g.env.size();
  while (first < count && g.frame(first) < lo_frame - window) ++first;
  while (count > first && g.frame(count - 1) > hi_frame + 2 * window) --count;
  double best_sse = 1e300, best_t = static_cast<double>(rising ? lo_frame : hi_frame);
  const double step = std::max(1.0, g.hop / 2.0);
  for (double t = static_cast<double>(lo_frame); t <= static_cast<double>(hi_frame); t += step) {
    // Normal equations of env = lo * (1 - q) + hi * q.
    double s00 = 0, s01 = 0, s11 = 0, b0 = 0, b1 = 0, yy = 0;
    for (size_t j = first; j < count; ++j) {
      const double x = static_cast<double>(g.frame(j));
      double q = std::clamp((x - t) / window, 0.0, 1.0);
      if (!rising) q = 1.0 - q;
      const double y = g.env[j];
      s00 += (1 - q) * (1 - q);
      s01 += (1 - q) * q;
      s11 += q * q;
      b0 += (1 - q) * y;
      b1 += q * y;
      yy += y * y;
    }
    const double det = s00 * s11 - s01 * s01;
    if (std::fabs(det) < 1e-9) continue;
    const double lo = (b0 * s11 - b1 * s01) / det;
    const double hi = (s00 * b1 - s01 * b0) / det;
    if (hi <= lo) continue;
    const double sse = yy - lo * b0 - hi * b1;
    if (sse < best_sse) {
      best_sse = sse;
      best_t = t;
    }
  }
  return best_t;
}

// The speed of the tape from the pitch of its tones: a tone off the correlator's frequency by
// df turns the correlator's phase by 2 pi df per sample. Unlike the bit period, whose
// periodogram over a leader of 0xFF bytes (a start bit every 11 bits) has a second peak 10% off,
// this has no alias within +/-10%.
double estimate_speed(const region& g, int64_t lo_frame, int64_t hi_frame, int32_t rate) {
  double num = 0.0, den = 0.0;
  for (int t = 0; t < 2; ++t) {
    const double f = t == 0 ? 1200.0 : 2400.0;
    const std::vector<cfloat>& c = g.tone[static_cast<size_t>(t)];
    // Only windows wholly inside a bit of the tone: a window that covers part of a cycle picks
    // up the tone's mirror frequency, whose phase turns the other way.
    std::vector<float> mags;
    for (size_t j = 0; j < c.size(); ++j)
      if (g.frame(j) >= lo_frame && g.frame(j) < hi_frame) mags.push_back(std::sqrt(std::norm(c[j])));
    if (mags.empty()) continue;
    auto at = mags.begin() + static_cast<std::ptrdiff_t>(mags.size() * 95 / 100);
    std::nth_element(mags.begin(), at, mags.end());
    const float full = 0.85f * *at;
    std::complex<double> acc(0, 0);
    for (size_t j = 0; j + 1 < c.size(); ++j) {
      if (g.frame(j) < lo_frame || g.frame(j + 1) >= hi_frame) continue;
      if (std::norm(c[j]) < full * full || std::norm(c[j + 1]) < full * full) continue;
      acc += std::complex<double>(c[j + 1]) * std::conj(std::complex<double>(c[j]));
    }
    const double a = std::abs(acc);
    if (a <= 0.0) continue;
    const double turn = std::arg(acc) / (2.0 * std::numbers::pi * g.hop);  // cycles per sample
    const double speed = (f + turn * rate) / f;
    num += a * f * f * speed;
    den += a * f * f;
  }
  return den > 0.0 ? std::clamp(num / den, 0.9, 1.1) : 1.0;
}

namespace {

// The zero crossings of d between lo_frame and hi_frame that look like transitions (d well away
// from 0 some way before and after), and of each whether it goes into a 1.
void find_crossings(const region& g, double nominal, int64_t lo_frame, int64_t hi_frame,
                    std::vector<double>& crossings, std::vector<uint8_t>& rising) {
  const size_t count = g.d.size();
  const int reach = std::max(1, static_cast<int>(std::lround(0.35 * nominal / g.hop)));
  std::vector<float> mags;
  for (size_t j = 0; j < count; ++j)
    if (g.frame(j) >= lo_frame && g.frame(j) < hi_frame) mags.push_back(std::fabs(g.d[j]));
  const float level = median_of(mags);
  for (size_t j = static_cast<size_t>(reach); j + 1 + static_cast<size_t>(reach) < count; ++j) {
    if (g.frame(j) < lo_frame || g.frame(j) >= hi_frame) continue;
    const float a = g.d[j], b = g.d[j + 1];
    if ((a < 0) == (b < 0)) continue;
    const float before = g.d[j - static_cast<size_t>(reach)];
    const float after = g.d[j + 1 + static_cast<size_t>(reach)];
    if ((before < 0) == (after < 0)) continue;
    if (std::fabs(before) < 0.3f * level || std::fabs(after) < 0.3f * level) continue;
    const double frac = a / static_cast<double>(a - b);
    crossings.push_back(static_cast<double>(g.frame(j)) + frac * g.hop);
    rising.push_back(b > a ? 1 : 0);
    j += static_cast<size_t>(reach);
  }
}

}  // namespace

double bit_rhythm(const region& g, double nominal, int64_t lo_frame, int64_t hi_frame) {
  std::vector<double> crossings;
  std::vector<uint8_t> rising;
  find_crossings(g, nominal, lo_frame, hi_frame, crossings, rising);
  if (crossings.size() < 32) return 0.0;
  const double ref = crossings.front();
  const double span = crossings.back() - ref;
  // Steps in 1 / period that turn the last crossing by a tenth of a cycle.
  const double dq = 0.1 / std::max(span, 1.0);
  const double q_first = 1.0 / (1.08 * nominal);
  std::vector<cdouble> z(crossings.size()), turn(crossings.size());
  for (size_t k = 0; k < crossings.size(); ++k) {
    z[k] = std::polar(1.0, 2.0 * std::numbers::pi * (crossings[k] - ref) * q_first);
    turn[k] = std::polar(1.0, 2.0 * std::numbers::pi * (crossings[k] - ref) * dq);
  }
  double best = 0.0;
  for (double q = q_first; q <= 1.0 / (0.92 * nominal); q += dq) {
    std::array<cdouble, 2> sum{};
    for (size_t k = 0; k < crossings.size(); ++k) {
      sum[rising[k]] += z[k];
      z[k] *= turn[k];
    }
    best = std::max(best, std::norm(sum[0]) + std::norm(sum[1]));
  }
  return best / static_cast<double>(crossings.size());
}

// Bit period and the centre of one bit, from the zero crossings of d: a crossing lies half a
// window after a bit boundary. Returns false when there are too few crossings.
bool estimate_timing(const region& g, int window, double nominal, double speed, int64_t lo_frame,
                     int64_t hi_frame, double& period, double& centre) {
  std::vector<double> crossings;
  std::vector<uint8_t> rising;  // per crossing: into a 1
  find_crossings(g, nominal, lo_frame, hi_frame, crossings, rising);
  if (crossings.size() < 6) return false;
  const double ref = crossings.front();
  // A deck that passes one tone much weaker than the other moves every crossing into a 0 one
  // way and every one into a 1 the other, by up to half a bit; on bytes of few transitions (a
  // run of NULs) the periodogram of both kinds together then peaks taller at 12/11 of the true
  // period than at it. Where the two kinds lie more than a quarter of a bit apart, each kind is
  // summed alone and their powers added: each alone peaks at the true period. (Summed together
  // where they agree, the periodogram is the surer in noise.)
  bool split = false;
  std::array<cdouble, 2> kinds{};
  auto power = [&](double p, double& angle) {
    cdouble all(0, 0);
    kinds = {};
    for (size_t k = 0; k < crossings.size(); ++k) {
      const cdouble z = std::polar(1.0, 2.0 * std::numbers::pi * (crossings[k] - ref) / p);
      all += z;
      kinds[rising[k]] += z;
    }
    angle = std::arg(all);
    return split ? std::norm(kinds[0]) + std::norm(kinds[1]) : std::norm(all);
  };
  // The periodogram over +/-8% of the nominal period. A leader of 0xFF bytes has a start bit
  // every 11 bits, which gives a second peak at 10/11 or 12/11 of the true period; of the
  // peaks, the one nearest the period the tones' pitch foretells is taken.
  // The search runs over the first 64 crossings (their span sets the step); the chosen peak is
  // then refined over all of them.
  const double lo = 0.92 * nominal, hi = 1.08 * nominal;
  const size_t coarse = std::min<size_t>(crossings.size(), 64);
  const double coarse_span = crossings[coarse - 1] - ref;
  const double step = std::max(1e-6 * nominal, 0.2 * nominal * nominal / std::max(coarse_span, 1.0));
  // Uniform steps in 1 / period turn each crossing's phasor by a fixed factor.
  const double dq = step / (nominal * nominal);
  std::vector<cdouble> z(coarse), turn(coarse);
  for (size_t k = 0; k < coarse; ++k) {
    z[k] = std::polar(1.0, 2.0 * std::numbers::pi * (crossings[k] - ref) / hi);
    turn[k] = std::polar(1.0, 2.0 * std::numbers::pi * (crossings[k] - ref) * dq);
  }
  std::vector<double> grid, powers, split_powers;
  double best = -1, split_best = -1;
  for (double q = 1.0 / hi; q <= 1.0 / lo; q += dq) {
    cdouble total(0, 0);
    std::array<cdouble, 2> each{};
    for (size_t k = 0; k < coarse; ++k) {
      total += z[k];
      each[rising[k]] += z[k];
      z[k] *= turn[k];
    }
    grid.push_back(1.0 / q);
    powers.push_back(std::norm(total));
    split_powers.push_back(std::norm(each[0]) + std::norm(each[1]));
    best = std::max(best, powers.back());
    split_best = std::max(split_best, split_powers.back());
  }
  const double expected = nominal / speed;
  auto pick_peak = [&](const std::vector<double>& pw, double top) {
    size_t pick = 0;
    for (size_t i = 0; i < grid.size(); ++i)
      if (pw[i] >= 0.6 * top &&
          (pw[pick] < 0.6 * top || std::fabs(grid[i] - expected) < std::fabs(grid[pick] - expected)))
        pick = i;
    // Climb to the top of the chosen peak.
    while (pick + 1 < grid.size() && pw[pick + 1] > pw[pick]) ++pick;
    while (pick > 0 && pw[pick - 1] > pw[pick]) --pick;
    return pick;
  };
  size_t pick = pick_peak(powers, best);
  {
    double a;
    power(grid[pick], a);
    // Both kinds at the true period; at a wrong one the kinds part too.
    const double apart = std::fabs(std::arg(kinds[1] * std::conj(kinds[0])));
    if (apart > std::numbers::pi / 2.0) {
      // The kinds apart decide which peak; where it is the same one, the sum of both places it.
      const size_t other = pick_peak(split_powers, split_best);
      split = other != pick;
      pick = other;
    } else {
      // Two channels of a misaligned head mixed to mono move the crossings into a 0 and into a
      // 1 apart by about half a bit: at the true period the two kinds then cancel in the sum,
      // and a peak a few percent beside it (where a leader's crossings fall in step again)
      // stands tallest, its kinds agreeing. Where each kind alone peaks at another peak (more
      // than a hundredth of the period away), and there the kinds lie more than a quarter of a
      // cycle apart while that peak stands clearly taller, or nearly opposite (more than three
      // eighths of a cycle: on a tape whose kinds agree they never part so far within 8% of
      // the period) while it stands nearly as tall, that peak is the period.
      const size_t other = pick_peak(split_powers, split_best);
      if (std::fabs(grid[other] - grid[pick]) > 0.01 * nominal) {
        power(grid[other], a);
        const double there = std::fabs(std::arg(kinds[1] * std::conj(kinds[0])));
        if ((there > std::numbers::pi / 2.0 && split_powers[other] > 1.1 * split_powers[pick]) ||
            (there > 0.75 * std::numbers::pi && split_powers[other] > 0.8 * split_powers[pick])) {
          split = true;
          pick = other;
        }
      }
    }
  }
  double best_p = grid[pick], angle = 0;
  best = -1;
  // Refine around the best step.
  double fine_lo = std::max(lo, best_p - step), fine_hi = std::min(hi, best_p + step);
  for (int i = 0; i <= 40; ++i) {
    const double p = fine_lo + (fine_hi - fine_lo) * i / 40.0;
    double a;
    const double v = power(p, a);
    if (v > best) {
      best = v;
      best_p = p;
    }
  }
  power(best_p, angle);
  period = best_p;
  // Crossings sit at ref + angle / 2pi * period (mod period); a boundary (W - 1) / 2 before
  // them, a bit centre half a period after the boundary.
  centre = ref + angle / (2.0 * std::numbers::pi) * period - (window - 1) / 2.0 + period / 2.0;
  return true;
}

}  // namespace matched
