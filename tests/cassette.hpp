// A cassette-like chain for test material, seeded so that every outcome is fixed: the tape
// signal as the machine writes it (square waves, every bit 1200 / baud slots of four half-cycles
// of 1/4800 s, one start bit, eight data bits least significant first, one or two stop bits),
// played at a speed that wow, flutter and drift move, through a deck's response (a high-pass at
// the bottom, a resonant low-pass at the top), with dropouts, hiss and slow level changes, on one
// or two channels (the second weaker, later or turned over), then white noise, then 8- or 16-bit
// samples in a RIFF/WAVE file.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace cassette {

// A burst of tone: idle 1 bits (the leader), then the bytes.
struct burst {
  std::vector<uint8_t> bytes;
  int leader_bits = 40;
  double silence_before = 0.5;  // seconds of no tone before it
};

struct dropout {
  double at;       // seconds into the recording
  double length;   // seconds
  double gain_db;  // -200 for silence
};

struct deck {
  int baud = 300;
  int rate = 44100;
  int stop_bits = 2;
  // Speed: 1 nominal; wow is sinusoidal (depth as a fraction, at wow_hz), flutter random (rms
  // fraction, low-passed at flutter_hz), drift moves the speed linearly from 1 + drift_from to
  // 1 + drift_to over the recording.
  double speed = 1.0;
  double wow = 0.0, wow_hz = 0.0;
  double flutter = 0.0, flutter_hz = 20.0;
  double drift_from = 0.0, drift_to = 0.0;
  // The deck's response: a first-order high-pass and a resonant second-order low-pass; 0 for
  // none.
  double high_pass_hz = 0.0, low_pass_hz = 0.0, low_pass_q = 0.8;
  double hiss_db = -200.0;  // tape hiss before the low-pass, relative to the tone
  double level_swing_db = 0.0, level_swing_hz = 0.3;  // slow level changes
  std::vector<dropout> dropouts;
  // The channels: one, or two with the second this much weaker (dB), later (seconds), and
  // turned over when invert.
  int channels = 1;
  double second_gain_db = 0.0, second_delay = 0.0;
  bool second_invert = false;
  bool swap_channels = false;  // the second channel first
  bool second_only = false, first_only = false;  // keep one channel (for comparisons)
  double snr_db = 200.0;  // white noise at the end, tone power over noise power, whole band
  int bits = 8;
  uint32_t seed = 1;
};

// The tape level (+1 or -1) at tape time t (seconds at speed 1) of the bit stream; 0 outside.
struct bit_stream {
  std::vector<int8_t> bits;  // 1, 0, or -1 for no tone
  int baud;
  double level_at(double t) const {
    const double bit_time = t * baud;
    if (bit_time < 0) return 0.0;
    const size_t k = static_cast<size_t>(bit_time);
    if (k >= bits.size() || bits[k] < 0) return 0.0;
    // Half-cycles of 1/4800 s from the start of the bit.
    const double half = (bit_time - static_cast<double>(k)) * 4800.0 / baud;
    const int h = static_cast<int>(half) % 4;
    if (bits[k] == 1) return h == 0 || h == 2 ? 1.0 : -1.0;
    return h < 2 ? 1.0 : -1.0;
  }
};

inline bit_stream stream_of(const std::vector<burst>& bursts, int baud, int stop_bits,
                            double trailing_silence = 0.5) {
  bit_stream s{{}, baud};
  for (const burst& b : bursts) {
    s.bits.insert(s.bits.end(), static_cast<size_t>(b.silence_before * baud), int8_t{-1});
    s.bits.insert(s.bits.end(), static_cast<size_t>(b.leader_bits), int8_t{1});
    for (uint8_t byte : b.bytes) {
      s.bits.push_back(0);
      for (int j = 0; j < 8; ++j) s.bits.push_back(static_cast<int8_t>((byte >> j) & 1));
      for (int j = 0; j < stop_bits; ++j) s.bits.push_back(1);
    }
  }
  s.bits.insert(s.bits.end(), static_cast<size_t>(trailing_silence * baud), int8_t{-1});
  return s;
}

