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
  const channel_weights w = weigh_channels(amp, r.channels);
  if (stereo) {
    const size_t count = amp[0].size();
    env.resize(count);
    dominance.resize(count);
    for (size_t k = 0; k < count; ++k) {
      float d = 0, e = 0;
      for (int c = 0; c < 2; ++c) {
        const float vc = w.v[static_cast<size_t>(c)];
        d += vc * (amp[static_cast<size_t>(c * 2 + 1)][k] - amp[static_cast<size_t>(c * 2)][k]);
        e += vc * (amp[static_cast<size_t>(c * 2 + 1)][k] + amp[static_cast<size_t>(c * 2)][k]);
      }
      env[k] = e;
      dominance[k] = e > 0 ? std::fabs(d) / e : 0.0f;
    }
    amp.clear();
    amp.shrink_to_fit();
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
  for (size_t i = 0; i < bursts.size(); ++i) {
    const burst& u = bursts[i];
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
    const soft_bits soft =
        read_burst(r, w, found, nominal, period, from, signal_end + 4.0 * period);
    const std::vector<framed_byte> bytes = frame_bytes(soft.value, soft.envelope, found);
    reading.bursts.push_back(place_bytes(soft, bytes, signal_begin, signal_end, reading.frames,
                                              nominal));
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
