// Worn-tape material for the tests and benchmarks: the program's own clean recording played
// through a cassette-like chain, seeded, so every outcome is fixed.
//
//   tape:      the clean 44100 Hz square wave, + hiss, band limit of head and amplifier,
//              level changes and dropouts (all in tape time, so a dropout can be put into a
//              chosen block)
//   playback:  speed, drift, wow and flutter (the tape read at a varying rate into the
//              recording's own rate, by cubic interpolation after an anti-alias low-pass)
//   recording: the second channel of a stereo recording (weaker, dead, lagging), hum,
//              polarity, then white noise per channel, quantised to 8 or 16 bits
//
// The white noise's SNR is the power of a square wave of the tone's amplitude over the noise's,
// whole band, as tests/matched_test.cpp measures it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace worn_tape {

// A stretch of tape that has lost its oxide, or a crease: the level falls to depth (of the
// tone) for length seconds from at (in seconds of the clean recording), with 0.5 ms ramps.
struct dropout {
  double at = 0.0;
  double length = 0.002;
  double depth = 0.0;
};

struct wear {
  int32_t rate = 44100;        // of the recording
  int32_t bits = 16;           // 8 or 16
  double amplitude = 0.4;      // of the tone, as a fraction of full scale
  double speed = 1.0;          // > 1: the tape plays fast
  double drift = 0.0;          // the speed's change from the first frame to the last, relative
  double wow_depth = 0.0, wow_hz = 0.0;          // a slow swing of the speed
  double flutter_depth = 0.0, flutter_hz = 0.0;  // a fast one
  double low_hz = 0.0;         // band limit: a high-pass (0: none) ...
  double high_hz = 0.0;        // ... and a low-pass (0: none but the anti-alias one)
  double hiss_db = 99.0;       // tape hiss, tone over hiss, before the band limit
  double level_swing = 0.0;    // the level swings by this fraction ...
  double level_hz = 0.25;      // ... at this rate
  std::vector<dropout> dropouts = {};
  bool stereo = false;
  double right_gain = 1.0;     // of the right channel: 0.5 is 6 dB weaker, 0 a dead channel
  double right_delay_ms = 0.0; // the right channel lags the left by this much
  double hum = 0.0;            // 50 Hz, relative to the tone's amplitude
  bool invert = false;
  double snr_db = 99.0;        // white noise, per channel, last
  uint32_t seed = 1;
};

// A biquad section (direct form I), enough for Butterworth low- and high-passes.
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

// The clean samples (8-bit, 44100 Hz, as the program writes them) through the chain, as the
// bytes of a WAV file.
inline std::vector<uint8_t> wear_out(const std::vector<uint8_t>& clean, const wear& w) {
  constexpr double tape_rate = 44100.0;
  std::vector<double> tape(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) tape[i] = (clean[i] - 127.5) / 127.5;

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
      constexpr double ramp = 0.0005;
      double inside = 0.0;  // 1 in the dropout, 0 outside, linear on the ramps
      if (t > d.at - ramp && t < d.at + d.length + ramp)
        inside = std::clamp(std::min(t - (d.at - ramp), d.at + d.length + ramp - t) / ramp, 0.0,
                            1.0);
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
  double p = 0.0;
  for (long k = 0; p < static_cast<double>(tape.size()); ++k) {
    const double t = static_cast<double>(k) / w.rate;
    const double hum = w.hum * std::sin(2.0 * std::numbers::pi * 50.0 * t);
    const double left = sign * a * (cubic_at(tape, p) + hum);
    store(left + (w.snr_db < 90.0 ? sigma * noise.next() : 0.0));
    if (w.stereo) {
      const double right = sign * a * w.right_gain * (cubic_at(tape, p - delay) + hum);
      store(right + (w.snr_db < 90.0 ? sigma * right_noise.next() : 0.0));
    }
    const double speed =
        w.speed * (1.0 + w.drift * std::min(1.0, t / duration) +
                   w.wow_depth * std::sin(2.0 * std::numbers::pi * w.wow_hz * t) +
                   w.flutter_depth * std::sin(2.0 * std::numbers::pi * w.flutter_hz * t + 1.0));
    p += speed * tape_rate / w.rate;
  }
  return test_support::pcm_wav(data, static_cast<uint32_t>(w.rate), w.stereo ? 2 : 1,
                               static_cast<uint32_t>(w.bits));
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

}  // namespace worn_tape
