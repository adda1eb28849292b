// Timing along a burst: where every bit's centre lies. A timing loop runs through the burst
// once and measures, at every transition between a 0 and a 1, where the boundary really lies;
// then those measurements of the whole burst are smoothed forward and backward (a Kalman filter
// and its Rauch-Tung-Striebel pass on the bit times and the bit period), with the bandwidth that
// fits the burst best: narrow on a steady tape, where noise is all the measurements hold, wide
// where wow and flutter move the bits. It promises one centre per bit, in order, from the first
// centre to the end given, each 0.5 to 1.5 periods after the one before.
#include <algorithm>
#include <array>
#include <cmath>

#include "matched/stages.hpp"

namespace matched {

namespace {

// The filter as it runs through the observations: the bit time t and the period p (frames), with
// their covariance, after the observations it has taken; the bit of the last one, the
// observations passed over in a row and the log-likelihood so far. A copy of it resumes the pass
// where it was taken, to the bit.
struct kalman {
  double t, p;
  double ptt, ptp, ppp;
  double at = 0.0;
  int rejected = 0;
  double likelihood = 0.0;
};

// The filter before the first observation. The burst's first bits were timed over its first 400
// bits, to a tenth of a bit; the period is taken as known to 3% only (a leader's transitions can
// mislead its estimate by 2%).
kalman kalman_start(double first_centre, double period) {
  return {first_centre, period, 0.01 * period * period, 0.0, 9e-4 * period * period};
}

// Takes the observation of bit `bit` at centre, with process noise q (frames^2 of period change
// per bit) and observation noise r (frames^2). Observations the filter finds more than 3.5
// spreads off are taken for noise and passed over, unless eight come in a row.
void kalman_step(kalman& k, double bit, double centre, double q, double r, double period,
                 bool reject) {
  const double d = bit - k.at;
  k.at = bit;
  // Predict d bits on: t += d p; the period walks by q per bit.
  k.t += d * k.p;
  const double q_tt = q * d * d * d / 3.0, q_tp = q * d * d / 2.0, q_pp = q * d;
  const double ntt = k.ptt + 2.0 * d * k.ptp + d * d * k.ppp + q_tt;
  const double ntp = k.ptp + d * k.ppp + q_tp;
  const double npp = k.ppp + q_pp;
  k.ptt = ntt;
  k.ptp = ntp;
  k.ppp = npp;
  const double s = k.ptt + r;
  const double nu = centre - k.t;
  // Eight outliers in a row are no outliers: the bits have moved off, and the filter follows.
  if (!reject || nu * nu <= 12.25 * s || k.rejected >= 8) {
    k.rejected = 0;
    k.likelihood -= 0.5 * (std::log(s) + nu * nu / s);
    const double kt = k.ptt / s, kp = k.ptp / s;
    k.t += kt * nu;
    k.p += kp * nu;
    const double ott = k.ptt, otp = k.ptp;
    k.ptt -= kt * ott;
    k.ptp -= kt * otp;
    k.ppp -= kp * otp;
  } else {
    ++k.rejected;
    k.likelihood -= 0.5 * (std::log(s) + 12.25);
  }
  k.p = std::clamp(k.p, 0.7 * period, 1.3 * period);
}

// The observations as the smoothing takes them: each centre moved by what its kind of transition
// is found to misplace it (worked out as it is read, so that no copy is kept).
struct moved_observations {
  const std::vector<timing_observation>& obs;
  std::array<double, 8> move{};
  size_t size() const { return obs.size(); }
  double bit(size_t j) const { return static_cast<double>(obs[j].bit); }
  double centre(size_t j) const { return obs[j].centre - move[obs[j].kind & 7]; }
};

// The mean of eight observations at a time.
struct mean_observation {
  double bit, centre;
};
struct mean_observations {
  const std::vector<mean_observation>& obs;
  size_t size() const { return obs.size(); }
  double bit(size_t j) const { return obs[j].bit; }
  double centre(size_t j) const { return obs[j].centre; }
};

// One forward pass; returns the log-likelihood of the observations.
template <typename observations>
double kalman_pass(const observations& obs, double first_centre, double period, double q,
                   double r, bool reject = true) {
  kalman k = kalman_start(first_centre, period);
  for (size_t j = 0; j < obs.size(); ++j) kalman_step(k, obs.bit(j), obs.centre(j), q, r, period, reject);
  return k.likelihood;
}

// The states at every observation, smoothed forward and backward (the filter's, each corrected by
// the smoothed state after it), handed to visit(j, t, p) from the last observation to the first.
// The filter's states are kept for a stretch of observations at a time, each stretch run again
// from where the forward pass left it: the same states, in memory that does not grow with the
// burst.
template <typename visitor>
void smoothed(const moved_observations& obs, double first_centre, double period, double best_q,
              double r, visitor visit) {
  constexpr size_t stretch = 1024;
  const size_t n = obs.size();
  std::vector<kalman> resume;  // the filter before observation i * stretch
  {
    kalman k = kalman_start(first_centre, period);
    for (size_t j = 0; j < n; ++j) {
      if (j % stretch == 0) resume.push_back(k);
      kalman_step(k, obs.bit(j), obs.centre(j), best_q, r, period, true);
    }
  }
  std::vector<kalman> f;  // the filter after each observation of one stretch
  double next_t = 0.0, next_p = 0.0;  // the smoothed state after the observation at hand
  for (size_t piece = resume.size(); piece-- > 0;) {
    const size_t first = piece * stretch, last = std::min(n, first + stretch);
    kalman k = resume[piece];
    f.clear();
    for (size_t j = first; j < last; ++j) {
      kalman_step(k, obs.bit(j), obs.centre(j), best_q, r, period, true);
      f.push_back(k);
    }
    for (size_t j = last; j-- > first;) {
      const kalman& a = f[j - first];
      double st, sp;
      if (j + 1 == n) {
        st = a.t;
        sp = a.p;
      } else {
        const double d = obs.bit(j + 1) - obs.bit(j);
        // The prediction of state j + 1 from state j.
        const double pt = a.t + d * a.p, pp = a.p;
        const double q_tt = best_q * d * d * d / 3.0, q_tp = best_q * d * d / 2.0, q_pp = best_q * d;
        const double ntt = a.ptt + 2.0 * d * a.ptp + d * d * a.ppp + q_tt;
        const double ntp = a.ptp + d * a.ppp + q_tp;
        const double npp = a.ppp + q_pp;
        // C = P F' N^-1, F = [1 d; 0 1].
        const double ctt0 = a.ptt + d * a.ptp, ctp0 = a.ptp;  // first row of P F'
        const double cpt0 = a.ptp + d * a.ppp, cpp0 = a.ppp;  // second row
        const double det = ntt * npp - ntp * ntp;
        if (!(det > 0.0)) {
          st = a.t;
          sp = a.p;
        } else {
          const double itt = npp / det, itp = -ntp / det, ipp = ntt / det;
          const double c00 = ctt0 * itt + ctp0 * itp, c01 = ctt0 * itp + ctp0 * ipp;
          const double c10 = cpt0 * itt + cpp0 * itp, c11 = cpt0 * itp + cpp0 * ipp;
          const double dt = next_t - pt, dp = next_p - pp;
          st = a.t + c00 * dt + c01 * dp;
          sp = std::clamp(a.p + c10 * dt + c11 * dp, 0.7 * period, 1.3 * period);
        }
      }
      visit(j, st, sp);
      next_t = st;
      next_p = sp;
    }
  }
}

// Which of n values, taken in order, median_sample(n) keeps.
bool sampled(size_t index, size_t n) { return n <= 65536 || index % (n / 32768) == 0; }

}  // namespace

std::vector<double> smooth_centres(const std::vector<timing_observation>& given, size_t bits,
                                   double first_centre, double period, double* bandwidth,
                                   double fixed) {
  if (bandwidth) *bandwidth = 0.0;
  std::vector<double> centre(bits);
  if (bits == 0) return centre;
  if (given.size() < 2) {
    for (size_t k = 0; k < bits; ++k) centre[k] = first_centre + static_cast<double>(k) * period;
    return centre;
  }
  moved_observations obs{given};
  const size_t n = obs.size();
  // A rise into the high tone and a fall into the low one do not cross at quite the same point
  // (while a window covers part of each tone, each correlator hears a little of the other, and
  // which comes first matters), and the bits on either side of the pair move the crossing too:
  // per kind of transition, its observations are moved by how far they lie, on their median,
  // from a narrow smoothing of them all, less what all kinds share. The smoothing hands its
  // states over from the last to the first; of each kind's offsets, and of all of them, only
  // the sample their median is taken of is kept.
  {
    std::array<size_t, 8> count{}, seen{};
    for (const timing_observation& o : given) ++count[o.kind & 7];
    std::array<std::vector<float>, 8> off;
    std::vector<float> all;
    smoothed(obs, first_centre, period, 1e-8 * period * period, 0.01 * period * period,
             [&](size_t j, double t, double) {
               const float o = static_cast<float>(given[j].centre - t);
               const size_t c = given[j].kind & 7;
               const size_t index = count[c] - 1 - seen[c]++;
               if (sampled(index, count[c])) off[c].push_back(o);
               if (sampled(j, n)) all.push_back(o);
             });
    const double shared = median_of(all);
    for (size_t c = 0; c < 8; ++c)
      if (count[c] >= 8) obs.move[c] = median_of(off[c]) - shared;
  }
  // The observations' own noise, from the spread of their second differences over bits (a
  // smooth path has almost none), then the process noise that explains them best.
  auto close = [&](size_t j) {
    return !(obs.bit(j) - obs.bit(j - 1) > 8 || obs.bit(j + 1) - obs.bit(j) > 8);
  };
  size_t seconds = 0;
  for (size_t j = 1; j + 1 < n; ++j) seconds += close(j) ? 1 : 0;
  median_sample second(seconds);
  for (size_t j = 1; j + 1 < n; ++j) {
    if (!close(j)) continue;
    const double a = obs.bit(j - 1), b = obs.bit(j), c = obs.bit(j + 1);
    // The middle observation less the line through its neighbours.
    const double f = (b - a) / (c - a);
    second.add(static_cast<float>(
        std::fabs(obs.centre(j) - (obs.centre(j - 1) + f * (obs.centre(j + 1) - obs.centre(j - 1))))));
  }
  const double spread = 1.4826 * second.median() / std::sqrt(1.5);
  const double r0 = std::max(spread * spread, 1e-4 * period * period);
  // The bandwidth is chosen on the means of eight observations at a time: neighbouring
  // transitions share the bits they are read from, and noise that is correlated over a few of
  // them would pass for wow with the observations themselves. Noise with heavier tails than a
  // Gaussian's reads too small from the median, so the noise is chosen too, from a few times the
  // estimate.
  std::vector<mean_observation> means;
  constexpr size_t group = 8;
  means.reserve(n / group);
  std::vector<float> within(group);
  for (size_t j = 0; j + group <= n; j += group) {
    // The median of the eight, each moved to their mean bit by the period: one observation
    // that noise threw far off does not move it.
    double bit = 0.0;
    for (size_t i = j; i < j + group; ++i) bit += given[i].bit;
    bit /= group;
    for (size_t i = j; i < j + group; ++i)
      within[i - j] = static_cast<float>(obs.centre(i) - (given[i].bit - bit) * period - obs.centre(j));
    means.push_back({bit, obs.centre(j) + median_of(within)});
  }
  auto likelihood = [&](double q, double rr) {
    // The median of eight has the spread of the mean of about five and a half.
    return means.size() >= 4 ? kalman_pass(mean_observations{means}, first_centre, period, q, rr / 5.5, false)
                             : kalman_pass(obs, first_centre, period, q, rr);
  };
  // The process noise by decades, then the observation noise at the best, then the process
  // noise again around it.
  double best = -1e300, best_q = r0 * 1e-6, r = r0;
  for (int e = -10; e <= -1 && fixed <= 0.0; ++e) {
    const double l = likelihood(r0 * std::pow(10.0, e), r0);
    if (l > best) {
      best = l;
      best_q = r0 * std::pow(10.0, e);
    }
  }
  if (fixed > 0.0) best_q = fixed * r0;
  for (double rr : {2.0 * r0, 4.0 * r0})
    for (double by : {0.1, 1.0, 10.0}) {
      if (fixed > 0.0) break;
      const double q = best_q * by * rr / r0;
      const double l = likelihood(q, rr);
      if (l > best) {
        best = l;
        best_q = q;
        r = rr;
      }
    }
  if (bandwidth) *bandwidth = best_q / r;
  // Every bit: before the first observation and after the last by the period there, between
  // two by the line through them; filled from the last observation to the first as the smoothing
  // hands them over.
  const double front_bit = obs.bit(0), back_bit = obs.bit(n - 1);
  double later_t = 0.0;
  smoothed(obs, first_centre, period, best_q, r, [&](size_t j, double t, double p) {
    const size_t a = given[j].bit;
    const size_t b = j + 1 < n ? std::min<size_t>(given[j + 1].bit, bits) : bits;
    for (size_t k = std::min(a, bits); k < b; ++k) {
      const double kb = static_cast<double>(k);
      if (k <= given[0].bit)
        continue;  // the first observation's, below
      else if (j + 1 >= n)
        centre[k] = t + (kb - back_bit) * p;
      else
        centre[k] = t + (later_t - t) * (kb - static_cast<double>(a)) / (static_cast<double>(given[j + 1].bit) - static_cast<double>(a));
    }
    if (j == 0)
      for (size_t k = 0; k <= std::min<size_t>(given[0].bit, bits - 1); ++k)
        centre[k] = t - (front_bit - static_cast<double>(k)) * p;
    later_t = t;
  });
  // Keep the centres in order and a sane distance apart, whatever the smoothing did.
  for (size_t k = 1; k < bits; ++k)
    centre[k] = std::clamp(centre[k], centre[k - 1] + 0.5 * period, centre[k - 1] + 1.5 * period);
  return centre;
}

std::vector<timing_observation> observe_timing(const frame_supply& r, const channel_weights& w,
                                               const levels& found, double nominal,
                                               double period, double first_centre, double end,
                                               double gain, size_t& bits) {
  const int window = bit_window(w, period);
  const int64_t frames = frame_count(r) + window + b_pad(r);
  tone_bank b = make_bank(r, nominal / period, window, 1);
  // The timing reads the window half a step back: 0.75 periods covers the longest step.
  bank_reach_back(b, static_cast<int>(std::ceil(0.75 * period)) + 2);
  const double half_window = (window - 1) / 2.0;
  const double period_gain = gain * gain / 4.0;
  double centre = first_centre;
  double step = period;
  int64_t centre_frame = std::llround(centre + half_window);
  int64_t mid_frame = -1;
  const int64_t start = std::max<int64_t>(0, centre_frame - window - b.hp_length - 4);
  float previous = 0.0f, before = 0.0f, level = 0.0f;
  bool have_previous = false, previous_loud = false;
  // Bits quieter than this lie outside the tone: they do not steer the loop.
  const float quiet_cut = static_cast<float>(std::sqrt(found.quiet * found.loud));
  std::vector<timing_observation> obs;
  // At most one a bit, and a step is never shorter than 0.9 periods less 0.35 of a period at the
  // fastest gain: room for all of them at once, instead of growing by copies (room never
  // touched takes no memory).
  obs.reserve(static_cast<size_t>(std::max(0.0, (end - first_centre) / (0.55 * period))) + 2);
  bits = 0;
  bank_begin(b, r, start);
  while (centre < end) {
    const int64_t n = centre_frame;
    if (n >= frames) break;
    bank_advance(b, r, n);
    bank_evaluate(b, false);
    float y, env;
    bank_read(b, w, y, env);
    const bool loud = env >= quiet_cut;
    level = have_previous ? level + 0.05f * (std::fabs(y) - level) : std::fabs(y);
    double late = 0.0;
    if (loud && previous_loud && have_previous && mid_frame >= 0 && (previous < 0.0f) != (y < 0.0f) &&
        std::fabs(previous - y) > level) {
      // Only a transition tells the timing: the value half way back is read now, and the
      // fraction of a bit by which the centres lie late is its part of the step between them.
      float mid, mid_env;
      bank_evaluate(b, false, static_cast<int>(n - mid_frame));
      bank_read(b, w, mid, mid_env);
      late = std::clamp(-(static_cast<double>(mid) - 0.5 * (previous + y)) / (previous - y), -0.5, 0.5);
      // Where this bit's centre should have been read.
      const double read_at = static_cast<double>(n) - half_window;
      // The kind: into a 1 or a 0, and whether the bit before the pair is the same as its first.
      const uint8_t kind = static_cast<uint8_t>((y > 0.0f ? 1 : 0) | ((before < 0.0f) == (previous < 0.0f) ? 2 : 0));
      obs.push_back({static_cast<uint32_t>(bits), read_at - late * step, kind});
    }
    // The bit after the pair completes the kind of the transition before it.
    if (!obs.empty() && obs.back().bit + 1 == bits && (y < 0.0f) == (previous < 0.0f))
      obs.back().kind |= 4;
    ++bits;
    // The period was measured over the burst's first 400 bits: the loop takes it over slowly,
    // so that the sparse transitions of a leader at low SNR cannot run it off.
    const double settle = std::min(1.0, static_cast<double>(bits) / 200.0);
    step = std::clamp(step - settle * period_gain * late * step, 0.9 * period, 1.1 * period);
    const double next = centre + step - gain * late * step;
    mid_frame = std::llround((centre + next) / 2.0 + half_window);
    centre = next;
    centre_frame = std::max<int64_t>(n + 1, std::llround(centre + half_window));
    // The bank holds two windows: half a step back lies within them, but for a window
    // shorter than a bit half a long step can lie further back; that transition goes untimed.
    if (mid_frame <= n || mid_frame >= centre_frame || centre_frame - mid_frame > b.keep - b.window)
      mid_frame = -1;
    before = previous;
    previous = y;
    previous_loud = loud;
    have_previous = true;
  }
  return obs;
}

void reach_end(std::vector<double>& centres, double end, double period) {
  // The loop's bits and the smoothed path's need not end together: the path is carried on at
  // its last period up to the end of the burst, or cut there.
  while (!centres.empty() && centres.back() >= end) centres.pop_back();
  if (centres.empty()) return;
  const double step = centres.size() >= 2 ? centres.back() - centres[centres.size() - 2] : period;
  if (!(step > 0.5 * period)) return;
  while (centres.back() + step < end) centres.push_back(centres.back() + step);
}

bit_track track_bits(const frame_supply& r, const channel_weights& w, const levels& found,
                     double nominal, double period, double first_centre, double end) {
  // A loop of gain g follows what a smoothing of bandwidth q/r follows at about
  // g = sqrt(2) (q / r)^(1/4): where the burst's timing moves faster than the first loop could
  // follow, it is run again as fast as the smoothing found the burst to need.
  constexpr double first_gain = 0.12, fastest = 0.7;
  bit_track t;
  t.obs = observe_timing(r, w, found, nominal, period, first_centre, end, first_gain, t.bits);
  t.centres = smooth_centres(t.obs, t.bits, first_centre, period, &t.bandwidth);
  // Each faster loop can show the burst to want a faster one still; twice at most.
  double gain = first_gain;
  for (int round = 0; round < 2; ++round) {
    const double wanted = std::min(fastest, std::sqrt(2.0) * std::pow(t.bandwidth, 0.25));
    if (!(wanted > 1.2 * gain)) break;
    gain = wanted;
    std::vector<timing_observation>().swap(t.obs);
    std::vector<double>().swap(t.centres);
    t.obs = observe_timing(r, w, found, nominal, period, first_centre, end, gain, t.bits);
    t.centres = smooth_centres(t.obs, t.bits, first_centre, period, &t.bandwidth);
  }
  reach_end(t.centres, end, period);
  return t;
}

}  // namespace matched