// The recording's channels, as values around 0 on a full scale of 1.
inline std::vector<std::vector<double>> play(const std::vector<burst>& bursts, const deck& d) {
  const bit_stream stream = stream_of(bursts, d.baud, d.stop_bits);
  const double tape_length = static_cast<double>(stream.bits.size()) / d.baud;
  test_support::gauss noise(d.seed * 7 + 1), hiss_noise(d.seed * 7 + 2), flutter_noise(d.seed * 7 + 3);
  const double rate = d.rate;
  // Box-averaged over a few points a sample, so that the square waves do not alias.
  constexpr int sub = 4;
  const double amplitude = 0.5;
  // Flutter: white noise through two one-pole low-passes, scaled to its rms.
  const double fa = std::exp(-2.0 * std::numbers::pi * d.flutter_hz / rate);
  const double flutter_rms_raw = std::sqrt((1 - fa) * (1 - fa) / (1 - fa * fa));  // of one pole
  double f1 = 0.0, f2 = 0.0;
  double tape = 0.0;  // tape time
  std::vector<double> dry;
  const double expected_length = tape_length / std::max(0.5, d.speed) * 1.2 + 1.0;
  dry.reserve(static_cast<size_t>(expected_length * rate));
  const double dt = 1.0 / rate;
  for (long i = 0; tape < tape_length; ++i) {
    const double t = static_cast<double>(i) * dt;
    f1 = fa * f1 + (1 - fa) * flutter_noise.next();
    f2 = fa * f2 + (1 - fa) * f1;
    const double progress = std::min(1.0, tape / tape_length);
    const double speed =
        d.speed * (1.0 + d.wow * std::sin(2.0 * std::numbers::pi * d.wow_hz * t) +
                   d.flutter * f2 / (flutter_rms_raw * 0.7) +
                   d.drift_from + (d.drift_to - d.drift_from) * progress);
    double v = 0.0;
    for (int k = 0; k < sub; ++k) v += stream.level_at(tape + (k + 0.5) / sub * speed * dt);
    dry.push_back(amplitude * v / sub);
    tape += speed * dt;
  }
  const size_t n = dry.size();
  // Hiss, then the deck's response.
  const double hiss = amplitude * std::pow(10.0, d.hiss_db / 20.0);
  if (hiss > 0)
    for (double& v : dry) v += hiss * hiss_noise.next();
  if (d.high_pass_hz > 0) {
    const double a = std::exp(-2.0 * std::numbers::pi * d.high_pass_hz / rate);
    double prev = 0.0, y = 0.0;
    for (double& v : dry) {
      y = a * (y + v - prev);
      prev = v;
      v = y;
    }
  }
  if (d.low_pass_hz > 0) {
    // The bilinear low-pass biquad.
    const double w = 2.0 * std::numbers::pi * d.low_pass_hz / rate;
    const double alpha = std::sin(w) / (2.0 * d.low_pass_q), c = std::cos(w);
    const double a0 = 1 + alpha;
    const double b0 = (1 - c) / 2 / a0, b1 = (1 - c) / a0, b2 = b0;
    const double a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : dry) {
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  // Level changes and dropouts, each dropout's edges 1 ms long.
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * dt;
    double gain_db = d.level_swing_db * std::sin(2.0 * std::numbers::pi * d.level_swing_hz * t);
    double g = std::pow(10.0, gain_db / 20.0);
    for (const dropout& o : d.dropouts) {
      const double depth = std::pow(10.0, o.gain_db / 20.0);
      const double into = std::min(t - o.at, o.at + o.length - t);
      if (into > -0.001) g *= into >= 0 ? depth : depth + (1 - depth) * (-into / 0.001);
    }
    dry[i] *= g;
  }
  std::vector<std::vector<double>> out(static_cast<size_t>(d.channels));
  out[0] = dry;
  if (d.channels == 2) {
    const double g2 = std::pow(10.0, d.second_gain_db / 20.0) * (d.second_invert ? -1 : 1);
    const double delay = d.second_delay * rate;
    out[1].resize(n);
    for (size_t i = 0; i < n; ++i) {
      // Linear interpolation for a fractional delay.
      const double at = static_cast<double>(i) - delay;
      const long k = static_cast<long>(std::floor(at));
      const double frac = at - static_cast<double>(k);
      auto x = [&](long m) { return m >= 0 && static_cast<size_t>(m) < n ? dry[static_cast<size_t>(m)] : 0.0; };
      out[1][i] = g2 * (x(k) * (1 - frac) + x(k + 1) * frac);
    }
  }
  // White noise for the SNR, against the tone power of the first channel (a square wave of
  // full amplitude has power amplitude^2).
  const double sigma = amplitude / std::pow(10.0, d.snr_db / 20.0);
  if (d.snr_db < 150)
    for (auto& channel : out)
      for (double& v : channel) v += sigma * noise.next();
  if (d.channels == 2 && d.first_only) out.pop_back();
  if (d.channels == 2 && d.second_only) out.erase(out.begin());
  if (d.channels == 2 && d.swap_channels && out.size() == 2) std::swap(out[0], out[1]);
  return out;
}

// The channels as a RIFF/WAVE file of d.bits bits (full scale 1 maps to 127 or 32767).
inline std::vector<uint8_t> wav_bytes(const std::vector<std::vector<double>>& channels, int rate,
                                      int bits) {
  const size_t n = channels.empty() ? 0 : channels[0].size();
  const uint16_t nch = static_cast<uint16_t>(channels.size());
  std::vector<uint8_t> data;
  data.reserve(n * nch * static_cast<size_t>(bits / 8));
  for (size_t i = 0; i < n; ++i)
    for (const auto& c : channels) {
      if (bits == 16) {
        const long q = std::lround(std::clamp(c[i] * 32767.0, -32768.0, 32767.0));
        data.push_back(static_cast<uint8_t>(q & 0xFF));
        data.push_back(static_cast<uint8_t>((q >> 8) & 0xFF));
      } else {
        data.push_back(static_cast<uint8_t>(std::lround(std::clamp(128.0 + c[i] * 127.0, 0.0, 255.0))));
      }
    }
  std::vector<uint8_t> w;
  auto id = [&](const char* s) {
    for (int k = 0; k < 4; ++k) w.push_back(static_cast<uint8_t>(s[k]));
  };
  auto le = [&](uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) w.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  const uint32_t align = nch * static_cast<uint32_t>(bits / 8);
  id("RIFF");
  le(static_cast<uint32_t>(36 + data.size()), 4);
  id("WAVE");
  id("fmt ");
  le(16, 4);
  le(1, 2);
  le(nch, 2);
  le(static_cast<uint32_t>(rate), 4);
  le(static_cast<uint32_t>(rate) * align, 4);
  le(align, 2);
  le(static_cast<uint32_t>(bits), 2);
  id("data");
  le(static_cast<uint32_t>(data.size()), 4);
  w.insert(w.end(), data.begin(), data.end());
  return w;
}

inline std::vector<uint8_t> recording(const std::vector<burst>& bursts, const deck& d) {
  return wav_bytes(play(bursts, d), d.rate, d.bits);
}

// Whether needle occurs in hay as one run.
inline bool holds(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace cassette
