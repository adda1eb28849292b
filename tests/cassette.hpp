// A cassette-like chain for worn-tape material in the tests and benchmarks, seeded, so that every
// outcome is fixed. Its input is a tape: the program's own clean recording (tape_of), or bursts
// of bytes as the machine writes them (written: square waves, every bit 1200 / baud slots of
// four half-cycles of 1/4800 s, one start bit, eight data bits least significant first, one or
// two stop bits). wear_out then plays it:
//
//   tape:      + hiss, the band limit of head and amplifier, level changes and dropouts (all in
//              tape time, so that a dropout can be put into a chosen block)
//   playback:  speed, drift, wow and flutter (sinusoidal, and random), the tape read at a
//              varying rate into the recording's own rate, by cubic interpolation after an
//              anti-alias low-pass
//   recording: the deck's response (a high-pass and a resonant low-pass, causal), a second
//              channel (weaker, dead, later, turned over, or first), hum, polarity, then white
//              noise per channel, quantised to 8 or 16 bits, in a RIFF/WAVE file
//
// The white noise's SNR is the power of a square wave of the tone's amplitude over the noise's,
// whole band, as tests/matched_test.cpp measures it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "test_support.hpp"

namespace cassette {

// The tape's own rate: the program's recordings are made at it.
inline constexpr double tape_rate = 44100.0;

// A burst of tone: idle 1 bits (the leader), then the bytes.
struct burst {
  std::vector<uint8_t> bytes;
  int leader_bits = 40;
  double silence_before = 0.5;  // seconds of no tone before it
};

// The tape the machine writes of the bursts at baud, and trailing_silence seconds after them:
// +1 and -1, 0 where there is no tone, at tape_rate; each sample the mean of four points of its
// span, so that the edges fall between samples.
inline std::vector<double> written(const std::vector<burst>& bursts, int baud, int stop_bits,
                                   double trailing_silence = 0.5) {
  std::vector<int8_t> bits;  // 1, 0, or -1 for no tone
  for (const burst& b : bursts) {
    bits.insert(bits.end(), static_cast<size_t>(b.silence_before * baud), int8_t{-1});
    bits.insert(bits.end(), static_cast<size_t>(b.leader_bits), int8_t{1});
    for (uint8_t byte : b.bytes) {
      bits.push_back(0);
      for (int j = 0; j < 8; ++j) bits.push_back(static_cast<int8_t>((byte >> j) & 1));
      for (int j = 0; j < stop_bits; ++j) bits.push_back(1);
    }
  }
  bits.insert(bits.end(), static_cast<size_t>(trailing_silence * baud), int8_t{-1});
  auto level_at = [&bits, baud](double t) {
    const double bit_time = t * baud;
    const size_t k = static_cast<size_t>(bit_time);
    if (k >= bits.size() || bits[k] < 0) return 0.0;
    // Half-cycles of 1/4800 s from the start of the bit.
    const int h = static_cast<int>((bit_time - static_cast<double>(k)) * 4800.0 / baud) % 4;
    if (bits[k] == 1) return h == 0 || h == 2 ? 1.0 : -1.0;
    return h < 2 ? 1.0 : -1.0;
  };
  constexpr int points = 4;
  const double seconds = static_cast<double>(bits.size()) / baud;
  std::vector<double> tape(static_cast<size_t>(seconds * tape_rate));
  for (size_t i = 0; i < tape.size(); ++i) {
    double v = 0.0;
    for (int k = 0; k < points; ++k)
      v += level_at((static_cast<double>(i) + (k + 0.5) / points) / tape_rate);
    tape[i] = v / points;
  }
  return tape;
}

// The program's own 8-bit samples at 44100 Hz as a tape, from -1 to +1.
inline std::vector<double> tape_of(const std::vector<uint8_t>& samples) {
  std::vector<double> tape(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) tape[i] = (samples[i] - 127.5) / 127.5;
  return tape;
}

// A stretch of tape that has lost its oxide, or a crease: the level falls to depth (of the
// tone) for length seconds from at (in seconds of tape), on ramps of ramp seconds either side.
struct dropout {
  double at = 0.0;
  double length = 0.002;
  double depth = 0.0;
  double ramp = 0.0005;
};

struct wear {
  int32_t rate = 44100;        // of the recording
  int32_t bits = 16;           // 8 or 16
  double amplitude = 0.4;      // of the tone, as a fraction of full scale
  double speed = 1.0;          // > 1: the tape plays fast
  double drift = 0.0;          // the speed's change from the first frame to the last, relative
  double wow_depth = 0.0, wow_hz = 0.0;          // a slow swing of the speed
  double flutter_depth = 0.0, flutter_hz = 0.0;  // a fast one
  double flutter_rms = 0.0;    // random flutter, rms, its noise low-passed twice at 20 Hz
  double low_hz = 0.0;         // the tape's band limit: a high-pass (0: none) ...
  double high_hz = 0.0;        // ... and a low-pass (0: none but the anti-alias one)
  double deck_low_hz = 0.0;    // the deck's response: a first-order high-pass (0: none) ...
  double deck_high_hz = 0.0;   // ... and a resonant low-pass of Q deck_q (0: none)
  double deck_q = 0.8;
  double hiss_db = 99.0;       // tape hiss, tone over hiss, before the band limit
  double level_swing = 0.0;    // the level swings by this fraction ...
  double level_hz = 0.25;      // ... at this rate
  std::vector<dropout> dropouts = {};
  bool stereo = false;
  double right_gain = 1.0;     // of the right channel: 0.5 is 6 dB weaker, 0 a dead channel
  double right_delay_ms = 0.0; // the right channel lags the left by this much
  bool right_invert = false;   // the right channel turned over
  bool right_first = false;    // the channels stored the other way round
  double hum = 0.0;            // 50 Hz, relative to the tone's amplitude
  bool invert = false;         // both channels turned over
  double snr_db = 99.0;        // white noise, per channel, last
  uint32_t seed = 1;
};

// A biquad section (direct form I).
struct biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

inline biquad butterworth(double cutoff, double rate, bool high) {
  const double w = std::tan(std::numbers::pi * cutoff / rate), q = std::numbers::sqrt2 / 2.0;
  const double n = 1.0 / (1.0 + w / q + w * w);
  biquad f;
  if (high) {
    f.b0 = n;
    f.b1 = -2.0 * n;
    f.b2 = n;
  } else {
    f.b0 = w * w * n;
    f.b1 = 2.0 * f.b0;
    f.b2 = f.b0;
  }
  f.a1 = 2.0 * (w * w - 1.0) * n;
  f.a2 = (1.0 - w / q + w * w) * n;
  return f;
}

// The bilinear low-pass biquad of the given Q: above 0.71 it rises before it falls, as a deck's
// response does.
inline biquad resonant_low_pass(double cutoff, double rate, double q) {
  const double w = 2.0 * std::numbers::pi * cutoff / rate;
  const double alpha = std::sin(w) / (2.0 * q), c = std::cos(w), a0 = 1.0 + alpha;
  biquad f;
  f.b0 = (1.0 - c) / 2.0 / a0;
  f.b1 = (1.0 - c) / a0;
  f.b2 = f.b0;
  f.a1 = -2.0 * c / a0;
  f.a2 = (1.0 - alpha) / a0;
  return f;
}

// A deck's playback response on one channel, sample by sample: causal, so the edges move.
struct deck_response {
  double high_a = 0.0, prev = 0.0, y = 0.0;  // the high-pass (high_a 0: none)
  bool low = false;
  biquad low_pass;
  explicit deck_response(const wear& w) {
    if (w.deck_low_hz > 0.0) high_a = std::exp(-2.0 * std::numbers::pi * w.deck_low_hz / w.rate);
    low = w.deck_high_hz > 0.0;
    if (low) low_pass = resonant_low_pass(w.deck_high_hz, w.rate, w.deck_q);
  }
  double run(double x) {
    if (high_a > 0.0) {
      y = high_a * (y + x - prev);
      prev = x;
      x = y;
    }
    return low ? low_pass.run(x) : x;
  }
};

// Filters in place, forwards then backwards, so the edges do not move (no phase shift).
inline void filter_both_ways(std::vector<double>& x, double cutoff, double rate, bool high) {
  biquad f = butterworth(cutoff, rate, high);
  for (double& v : x) v = f.run(v);
  f = butterworth(cutoff, rate, high);
  for (size_t i = x.size(); i-- > 0;) x[i] = f.run(x[i]);
}

inline double cubic_at(const std::vector<double>& x, double p) {
  const double floor_p = std::floor(p);
  const long i = static_cast<long>(floor_p);
  const double t = p - floor_p;
  auto at = [&x](long k) {
    return x[static_cast<size_t>(std::clamp<long>(k, 0, static_cast<long>(x.size()) - 1))];
  };
  const double y0 = at(i - 1), y1 = at(i), y2 = at(i + 1), y3 = at(i + 2);
  // Catmull-Rom: passes through the samples, continuous slope.
  return y1 + 0.5 * t * (y2 - y0 + t * (2.0 * y0 - 5.0 * y1 + 4.0 * y2 - y3 +
                                        t * (3.0 * (y1 - y2) + y3 - y0)));
}

// The tape (at tape_rate) through the chain, as the bytes of a WAV file.
inline std::vector<uint8_t> wear_out(std::vector<double> tape, const wear& w) {
  test_support::gauss hiss(w.seed * 7919u + 1u);
  if (w.hiss_db < 90.0) {
    const double sigma = std::pow(10.0, -w.hiss_db / 20.0);
    for (double& v : tape) v += sigma * hiss.next();
  }
  if (w.low_hz > 0.0) filter_both_ways(tape, w.low_hz, tape_rate, true);
  // The low-pass also keeps the playback's resampling from folding the square wave's
  // harmonics back into the band.
  const double anti_alias = 0.42 * std::min<double>(w.rate, tape_rate);
  const double high = w.high_hz > 0.0 ? std::min(w.high_hz, anti_alias) : anti_alias;
  filter_both_ways(tape, high, tape_rate, false);
  filter_both_ways(tape, high, tape_rate, false);

  for (size_t i = 0; i < tape.size(); ++i) {
    const double t = static_cast<double>(i) / tape_rate;
    double gain = 1.0 + w.level_swing * std::sin(2.0 * std::numbers::pi * w.level_hz * t);
    for (const dropout& d : w.dropouts) {
      double inside = 0.0;  // 1 in the dropout, 0 outside, linear on the ramps
      if (t > d.at - d.ramp && t < d.at + d.length + d.ramp)
        inside = std::clamp(std::min(t - (d.at - d.ramp), d.at + d.length + d.ramp - t) / d.ramp,
                            0.0, 1.0);
      gain *= 1.0 - inside * (1.0 - d.depth);
    }
    tape[i] *= gain;
  }

  // Playback: frame k of the recording reads the tape at position p (in tape samples).
  const double duration = static_cast<double>(tape.size()) / tape_rate / w.speed;
  const double delay = w.right_delay_ms / 1000.0 * tape_rate;
  const double a = w.amplitude * (w.bits == 16 ? 32767.0 : 127.5);
  const double sigma = a / std::pow(10.0, w.snr_db / 20.0);
  test_support::gauss noise(w.seed), right_noise(w.seed + 1000003u);
  // Random flutter: white noise through two one-pole low-passes, scaled to its rms.
  test_support::gauss flutter_noise(w.seed * 7919u + 2u);
  const double fa = std::exp(-2.0 * std::numbers::pi * 20.0 / w.rate);
  const double one_pole_rms = std::sqrt((1 - fa) * (1 - fa) / (1 - fa * fa));
  const double flutter_scale = w.flutter_rms / (one_pole_rms * 0.7);
  double f1 = 0.0, f2 = 0.0;
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(duration * w.rate * 1.1 + 16) * (w.stereo ? 2 : 1) *
               (w.bits == 16 ? 2 : 1));
  auto store = [&data, &w](double v) {
    if (w.bits == 16) {
      const long q = std::lround(std::clamp(v, -32768.0, 32767.0));
      data.push_back(static_cast<uint8_t>(q & 0xFF));
      data.push_back(static_cast<uint8_t>((q >> 8) & 0xFF));
    } else {
      data.push_back(static_cast<uint8_t>(std::lround(std::clamp(v + 128.0, 0.0, 255.0))));
    }
  };
  const double sign = w.invert ? -1.0 : 1.0;
  const double right_sign = w.right_invert ? -sign : sign;
  const bool deck = w.deck_low_hz > 0.0 || w.deck_high_hz > 0.0;
  deck_response left_deck(w), right_deck(w);
  double p = 0.0;
  for (long k = 0; p < static_cast<double>(tape.size()); ++k) {
    const double t = static_cast<double>(k) / w.rate;
    const double hum = w.hum * std::sin(2.0 * std::numbers::pi * 50.0 * t);
    double left = cubic_at(tape, p);
    if (deck) left = left_deck.run(left);
    left = sign * a * (left + hum) + (w.snr_db < 90.0 ? sigma * noise.next() : 0.0);
    if (!w.stereo) {
      store(left);
    } else {
      double right = cubic_at(tape, p - delay);
      if (deck) right = right_deck.run(right);
      right = right_sign * a * w.right_gain * (right + hum) +
              (w.snr_db < 90.0 ? sigma * right_noise.next() : 0.0);
      store(w.right_first ? right : left);
      store(w.right_first ? left : right);
    }
    if (w.flutter_rms > 0.0) {
      f1 = fa * f1 + (1 - fa) * flutter_noise.next();
      f2 = fa * f2 + (1 - fa) * f1;
    }
    const double speed =
        w.speed * (1.0 + w.drift * std::min(1.0, t / duration) +
                   w.wow_depth * std::sin(2.0 * std::numbers::pi * w.wow_hz * t) +
                   w.flutter_depth * std::sin(2.0 * std::numbers::pi * w.flutter_hz * t + 1.0) +
                   flutter_scale * f2);
    p += speed * tape_rate / w.rate;
  }
  return test_support::pcm_wav(data, static_cast<uint32_t>(w.rate), w.stereo ? 2 : 1,
                               static_cast<uint32_t>(w.bits));
}

// The program's own clean samples through the chain.
inline std::vector<uint8_t> wear_out(const std::vector<uint8_t>& clean, const wear& w) {
  return wear_out(tape_of(clean), w);
}

// Where the blocks of a recording made by image_to_wav at 300 baud lie, in seconds of the clean
// recording: block k begins (with its leader) after k + 1 seconds of silence and the blocks
// before it, 11 bits of 1/300 s a byte. sizes are the blocks' sizes in bytes.
inline std::vector<double> block_times_300(const std::vector<size_t>& sizes) {
  std::vector<double> at;
  double t = 0.0;
  for (size_t n : sizes) {
    t += 1.0;
    at.push_back(t);
    t += static_cast<double>(n) * 11.0 / 300.0;
  }
  return at;
}

// Whether needle occurs in hay as one run.
inline bool holds(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace cassette
