// Bit reading: the soft value of every bit of one burst, at bit centres that a timing loop keeps
// on the recording's own speed. Each bit is read both by phase-free amplitudes and coherently,
// against templates of the tones learnt from the bits already read; the burst is handed on on
// one scale, coherent where the templates held. It promises one value per bit, from the first
// centre to the end given, and centres that move on by 0.9 to 1.1 periods a bit.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include "matched/stages.hpp"

namespace matched {
namespace {

// z w, as the compiler's complex product gives it for finite values (ac - bd, ad + bc), without
// its test for infinities on every product.
inline cdouble times(cdouble z, cdouble w) {
  return {z.real() * w.real() - z.imag() * w.imag(), z.real() * w.imag() + z.imag() * w.real()};
}

// The coherent reading of a bit. Every bit holds a whole number of cycles of either tone (1 and
// 2 at 1200 baud, 4 and 8 at 300), so on a tape, whose bits all start at the same point of the
// waveform, the correlators of a tone show the same complex values bit after bit, whatever the
// shape the recorder gave the wave. Those values, learnt from the bits already read (a running
// mean per channel, tone and harmonic), are a template of the tone as recorded; the correlation
// with it has the noise of one real dimension instead of two, worth about 1 dB of SNR.
struct coherent_reader {
  std::vector<cdouble> ref;  // per stream of the bank
  // For the steady reading: the turn of the templates per bit, in radians of the 1200 Hz
  // fundamental. The correlators' frequency comes from the burst's measured bit period, whose
  // small error turns the phase of a tone slowly from bit to bit; a template that a tone seldom
  // refreshes (the 1200 Hz of a 0xFF leader, once in 11 bits) would fall behind. The turn is
  // learnt from the tone just read and applied to every template, each harmonic in proportion
  // to its frequency.
  cdouble spin = 1.0;  // e^{i turn}
  int strongest = 0;      // channel
  double agree = 0.0;     // sum of Re(z conj(ref)) / |ref| over the bits read
  double total = 0.0;     // sum of |z|
  double recent_agree = 0.0, recent_total = 0.0;  // the same over the last 16 bits or so
};

// A coherent reading before its first bit: no templates yet, its phase taken from the channel
// that weighs more.
coherent_reader start_reading(const tone_bank& b, const channel_weights& w) {
  coherent_reader cr;
  cr.ref.assign(static_cast<size_t>(b.streams), cdouble(0, 0));
  cr.strongest = b.channels == 2 && w.v[1] > w.v[0] ? 1 : 0;
  return cr;
}

double coherent_d(const tone_bank& b, const channel_weights& w, const std::vector<cdouble>& ref,
                  const cdouble* sums) {
  double d = 0.0;
  for (int c = 0; c < b.channels; ++c) {
    const float vc = w.v[static_cast<size_t>(c)];
    if (vc == 0.0f) continue;
    std::array<double, 2> stat{};
    for (int t = 0; t < 2; ++t) {
      double num = 0.0, norm = 0.0;
      for (int h = 0; h < b.harmonics; ++h) {
        if (!b.enabled[static_cast<size_t>(t * b.harmonics + h)]) continue;
        const size_t i = static_cast<size_t>((c * 2 + t) * b.harmonics + h);
        num += times(sums[i], std::conj(ref[i])).real();
        norm += std::norm(ref[i]);
      }
      stat[static_cast<size_t>(t)] = norm > 0.0 ? w.tone[static_cast<size_t>(t)] * num / std::sqrt(norm) : 0.0;
    }
    d += vc * (stat[1] - stat[0]);
  }
  return d;
}

void coherent_learn(const tone_bank& b, coherent_reader& cr, const cdouble* sums, int tone,
                    double alpha) {
  for (int c = 0; c < b.channels; ++c)
    for (int h = 0; h < b.harmonics; ++h) {
      const size_t i = static_cast<size_t>((c * 2 + tone) * b.harmonics + h);
      cr.ref[i] += alpha * (sums[i] - cr.ref[i]);
    }
}

void coherent_turn(const tone_bank& b, coherent_reader& cr) {
  // e^{i turn k} for the orders k = (t + 1)(2h + 1): 1, 3, 5 and 2, 6, 10, each the one before
  // times e^{i turn} (as times() multiplies). Real and imaginary parts are kept apart: a pair of
  // doubles written one by one and read back as one stalls the processor on every template.
  std::array<double, 11> re, im;
  re[0] = 1.0;
  im[0] = 0.0;
  re[1] = cr.spin.real();
  im[1] = cr.spin.imag();
  for (size_t k = 2; k < re.size(); ++k) {
    re[k] = re[k - 1] * re[1] - im[k - 1] * im[1];
    im[k] = re[k - 1] * im[1] + im[k - 1] * re[1];
  }
  for (int t = 0; t < 2; ++t)
    for (int h = 0; h < b.harmonics; ++h) {
      const size_t order = static_cast<size_t>((t + 1) * (2 * h + 1));
      const double c = re[order], d = im[order];
      for (int ch = 0; ch < b.channels; ++ch) {
        cdouble& ref = cr.ref[static_cast<size_t>((ch * 2 + t) * b.harmonics + h)];
        const double a = ref.real(), bb = ref.imag();
        ref = cdouble(a * c - bb * d, a * d + bb * c);
      }
    }
}

void coherent_learn_spun(const tone_bank& b, coherent_reader& cr, const cdouble* sums, int tone,
                    double alpha) {
  // The phase error on the strongest channel's fundamental drives the turn (the template's own
  // running mean takes up the error itself): a second-order loop, critically damped.
  {
    const int c = b.channels == 2 && cr.strongest == 1 ? 1 : 0;
    const size_t i = static_cast<size_t>((c * 2 + tone) * b.harmonics);
    if (std::norm(cr.ref[i]) > 0.0 && std::norm(sums[i]) > 0.0) {
      // The sine of the phase error: the same as the error while it is small, as it is once
      // the loop has locked, and cheaper than its angle.
      const cdouble z = times(sums[i], std::conj(cr.ref[i]));
      const double error = z.imag() / std::sqrt(std::norm(z));
      const double change = alpha * alpha / 4.0 * error / (tone + 1);
      cr.spin = times(cr.spin, cdouble(1.0, change));  // e^{i change}, to second order
      cr.spin /= std::sqrt(std::norm(cr.spin));
    }
  }
  for (int c = 0; c < b.channels; ++c)
    for (int h = 0; h < b.harmonics; ++h) {
      const size_t i = static_cast<size_t>((c * 2 + tone) * b.harmonics + h);
      cr.ref[i] += alpha * (sums[i] - cr.ref[i]);
    }
}

// How well the template foretold the fundamental of the bits' tones, on the strongest channel:
// near 1 for a tape, near 0 for tones whose phase wanders from bit to bit.
void coherent_score(const tone_bank& b, const channel_weights& w, coherent_reader& cr,
                    const cdouble* sums, int tone) {
  const int c = b.channels == 2 && w.v[1] > w.v[0] ? 1 : 0;
  const size_t i = static_cast<size_t>((c * 2 + tone) * b.harmonics);
  const double r = std::sqrt(std::norm(cr.ref[i]));
  if (r <= 0.0) return;
  const double agree = times(sums[i], std::conj(cr.ref[i])).real() / r;
  const double total = std::sqrt(std::norm(sums[i]));
  cr.agree += agree;
  cr.total += total;
  cr.recent_agree += (agree - cr.recent_agree) / 16.0;
  cr.recent_total += (total - cr.recent_total) / 16.0;
}

// The scale of the coherent readings over the phase-free ones: their medians over the loud bits
// the template held (tracked), of which only the samples the medians are taken of are kept.
float free_to_coherent(const std::vector<float>& coherent, const std::vector<float>& free,
                       const std::vector<float>& envelope, const std::vector<uint8_t>& tracked,
                       float quiet_cut) {
  size_t count = 0;
  for (size_t k = 0; k < coherent.size(); ++k) count += tracked[k] != 1 || envelope[k] < quiet_cut ? 0 : 1;
  median_sample coherent_size(count), free_size(count);
  for (size_t k = 0; k < coherent.size(); ++k) {
    if (tracked[k] != 1 || envelope[k] < quiet_cut) continue;
    coherent_size.add(std::fabs(coherent[k]));
    free_size.add(std::fabs(free[k]));
  }
  const float free_level = free_size.median();
  return free_level > 0.0f ? coherent_size.median() / free_level : 1.0f;
}

// The templates as the mean correlations (first_sums, every stream of the bank for each bit, from
// bit first on) of the first bits of each tone, tone_of(k) for bit k, over the loud ones only; a tone no loud
// bit holds keeps its template in ref.
template <class Tone>
void mean_templates(const tone_bank& b, const std::vector<cdouble>& first_sums,
                    const std::vector<float>& envelope, size_t first, float quiet_cut,
                    Tone&& tone_of, std::vector<cdouble>& ref) {
  const size_t streams = static_cast<size_t>(b.streams);
  const size_t bits = first_sums.size() / streams;
  std::array<int, 2> count{};
  std::vector<cdouble> acc(streams, cdouble(0, 0));
  for (size_t k = 0; k < bits; ++k) {
    if (envelope[first + k] < quiet_cut) continue;
    const int tone = tone_of(first + k);
    ++count[static_cast<size_t>(tone)];
    for (int c = 0; c < b.channels; ++c)
      for (int h = 0; h < b.harmonics; ++h) {
        const size_t i = static_cast<size_t>((c * 2 + tone) * b.harmonics + h);
        acc[i] += first_sums[k * streams + i];
      }
  }
  for (int c = 0; c < b.channels; ++c)
    for (int t = 0; t < 2; ++t)
      for (int h = 0; h < b.harmonics; ++h) {
        const size_t i = static_cast<size_t>((c * 2 + t) * b.harmonics + h);
        if (count[static_cast<size_t>(t)] > 0) ref[i] = acc[i] / double(count[static_cast<size_t>(t)]);
      }
}

// The templates are first learnt from the first 64 bits, or more where those hold fewer than
// four loud 0 bits (a leader of idle 1 bits, seconds long on some machines, holds none): a
// template learnt from no bit of its tone would read the first bytes wrong. At most 4096 bits.
constexpr size_t learn_bits = 64;
bool learnt_enough(size_t bits, size_t zeros) {
  return bits >= learn_bits && (zeros >= 4 || bits >= 4096);
}

// While they are learnt, the templates are the mean of the last 64 to 128 bits only: over a long
// leader the tone's phase turns a little from bit to bit, and a mean over thousands of bits
// would blur it. The leader's bits let go are read without phase (tracked 2).
void slide_learning(std::vector<cdouble>& first_sums, size_t streams, size_t& learn_from,
                    std::vector<float>& coherent, std::vector<uint8_t>& tracked) {
  if (first_sums.size() < 2 * learn_bits * streams) return;
  first_sums.erase(first_sums.begin(), first_sums.begin() + static_cast<std::ptrdiff_t>(learn_bits * streams));
  learn_from += learn_bits;
  coherent.insert(coherent.end(), learn_bits, 0.0f);
  tracked.insert(tracked.end(), learn_bits, uint8_t{2});
}

// A burst's two readings, phase-free (free) and coherent, of which the burst keeps one: the
// coherent one where the template held all along but for at most one bit in most_lost, with
// the bits it lost read without phase on the coherent scale. A short burst has no score; its
// template is the mean of its own bits, which is coherent.
struct bit_readings {
  std::vector<float> free, coherent, envelope;
  // Per bit: 1 where the template held, 0 where it lost hold, 2 for a bit of a leader read
  // before the templates were learnt (without phase, and no sign of a tone that wanders).
  std::vector<uint8_t> tracked;
};

soft_bits keep_reading(bit_readings& read, std::vector<double> centres, const coherent_reader& cr,
                       const tone_bank& b, float quiet_cut, size_t most_lost) {
  size_t lost = 0;
  for (uint8_t held : read.tracked) lost += held == 0 ? 1 : 0;
  const bool use_coherent =
      (cr.total <= 0.0 || cr.agree > 0.5 * cr.total) && lost * most_lost <= read.tracked.size();
  if (use_coherent) {
    const float scale = free_to_coherent(read.coherent, read.free, read.envelope, read.tracked, quiet_cut);
    for (size_t k = 0; k < read.coherent.size(); ++k)
      if (read.tracked[k] != 1) read.coherent[k] = read.free[k] * scale;
  }
  soft_bits soft;
  soft.value = std::move(use_coherent ? read.coherent : read.free);
  soft.envelope = std::move(read.envelope);
  soft.centre = std::move(centres);
  soft.hp_delay = b.hp_delay;
  soft.coherent = use_coherent;
  soft.agree = cr.total > 0.0 ? cr.agree / cr.total : 1.0;
  return soft;
}

}  // namespace

// Reads the bits of one burst, the first centred at first_centre and the last centred before
// end, with a timing loop that follows the recording: at every transition the value of d half
// way between the two bit centres, over the step between them, is the fraction of a bit by
// which the centres lie late. The loop moves the next centre by a part of that error and the
// period by a smaller part (a second-order loop, critically damped). Each bit is read both
// ways, by phase-free amplitudes and coherently; the coherent values are used when the burst
// keeps its phase.
soft_bits read_burst_steady(const frame_supply& r, const channel_weights& w, const levels& found,
                            double nominal, double period, double first_centre, double end) {
  const int window = bit_window(w, period);
  const int64_t frames = frame_count(r) + window + b_pad(r);
  tone_bank b = make_bank(r, nominal / period, window, max_harmonics);
  // The timing reads the window half a step back: 0.75 periods covers the longest step.
  bank_reach_back(b, static_cast<int>(std::ceil(0.75 * period)) + 2);
  const double half_window = (window - 1) / 2.0;
  constexpr double gain = 0.12;
  constexpr double period_gain = gain * gain / 4.0;
  // The template is first the mean of the first bits of each tone, then a running mean over
  // about 32 bits, which follows slow changes of phase (wow, drift, the tracking of the loop).
    constexpr double learn_rate = 1.0 / 32.0;

  double centre = first_centre;
  double step = period;
  int64_t centre_frame = std::llround(centre + half_window);
  int64_t mid_frame = -1;
  const int64_t start = std::max<int64_t>(0, centre_frame - window - b.hp_length - 4);
  float previous = 0.0f, level = 0.0f;
  bool have_previous = false;
  std::vector<float> bits, coherent, envelope;
  std::vector<double> centres;   // where each bit was read
  std::vector<uint8_t> tracked;  // per coherent bit after the first ones: the template held
  {
    // At most this many bits, as a step is never shorter than 0.9 periods: room for all of them
    // at once, instead of growing by copies (room never touched takes no memory).
    const size_t most = static_cast<size_t>(std::max(0.0, (end - first_centre) / (0.9 * period))) + 2;
    bits.reserve(most);
    coherent.reserve(most);
    envelope.reserve(most);
    centres.reserve(most);
    tracked.reserve(most);
  }
  // Bits quieter than this lie outside the tone: they neither steer the loop nor teach the
  // template.
  const float quiet_cut = static_cast<float>(std::sqrt(found.quiet * found.loud));
  coherent_reader cr = start_reading(b, w);
  std::vector<cdouble> first_sums;  // the correlators at the first learn_bits bits
  bool learning = true;  // the templates are still first learnt, from the bits learn_from on
  size_t learn_from = 0;
  size_t zeros = 0;      // loud 0 bits among them
  const size_t streams = static_cast<size_t>(b.streams);
  auto learn_first = [&] {
    // Mean per tone of the first bits, by their phase-free reading.
    mean_templates(b, first_sums, envelope, learn_from, quiet_cut,
                   [&](size_t k) { return bits[k] > 0.0f ? 1 : 0; }, cr.ref);
    for (size_t k = 0; k + learn_from < bits.size(); ++k) {
      coherent.push_back(static_cast<float>(coherent_d(b, w, cr.ref, &first_sums[k * streams])));
      tracked.push_back(1);
    }
    first_sums.clear();
  };
  bank_begin(b, r, start);
  while (centre < end) {
    const int64_t n = centre_frame;
    if (n >= frames) break;
    bank_advance(b, r, n);
    bank_evaluate(b, true);
    // The phase-free reading takes the fundamentals only: it serves the timing, the first
    // bits that teach the templates, and bursts whose phase wanders, where the harmonics'
    // phase wanders three and five times as fast.
    float y, env;
    bank_read(b, w, y, env);
    const float y_timing = y;
    bits.push_back(y);
    centres.push_back(static_cast<double>(n) - half_window);
    // The tone amplitudes, weighed: the envelope bank_read gives (a channel of weight 0 adds 0).
    envelope.push_back(env);
    const bool loud = env >= quiet_cut;
    if (learning) {
      first_sums.insert(first_sums.end(), b.sum.begin(), b.sum.end());
      zeros += loud && y < 0.0f ? 1 : 0;
      learning = !learnt_enough(bits.size(), zeros);
      if (!learning) learn_first();
      else slide_learning(first_sums, streams, learn_from, coherent, tracked);
    } else {
      coherent_turn(b, cr);
      const double yc = coherent_d(b, w, cr.ref, b.sum.data());
      coherent.push_back(static_cast<float>(yc));
      // Wow turns a tone's phase faster than the template can follow; while it lags, the bits
      // are read without phase and the template learns from those readings.
      const bool held = cr.recent_total <= 0.0 || cr.recent_agree > 0.8 * cr.recent_total;
      tracked.push_back(held ? 1 : 0);
      const int tone = (held ? yc : y) > 0.0 ? 1 : 0;
      if (loud) {
        coherent_score(b, w, cr, b.sum.data(), tone);
        coherent_learn_spun(b, cr, b.sum.data(), tone, learn_rate);
      }
    }
    level = have_previous ? level + 0.05f * (std::fabs(y_timing) - level) : std::fabs(y_timing);
    double late = 0.0;
    if (loud && have_previous && mid_frame >= 0 && (previous < 0.0f) != (y_timing < 0.0f) &&
        std::fabs(previous - y_timing) > level) {
      // Only a transition tells the timing: the value half way back is read now.
      float mid, mid_env;
      bank_evaluate(b, false, static_cast<int>(n - mid_frame));
      bank_read(b, w, mid, mid_env);
      late = std::clamp(-static_cast<double>(mid) / (previous - y_timing), -0.5, 0.5);
    }
    step = std::clamp(step - period_gain * late * step, 0.9 * period, 1.1 * period);
    const double next = centre + step - gain * late * step;
    mid_frame = std::llround((centre + next) / 2.0 + half_window);
    centre = next;
    centre_frame = std::max<int64_t>(n + 1, std::llround(centre + half_window));
    // The bank holds two windows: half a step back lies within them, but for a window
    // shorter than a bit half a long step can lie further back; that transition goes untimed.
    if (mid_frame <= n || mid_frame >= centre_frame || centre_frame - mid_frame > b.keep - b.window)
      mid_frame = -1;
    previous = y_timing;
    have_previous = true;
  }
  if (learning) learn_first();
  // The coherent readings serve when the template held all along; a burst on which it lost
  // hold more than now and then (wow) is read without phase throughout.
  bit_readings read{std::move(bits), std::move(coherent), std::move(envelope), std::move(tracked)};
  return keep_reading(read, std::move(centres), cr, b, quiet_cut, 200);
}

// Reads the bits of one burst at the centres given. Each bit is read both ways, by phase-free
// amplitudes and coherently; the coherent values are used when the burst keeps its phase. The
// coherent reading refers each correlation to the bit's own start, to a fraction of a frame: on
// a tape every bit starts at the same point of its waveform, so while the centres follow the
// tape through wow and drift, the correlations of a tone stay the same bit after bit.
soft_bits read_burst(const frame_supply& r, const channel_weights& w, const levels& found,
                     double nominal, double period, const std::vector<double>& centres) {
  const int window = bit_window(w, period);
  const int64_t frames = frame_count(r) + window + b_pad(r);
  tone_bank b = make_bank(r, nominal / period, window, max_harmonics);
  const double half_window = (window - 1) / 2.0;
  // The template is first the mean of the first bits of each tone, then a running mean over
  // about 32 bits, which follows slow changes of the tape's response.
    constexpr double learn_rate = 1.0 / 32.0;

  const size_t most = centres.size();
  std::vector<float> bits, coherent, envelope;
  std::vector<double> read_at;   // where each bit was read
  std::vector<uint8_t> tracked;  // per coherent bit after the first ones: the template held
  bits.reserve(most);
  coherent.reserve(most);
  envelope.reserve(most);
  read_at.reserve(most);
  tracked.reserve(most);
  // Bits quieter than this lie outside the tone: they do not teach the template.
  const float quiet_cut = static_cast<float>(std::sqrt(found.quiet * found.loud));
  coherent_reader cr = start_reading(b, w);
  std::vector<cdouble> first_sums;  // the correlators at the first learn_bits bits
  bool learning = true;  // the templates are still first learnt, from the bits learn_from on
  size_t learn_from = 0;
  size_t zeros = 0;      // loud 0 bits among them
  const size_t streams = static_cast<size_t>(b.streams);
  std::vector<cdouble> own(streams);  // the correlations referred to the bit's start
  auto learn_first = [&] {
    // Mean per tone of the first bits, by their phase-free reading, then again by their reading
    // against those means: a few bits that noise turned over no longer blur the templates.
    const size_t n = bits.size() - learn_from;
    std::vector<uint8_t> tone_of(n);
    for (size_t k = 0; k < n; ++k) tone_of[k] = bits[learn_from + k] > 0.0f ? 1 : 0;
    for (int round = 0; round < 2; ++round) {
      mean_templates(b, first_sums, envelope, learn_from, quiet_cut,
                     [&](size_t k) { return static_cast<int>(tone_of[k - learn_from]); }, cr.ref);
      for (size_t k = 0; k < n; ++k)
        tone_of[k] = coherent_d(b, w, cr.ref, &first_sums[k * streams]) > 0.0 ? 1 : 0;
    }
    // A first bit whose tone the mean does not foretell (the timing still settling, the tape
    // speeding up) is read without phase, as a bit the template lost later on.
    for (size_t k = 0; k < n; ++k) {
      coherent.push_back(static_cast<float>(coherent_d(b, w, cr.ref, &first_sums[k * streams])));
      const size_t i = static_cast<size_t>((cr.strongest * 2 + tone_of[k]) * b.harmonics);
      const cdouble z = times(first_sums[k * streams + i], std::conj(cr.ref[i]));
      const double size = std::sqrt(std::norm(z));
      tracked.push_back(envelope[learn_from + k] < quiet_cut || !(size > 0.0) || z.real() > 0.8 * size ? 1 : 0);
    }
    first_sums.clear();
  };
  int64_t start = 0;
  if (!centres.empty())
    start = std::max<int64_t>(0, std::llround(centres.front() + half_window) - window - b.hp_length - 4);
  bank_begin(b, r, start);
  int64_t last_read = -1;
  const std::array<cfloat, phase_size>& table = phasor_table();
  // A fine timing loop on the tones' phase: a centre off by e frames turns the correlation of
  // tone t's fundamental against its template by w_t e, which the template measures to a small
  // part of a frame at every bit (the transitions that set the centres come only now and then,
  // and read the timing far less finely). The loop follows what the smoothing of the centres
  // left: wow and flutter faster than it could follow, and its noise.
  constexpr double fine_gain = 0.1, fine_rate_gain = fine_gain * fine_gain / 4.0;
  double fine = 0.0, fine_rate = 0.0;
  // Half a 2400 Hz cycle either way: past that the phase could be a cycle off.
  const double fine_reach = 0.5 * 4294967296.0 / static_cast<double>(b.increment[static_cast<size_t>(b.harmonics)]);
  constexpr double leak = 1.0 / 256.0;
  const int c_strong = cr.strongest;
  std::array<int, 2> learnt{};
  constexpr int steer_after = 16;
  constexpr int reference_bits = 8;  // bits each template has learnt from, while it is first learnt
  // Moves the fine loop by the phase error of tone's fundamental on the strongest channel: the
  // sine of the error, as the error while it is small, in frames.
  // While the templates are first learnt they are made of the very bits the loop moves, and a
  // rate learnt then would only chase them: the loop keeps to its first order until they stand.
  auto fine_step = [&](int tone, bool learning) {
    const size_t i = static_cast<size_t>((c_strong * 2 + tone) * b.harmonics);
    const cdouble z = times(own[i], std::conj(cr.ref[i]));
    const double size = std::sqrt(std::norm(z));
    const double per_frame =
        2.0 * std::numbers::pi *
        (static_cast<double>(b.increment[static_cast<size_t>(tone * b.harmonics)]) / 4294967296.0);
    if (!(size > 0.0) || !(per_frame > 0.0)) return;
    const double error = -z.imag() / size / per_frame;
    if (!learning)
      fine_rate = std::clamp(fine_rate + fine_rate_gain * error, -0.02 * period, 0.02 * period);
    fine = std::clamp(fine + fine_gain * error + fine_rate, -fine_reach, fine_reach);
  };
  for (double coarse : centres) {
    // The centres hold the burst's timing on the whole, the fine loop what they miss over a few
    // bits: it leaks back to them over some 256 bits, and the templates take up any lasting
    // difference (they were learnt where the first bits were read).
    fine -= fine * leak;
    fine_rate -= fine_rate * leak;
    const double centre = coarse + fine;
    const int64_t n = std::max<int64_t>(last_read + 1, std::llround(centre + half_window));
    if (n >= frames) break;
    last_read = n;
    bank_advance(b, r, n);
    bank_evaluate(b, true);
    // The phase-free reading takes the fundamentals only: it serves the first bits that teach
    // the templates, and bursts whose phase wanders, where the harmonics' phase wanders three
    // and five times as fast.
    float y, env;
    bank_read(b, w, y, env);
    bits.push_back(y);
    read_at.push_back(centre);
    // The tone amplitudes, weighed: the envelope bank_read gives (a channel of weight 0 adds 0).
    envelope.push_back(env);
    const bool loud = env >= quiet_cut;
    // The bank's correlations are referred to its oscillators' phase at the window's first
    // frame; turned back by the phase at the bit's own start (the centre less half a window, to
    // a fraction of a frame), they no longer depend on where the bit lies.
    const double begin = centre - half_window - static_cast<double>(b.first);
    for (int t = 0; t < 2; ++t)
      for (int h = 0; h < b.harmonics; ++h) {
        const size_t i = static_cast<size_t>(t * b.harmonics + h);
        // The phase in turns, to the 4096 steps of the phasor table (a tenth of a degree).
        const double turns = begin * (static_cast<double>(b.increment[i]) / 4294967296.0);
        const double part = turns - std::floor(turns);
        const size_t step = static_cast<size_t>(part * phase_size) & (phase_size - 1);
        const cdouble by = std::conj(cdouble(table[step]));
        for (int c = 0; c < b.channels; ++c) {
          const size_t at = static_cast<size_t>(c * 2 * b.harmonics) + i;
          own[at] = times(b.sum[at], by);
        }
      }
    // The tone of this bit, and the fine timing error it shows against that tone's template.
    int tone = y > 0.0f ? 1 : 0;
    bool steer = false;
    if (learning) {
      // While the templates are learnt, the loop steers by the mean of each tone's first eight
      // bits, then held: a reference made of the very bits the loop moves would only chase them.
      // At the end the first bits are read against the mean of them all.
      first_sums.insert(first_sums.end(), own.begin(), own.end());
      if (loud) {
        const size_t t = static_cast<size_t>(tone);
        steer = learnt[t] >= reference_bits;
        if (steer) {
          fine_step(tone, false);
        } else {
          const double alpha = 1.0 / static_cast<double>(++learnt[t]);
          coherent_learn(b, cr, own.data(), tone, alpha);
        }
      }
      zeros += loud && y < 0.0f ? 1 : 0;
      learning = !learnt_enough(bits.size(), zeros);
      if (!learning) learn_first();
      else slide_learning(first_sums, streams, learn_from, coherent, tracked);
    } else {
      const double yc = coherent_d(b, w, cr.ref, own.data());
      coherent.push_back(static_cast<float>(yc));
      // Where the template lags (a tone whose phase wanders), the bits are read without phase
      // and the template learns from those readings.
      const bool held = cr.recent_total <= 0.0 || cr.recent_agree > 0.8 * cr.recent_total;
      tracked.push_back(held ? 1 : 0);
      tone = (held ? yc : y) > 0.0 ? 1 : 0;
      if (loud) {
        coherent_score(b, w, cr, own.data(), tone);
        // A template learnt from a few noisy bits would steer the loop astray.
        if (held && learnt[static_cast<size_t>(tone)]++ >= steer_after) fine_step(tone, false);
        coherent_learn(b, cr, own.data(), tone, learn_rate);
      }
    }
  }
  if (learning) learn_first();
  // The coherent readings serve when the template held all along; a burst on which it lost
  // hold more than now and then is read without phase throughout.
  bit_readings read{std::move(bits), std::move(coherent), std::move(envelope), std::move(tracked)};
  return keep_reading(read, std::move(read_at), cr, b, quiet_cut, 10);
}

}  // namespace matched
