// The loop over the bursts of a recording, for the matched decoder (matched.hpp has the outline,
// matched_stages.hpp the stages): a first pass reads the tones' amplitudes every half bit for the
// channel weights and carrier detection; then per burst the timing at its start, its bits and
// its bytes. It promises a reading whose bursts and bytes lie in order, each byte at the frame
// where its start bit begins.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "demodulator/matched.hpp"
#include "demodulator/matched_stages.hpp"

namespace matched {
namespace {

// The frame of the recording at banks' frame x, within the recording.
int64_t recording_frame(double x, int hp_delay, int64_t frames) {
  const int64_t f = std::llround(x) - hp_delay;
  return std::clamp<int64_t>(f, 0, std::max<int64_t>(0, frames - 1));
}

// The speed along a burst from the pace of its bits: per stretch of speed_stretch bits within
// the tone, nominal frames a bit over the frames the timing loop put between their centres.
constexpr size_t speed_stretch = 32;

void measure_speeds(std::vector<speed_reading>& out, const soft_bits& soft, double nominal,
                    double signal_begin, double signal_end, int64_t frames) {
  const std::vector<double>& centre = soft.centre;
  size_t k = 0;
  while (k < centre.size() && centre[k] < signal_begin) ++k;
  for (; k + speed_stretch < centre.size() && centre[k + speed_stretch] < signal_end;
       k += speed_stretch) {
    const double spread = centre[k + speed_stretch] - centre[k];
    if (spread <= 0.0) continue;
    out.push_back({recording_frame((centre[k] + centre[k + speed_stretch]) / 2.0, soft.hp_delay,
                                   frames),
                   static_cast<float>(nominal * speed_stretch / spread)});
  }
}

// The bytes of one burst's bits, where they lie in the recording: each at the start of its
// start bit, half a step before that bit's centre.
burst_reading place_bytes(const soft_bits& soft, const std::vector<framed_byte>& bytes,
                          double signal_begin, double signal_end, int64_t frames,
                          double nominal) {
  burst_reading burst;
  burst.first_frame = recording_frame(signal_begin, soft.hp_delay, frames);
  burst.last_frame = recording_frame(signal_end - 1.0, soft.hp_delay, frames);
  burst.bytes.reserve(bytes.size());
  burst.starts.reserve(bytes.size());
  burst.confidence.reserve(bytes.size());
  for (const framed_byte& b : bytes) {
    // A byte has its start bit and eight data bits, so the bit after its start bit is there.
    const double centre = soft.centre[b.bit];
    const double begin = centre - (soft.centre[b.bit + 1] - centre) / 2.0;
    burst.bytes.push_back(b.value);
    burst.starts.push_back(recording_frame(begin, soft.hp_delay, frames));
    burst.confidence.push_back(b.confidence);
  }
  if (!burst.starts.empty()) {
    burst.first_frame = std::min(burst.first_frame, burst.starts.front());
    burst.last_frame = std::max(burst.last_frame, burst.starts.back());
  }
  burst.last_frame = std::max(burst.last_frame, burst.first_frame);
  measure_speeds(burst.speeds, soft, nominal, signal_begin, signal_end, frames);
  return burst;
}

// One reading of a burst, framed.
struct framed_burst {
  soft_bits soft;
  std::vector<framed_byte> bytes;
  size_t weak = 0;        // bytes the framer is unsure of
  double clarity = 0.0;   // the bits' level over their spread, on the tone
};

framed_burst framed(soft_bits soft, const levels& found) {
  framed_burst f;
  f.bytes = frame_bytes(soft.value, soft.envelope, found);
  for (const framed_byte& b : f.bytes) f.weak += b.confidence < 2.0f ? 1 : 0;
  const float cut = static_cast<float>(std::sqrt(found.quiet * found.loud));
  std::vector<float> mags;
  for (size_t k = 0; k < soft.value.size(); ++k)
    if (soft.envelope[k] >= cut) mags.push_back(std::fabs(soft.value[k]));
  const float m = median_of(mags);
  for (float& v : mags) v = std::fabs(v - m);
  const float spread = 1.4826f * median_of(std::move(mags));
  f.clarity = spread > 0.0f ? m / spread : 0.0;
  f.soft = std::move(soft);
  return f;
}

// Whether reading a reads the burst better than b: fewer bytes it is unsure of, then its bits
// clearer by a tenth (each reading's own noise decides how sure its bytes look, so their
// confidences are no measure across readings).
bool surer(const framed_burst& a, const framed_burst& b) {
  return a.weak < b.weak || (a.weak == b.weak && a.clarity > 1.1 * b.clarity);
}

// The bits and bytes of one burst. A steady tape is read as it always was, with a timing loop
// and templates that follow the tones' phase; where the templates lost hold there (wow,
// flutter, drift), the burst is read again with the timing smoothed over the whole burst and
// the templates referred to each bit's start, and the reading whose bytes the framer is surer of
// is kept.
framed_burst read_burst_moving(const pcm_recording& r, const channel_weights& w,
                               const levels& found, double nominal, double period, double from,
                               double end) {
  framed_burst best = framed(read_burst_steady(r, w, found, nominal, period, from, end), found);
  if (best.soft.coherent) return best;
  const bit_track track = track_bits(r, w, found, nominal, period, from, end);
  // The bandwidth that explains the transitions best follows their noise as well as the tape:
  // the bits are read at centres smoothed as narrowly as a steady tape wants, and again at the
  // best bandwidth's where the templates did not hold well there.
  constexpr double steady = 1e-7;
  std::vector<double> narrow;
  if (track.bandwidth > steady) {
    narrow = smooth_centres(track.obs, track.bits, from, period, nullptr, steady);
    reach_end(narrow, end, period);
  }
  framed_burst again = framed(
      read_burst(r, w, found, nominal, period, track.bandwidth > steady ? narrow : track.centres),
      found);
  if (surer(again, best)) best = std::move(again);
  if (track.bandwidth > steady && (!best.soft.coherent || best.soft.agree < 0.95)) {
    framed_burst wide = framed(read_burst(r, w, found, nominal, period, track.centres), found);
    if (surer(wide, best)) best = std::move(wide);
  }
  return best;
}

// The channel weights of one burst, from the fundamentals of its hops [from, to) (half a bit
// apart). A channel that carries the tone later than the other by a good part of a bit would
// blur every transition the two read together, and a much weaker one adds little: in either
// case the burst is read on the better channel alone, so that a stereo reading is never worse
// than the better channel's.
channel_weights weigh_burst(const std::vector<std::vector<float>>& amp, int64_t from, int64_t to,
                            const channel_weights& overall, const std::array<double, 2>& noise_power,
                            double& quiet_scale) {
  quiet_scale = 1.0;
  const size_t n = amp[0].size();
  const size_t a = static_cast<size_t>(std::clamp<int64_t>(from, 0, static_cast<int64_t>(n)));
  const size_t b = static_cast<size_t>(std::clamp<int64_t>(to, 0, static_cast<int64_t>(n)));
  std::vector<std::vector<float>> part(4);
  for (size_t c = 0; c < 4; ++c) part[c].assign(amp[c].begin() + static_cast<std::ptrdiff_t>(a),
                                                amp[c].begin() + static_cast<std::ptrdiff_t>(b));
  if (part[0].empty()) return overall;
  // Each channel's tone power: at every hop, the power of the tone both channels together
  // hear louder less that of the other, which noise alone gives nothing on the mean; over its
  // noise power between the bursts (where there is no quiet stretch, the quieter tone's).
  channel_weights w = overall;
  if (noise_power[0] > 0.0 && noise_power[1] > 0.0) {
    std::array<double, 2> power{};
    for (size_t k = 0; k < part[0].size(); ++k) {
      const double d = overall.v[0] * (part[1][k] - part[0][k]) + overall.v[1] * (part[3][k] - part[2][k]);
      for (size_t c = 0; c < 2; ++c) {
        const double hi = d > 0 ? part[c * 2 + 1][k] : part[c * 2][k];
        const double lo = d > 0 ? part[c * 2][k] : part[c * 2 + 1][k];
        power[c] += hi * hi - lo * lo;
      }
    }
    for (size_t c = 0; c < 2; ++c)
      w.v[c] = static_cast<float>(std::sqrt(std::max(0.0, power[c] / static_cast<double>(part[0].size()))) /
                                  noise_power[c]);
    const float top = std::max(w.v[0], w.v[1]);
    if (!(top > 0.0f) || !std::isfinite(top)) return overall;
    for (float& v : w.v) v /= top;
  } else {
    w = weigh_channels(part, 2);
  }
  const size_t better = w.v[1] > w.v[0] ? 1 : 0, other = 1 - better;
  // The levels carrier detection found are on the scale of the overall weights: the burst's
  // weights keep its tone at the same level.
  // The silence level moves with the noise the weights take in: the quieter tone of each hop
  // is noise alone.
  auto rescale = [&] {
    std::array<float, 2> loud{}, noise{};
    for (size_t c = 0; c < 2; ++c) {
      std::vector<float> env(part[0].size()), low(part[0].size());
      for (size_t k = 0; k < env.size(); ++k) {
        env[k] = part[c * 2][k] + part[c * 2 + 1][k];
        low[k] = std::min(part[c * 2][k], part[c * 2 + 1][k]);
      }
      loud[c] = median_of(std::move(env));
      noise[c] = median_of(std::move(low));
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
    for (size_t k = 1; k + 1 < part[0].size(); ++k) {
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

}  // namespace

// Reads every burst of r (at a baud and rate the caller has checked) into reading.
void read_recording(tape_reading& reading, const pcm_recording& r, int32_t baud) {
  reading.rate = r.rate;
  reading.frames = frame_count(r);
  reading.bursts.clear();
  const double nominal = static_cast<double>(r.rate) / baud;  // samples per bit
  const int window = std::max(2, static_cast<int>(std::lround(nominal)));
  // The banks' time axis runs on past the last frame until every window has covered it.
  const int64_t frames = frame_count(r) + window + b_pad(r);

  // Pass 1: fundamental amplitudes per channel every half bit, for the channel weights and the
  // carrier.
  // Carrier needs no harmonics and no fine timing, so above 16 kHz it reads every other frame
  // (the tones stay far below the halved Nyquist frequency).
  const int stride = r.rate >= 16000 ? 2 : 1;
  const double coarse_bit = nominal / stride;  // in pass-1 frames
  const int coarse_window = std::max(2, static_cast<int>(std::lround(coarse_bit)));
  const int64_t coarse_frames = (frames + stride - 1) / stride;
  const int hop = std::max(1, static_cast<int>(std::lround(coarse_bit / 2.0)));
  // A mono recording needs no weights: its envelope is kept at once, and only a stereo one keeps
  // the amplitudes of both channels until they are weighed.
  const bool stereo = r.channels == 2;
  std::vector<std::vector<float>> amp(stereo ? 4 : 0);
  std::vector<float> env, dominance;
  {
    tone_bank b = make_bank(r, 1.0, coarse_window, 1, stride);
    const size_t expected = static_cast<size_t>(coarse_frames / hop + 1);
    for (auto& a : amp) a.reserve(expected);
    if (!stereo) {
      env.reserve(expected);
      dominance.reserve(expected);
    }
    bank_begin(b, r, 0);
    for (int64_t n = hop - 1; n < coarse_frames; n += hop) {
      bank_advance(b, r, n);
      bank_evaluate(b, false);
      if (stereo) {
        for (int c = 0; c < 2; ++c)
          for (int t = 0; t < 2; ++t) amp[static_cast<size_t>(c * 2 + t)].push_back(fundamental(b, c, t));
      } else {
        const float a0 = fundamental(b, 0, 0), a1 = fundamental(b, 0, 1);
        env.push_back(a0 + a1);
        dominance.push_back(a0 + a1 > 0 ? std::fabs(a1 - a0) / (a0 + a1) : 0.0f);
      }
    }
  }
  const channel_weights overall = weigh_channels(amp, r.channels);
  if (stereo) {
    const size_t count = amp[0].size();
    env.resize(count);
    dominance.resize(count);
    for (size_t k = 0; k < count; ++k) {
      float d = 0, e = 0;
      for (int c = 0; c < 2; ++c) {
        const float vc = overall.v[static_cast<size_t>(c)];
        d += vc * (amp[static_cast<size_t>(c * 2 + 1)][k] - amp[static_cast<size_t>(c * 2)][k]);
        e += vc * (amp[static_cast<size_t>(c * 2 + 1)][k] + amp[static_cast<size_t>(c * 2)][k]);
      }
      env[k] = e;
      dominance[k] = e > 0 ? std::fabs(d) / e : 0.0f;
    }
  }
  const size_t hops = env.size();
  // A window one bit long that straddles a bit boundary hears both tones; of two windows half a
  // bit apart one lies at least three quarters inside a bit, where one tone leads by half.
  for (size_t k = 0; k + 1 < hops; ++k) dominance[k] = std::max(dominance[k], dominance[k + 1]);
  const float dominance_median = median_of(std::move(dominance));
  levels found;
  const std::vector<burst> bursts =
      find_bursts(std::move(env), dominance_median, hop * stride, nominal, frames, found);
  // To the scale of the full-rate banks, whose windows sum stride times as many frames: a tone's
  // amplitude grows with the frames, that of noise with their square root.
  found.quiet *= std::sqrt(static_cast<double>(stride));
  found.loud *= stride;

  const int fine = std::max(1, static_cast<int>(std::lround(nominal / 4.0)));
  const int64_t margin = static_cast<int64_t>(std::ceil(16.0 * nominal));
  const int64_t lead = static_cast<int64_t>(std::ceil(400.0 * nominal));
  // Each channel's noise power where there is no tone: the hops between the bursts.
  std::array<double, 2> noise_power{};
  if (stereo) {
    std::vector<uint8_t> quiet(amp[0].size(), 1);
    for (const burst& u : bursts)
      for (int64_t k = std::max<int64_t>(0, u.begin / (hop * stride) - 8);
           k < std::min<int64_t>(static_cast<int64_t>(quiet.size()), u.end / (hop * stride) + 8); ++k)
        quiet[static_cast<size_t>(k)] = 0;
    for (size_t c = 0; c < 2; ++c) {
      std::vector<float> p;
      for (size_t k = 0; k < quiet.size(); ++k)
        if (quiet[k]) p.push_back(0.5f * (amp[c * 2][k] * amp[c * 2][k] + amp[c * 2 + 1][k] * amp[c * 2 + 1][k]));
      // Few quiet hops tell nothing: the weights are then the quieter tone's.
      noise_power[c] = p.size() >= 64 ? median_of(std::move(p)) : 0.0;
    }
  }
  for (size_t i = 0; i < bursts.size(); ++i) {
    const burst& u = bursts[i];
    // The channels are weighed again on the burst's own tone: a channel's level and noise can
    // change from one part of a tape to the next, and the start of a recording says little.
    double quiet_scale = 1.0;
    const channel_weights w =
        stereo ? weigh_burst(amp, u.begin / (hop * stride), u.end / (hop * stride), overall, noise_power, quiet_scale)
               : overall;
    levels heard = found;
    heard.quiet *= quiet_scale;
    const int64_t lower = i == 0 ? 0 : (bursts[i - 1].end + u.begin) / 2;
    const int64_t upper = i + 1 == bursts.size() ? frames : (u.end + bursts[i + 1].begin) / 2;
    // The start: timing from the first 400 bits, and the rise of the envelope.
    const int64_t s_from = std::max(lower, u.begin - margin);
    const int64_t s_to = std::min(upper, std::min(u.end, u.begin + lead) + margin);
    const region start = scan_region(r, w, window, s_from, s_to, fine);
    const double rise =
        fit_edge(start, window, std::max(s_from, u.begin - margin / 2),
                 std::min(s_to, u.begin + margin / 2), true);
    // The end: the fall of the envelope.
    const int64_t e_from = std::max(lower, u.end - margin);
    const int64_t e_to = std::min(upper, u.end + margin);
    const region finish = scan_region(r, w, window, e_from, e_to, fine);
    const double fall = fit_edge(finish, window, std::max(e_from, u.end - margin / 2),
                                 std::min(e_to, u.end + margin / 2), false);
    // A window ending at frame rise just starts to cover the tone, one ending at fall just
    // starts to leave it: the tone occupies the frames [rise, fall).
    const double signal_begin = rise;
    const double signal_end = fall;
    if (signal_end - signal_begin < 9.0 * nominal) continue;
    double period = nominal, centre = 0.0;
    const int64_t lead_end = std::min<int64_t>(static_cast<int64_t>(signal_end), u.begin + lead);
    const double speed = estimate_speed(start, static_cast<int64_t>(signal_begin), lead_end, r.rate);
    if (estimate_timing(start, window, nominal, speed, static_cast<int64_t>(signal_begin),
                        lead_end, period, centre)) {
      // The bit centre nearest to where the first bit's centre should lie.
      const double want = signal_begin + period / 2.0;
      centre += std::round((want - centre) / period) * period;
    } else {
      period = nominal / speed;
      centre = signal_begin + period / 2.0;
    }
    // A few bits on either side: the framing sees where the tone starts and ends.
    // Not before the recording's first frame, where the windows have nothing to read.
    double from = centre - 4.0 * period;
    while (from - (window - 1) / 2.0 < 0.0) from += period;
    const double end = signal_end + 4.0 * period;
    const framed_burst read = read_burst_moving(r, w, heard, nominal, period, from, end);
    reading.bursts.push_back(place_bytes(read.soft, read.bytes, signal_begin, signal_end,
                                         reading.frames, nominal));
  }
}

}  // namespace matched

namespace {

int64_t reading_size(const tape_reading& reading) {
  int64_t n = 0;
  for (const burst_reading& burst : reading.bursts) n += static_cast<int64_t>(burst.bytes.size());
  return n;
}

}  // namespace

int32_t read_pcm_matched(tape_reading& reading, const pcm_recording& r, int32_t baud) {
  if (baud != 300 && baud != 600 && baud != 1200) return -1;
  if (r.rate < 8000 || r.rate > 768000) return -1;
  matched::read_recording(reading, r, baud);
  return static_cast<int32_t>(reading_size(reading));
}

int32_t decode_pcm_matched(std::vector<uint8_t>& out, const pcm_recording& r, int32_t baud) {
  tape_reading reading;
  if (read_pcm_matched(reading, r, baud) < 0) return -1;
  return static_cast<int32_t>(reading_bytes(reading, out));
}

int32_t read_wav_matched(tape_reading& reading, const std::string& path, int32_t baud) {
  input_file input = open_input(path);
  return read_wav_matched(reading, input, baud);
}

int32_t read_wav_matched(tape_reading& reading, input_file& input, int32_t baud) {
  if (baud != 300 && baud != 600 && baud != 1200) return -1;
  const std::string& path = input.name;
  try {
    pcm_recording recording;
    if (!load_pcm(input, recording)) {
      if (input.too_big)
        std::fprintf(stderr, "Cannot decode %s: more than 4 GiB from a pipe or device\n",
                     path.c_str());
      else
        std::fprintf(stderr, "Cannot open %s\n", path.c_str());
      return -1;
    }
    if (recording.rate < 8000 || recording.rate > 768000) {
      std::fprintf(stderr, "Unsupported sample rate %d Hz in %s\n", recording.rate, path.c_str());
      return -1;
    }
    return read_pcm_matched(reading, recording, baud);
  } catch (const std::bad_alloc&) {
    // The same words as the default decoder's; nothing of this recording is kept.
    reading.bursts.clear();
    std::fprintf(stderr, "Cannot decode %s: out of memory\n", path.c_str());
    return -1;
  }
}

int32_t decode_wav_matched(std::vector<uint8_t>& out, const std::string& path, int32_t baud) {
  input_file input = open_input(path);
  return decode_wav_matched(out, input, baud);
}

int32_t decode_wav_matched(std::vector<uint8_t>& out, input_file& input, int32_t baud) {
  const std::string& path = input.name;
  tape_reading reading;
  if (read_wav_matched(reading, input, baud) < 0) return -1;
  const size_t before = out.size();
  try {
    return static_cast<int32_t>(reading_bytes(reading, out));
  } catch (const std::bad_alloc&) {
    out.resize(before);
    std::fprintf(stderr, "Cannot decode %s: out of memory\n", path.c_str());
    return -1;
  }
}
