// The matched-filter demodulator (see matched.hpp for the outline).
//
// Times. Every correlator bank runs the same high-pass, so all banks share one time axis, the
// input delayed by the high-pass's half length; positions below are frames on that axis. A bank
// of window W read at frame n has summed the frames n - W + 1 .. n, centred on n - (W - 1) / 2.
// Bit times are bit centres; a bit is read by the bank frame whose window is centred on it.
//
// Why amplitudes: while a one-bit window slides from a bit of one tone into a bit of the other,
// the correlation amplitude of each tone moves linearly with the overlap, so the difference
// d = a2400 - a1200 is the straight line between the two bit values and a2400 + a1200 stays
// flat. That makes the zero crossing of d sit exactly half a window after a bit boundary, the
// value half-way between two bit centres measure the timing error (it is zero when in time),
// and the sum a clean envelope whose rise and fall are one window long.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdio>
#include <new>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "demodulator/matched.hpp"

namespace {

using cfloat = std::complex<float>;
using cdouble = std::complex<double>;

constexpr int phase_bits = 12;
constexpr int phase_size = 1 << phase_bits;
constexpr int max_harmonics = 3;  // 1st, 3rd and 5th

// e^{-2 pi i k / phase_size}: a phase accumulator's top bits index it.
const std::array<cfloat, phase_size>& phasor_table() {
  static const std::array<cfloat, phase_size> table = [] {
    std::array<cfloat, phase_size> t{};
    for (int k = 0; k < phase_size; ++k) {
      const double a = -2.0 * std::numbers::pi * k / phase_size;
      t[static_cast<size_t>(k)] = cfloat(static_cast<float>(std::cos(a)),
                                         static_cast<float>(std::sin(a)));
    }
    return t;
  }();
  return table;
}

int64_t frame_count(const pcm_recording& r) {
  return static_cast<int64_t>(r.data.size()) / (r.channels * (r.bits == 16 ? 2 : 1));
}

// Quadrature correlators over one window, per channel, per tone (0: 1200 Hz, 1: 2400 Hz at the
// bank's speed) and per odd harmonic, behind a high-pass that subtracts the moving mean over
// one 1200 Hz period. Pushing a frame only filters it into a buffer; the correlations are worked
// out when they are asked for (bank_evaluate), a few times a bit, as dot products of the window
// with fixed templates turned by the local oscillator's phase at the window's first frame.
// That phase runs on one 32-bit accumulator per stream, each harmonic's exactly its order times
// the fundamental's, so the harmonics stay locked to it.
struct tone_bank {
  int64_t frames = 0;  // of the recording, in the bank's frames
  int stride = 1;      // recording frames per bank frame
  int channels = 1;
  int harmonics = 1;  // 1, or max_harmonics
  int window = 1;
  int hp_length = 1;
  int hp_delay = 0;
  int streams = 0;  // channels * 2 * harmonics, index (c * 2 + t) * harmonics + h
  std::array<uint32_t, 2 * max_harmonics> increment{};
  std::array<bool, 2 * max_harmonics> enabled{};
  std::array<std::vector<float>, 2 * max_harmonics> cosine, sine;  // templates, window long
  // The same per block of four frames, its four cosines then its four sines (whole blocks).
  std::array<std::vector<float>, 2 * max_harmonics> blocks;
  std::array<int64_t, 2> hp_sum{};  // of the high-pass window, per channel
  float hp_scale = 1.0f;             // 1 / hp_length
  // The filtered frames, written one after the other; when the buffer is full its last `keep`
  // frames (two windows) move to its front, so that a window is always one contiguous run.
  int keep = 1;
  std::array<std::vector<float>, 2> filtered;
  int pos = 0;
  int64_t first = -1;  // the first frame pushed
  int64_t last = -1;   // the last frame pushed
  std::vector<cdouble> sum;  // the correlations of the last window, after bank_evaluate
};

// stride > 1 reads every stride-th frame only: a bank at rate / stride, whose frames count
// in steps of stride.
tone_bank make_bank(const pcm_recording& r, double speed, int window, int harmonics,
                    int stride = 1) {
  tone_bank b;
  b.stride = stride;
  b.frames = (frame_count(r) + stride - 1) / stride;
  const double rate = static_cast<double>(r.rate) / stride;
  b.channels = r.channels;
  b.harmonics = harmonics;
  b.window = std::max(window, 2);
  b.hp_length = std::max(1, static_cast<int>(std::lround(rate / 1200.0)));
  b.hp_delay = (b.hp_length - 1) / 2;
  b.hp_scale = 1.0f / static_cast<float>(b.hp_length);
  b.streams = b.channels * 2 * harmonics;
  for (int t = 0; t < 2; ++t) {
    const double f = (t == 0 ? 1200.0 : 2400.0) * speed;
    const uint32_t base = static_cast<uint32_t>(std::llround(f / rate * 4294967296.0));
    for (int h = 0; h < harmonics; ++h) {
      const int order = 2 * h + 1;
      const size_t i = static_cast<size_t>(t * harmonics + h);
      b.increment[i] = base * static_cast<uint32_t>(order);
      b.enabled[i] = h == 0 || order * f < 0.45 * rate;
      if (!b.enabled[i]) continue;
      const double cycles = b.increment[i] / 4294967296.0;  // per frame
      b.cosine[i].resize(static_cast<size_t>(b.window));
      b.sine[i].resize(static_cast<size_t>(b.window));
      for (int j = 0; j < b.window; ++j) {
        const double a = 2.0 * std::numbers::pi * std::fmod(cycles * j, 1.0);
        b.cosine[i][static_cast<size_t>(j)] = static_cast<float>(std::cos(a));
        b.sine[i][static_cast<size_t>(j)] = static_cast<float>(std::sin(a));
      }
      b.blocks[i].resize(static_cast<size_t>(b.window / 4 * 8));
      for (int j = 0; j + 4 <= b.window; ++j) {
        const size_t at = static_cast<size_t>(j / 4 * 8 + j % 4);
        b.blocks[i][at] = b.cosine[i][static_cast<size_t>(j)];
        b.blocks[i][at + 4] = b.sine[i][static_cast<size_t>(j)];
      }
    }
  }
  b.keep = 2 * b.window + 2;
  for (int c = 0; c < b.channels; ++c)
    b.filtered[static_cast<size_t>(c)].assign(static_cast<size_t>(8 * b.keep + 4096), 0.0f);
  b.pos = b.keep;
  b.sum.assign(static_cast<size_t>(b.streams), cdouble(0, 0));
  return b;
}

// The sample of channel c at bank frame m: 8-bit samples less 128, 16-bit samples as they are;
// 0 outside the recording.
int32_t raw_sample(const tone_bank& b, const pcm_recording& r, int64_t m, int c) {
  if (m < 0 || m >= b.frames) return 0;
  const size_t i = static_cast<size_t>((m * b.stride) * b.channels + c);
  return r.bits == 16 ? static_cast<int16_t>(r.data[2 * i] | (r.data[2 * i + 1] << 8))
                      : static_cast<int32_t>(r.data[i]) - 128;
}

// Makes frame the first one the bank reads (phase 0 of its oscillators), its high-pass window
// filled with the frames before it.
void bank_begin(tone_bank& b, const pcm_recording& r, int64_t frame) {
  b.first = frame;
  b.last = frame - 1;
  for (int c = 0; c < b.channels; ++c) {
    int64_t sum = 0;
    for (int64_t m = frame - b.hp_length; m < frame; ++m) sum += raw_sample(b, r, m, c);
    b.hp_sum[static_cast<size_t>(c)] = sum;
  }
}

// The high-pass of n 8-bit frames from in (every S-th byte) into o: o[k] = x(k - delay) - sum / L,
// with the running sum s of the last L samples (less 128 each) carried in and returned. The sum
// is exact in integers and below 2^24, so its float is exact, and eight frames at a time give
// the same floats as one frame at a time: every lane rounds the same product and difference.
template <int S>
int32_t high_pass_run(const uint8_t* in, int64_t length, int64_t delay, int64_t n, int32_t s,
                      float mean, float* __restrict o) {
  const uint8_t* gone = in - length * S;
  const uint8_t* centre = in - delay * S;
  int64_t k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(0xFF), bias = _mm_set1_epi32(128);
  const __m128 scale = _mm_set1_ps(mean);
  // The sum so far in every lane: the only chain from one step to the next is an add and a
  // shuffle, in the vector unit.
  __m128i carry = _mm_set1_epi32(s);
  // Eight frames as 16-bit lanes. Every other byte of sixteen reads one byte past the eighth
  // frame, so that loop stops while another frame follows.
  auto load8 = [&](const uint8_t* p) {
    if constexpr (S == 1)
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    else
      return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), low);
  };
  const int64_t vector_end = S == 1 ? n - 7 : n - 8;
  for (; k < vector_end; k += 8) {
    const __m128i d = _mm_sub_epi16(load8(in + k * S), load8(gone + k * S));
    const __m128i c = load8(centre + k * S);
    // The differences to 32 bits, then a prefix sum over each four in two shifts.
    __m128i d0 = _mm_srai_epi32(_mm_unpacklo_epi16(d, d), 16);
    __m128i d1 = _mm_srai_epi32(_mm_unpackhi_epi16(d, d), 16);
    d0 = _mm_add_epi32(d0, _mm_slli_si128(d0, 4));
    d1 = _mm_add_epi32(d1, _mm_slli_si128(d1, 4));
    d0 = _mm_add_epi32(d0, _mm_slli_si128(d0, 8));
    d1 = _mm_add_epi32(d1, _mm_slli_si128(d1, 8));
    const __m128i t0 = _mm_add_epi32(d0, carry);
    const __m128i t1 = _mm_add_epi32(d1, _mm_shuffle_epi32(t0, 0xFF));
    carry = _mm_shuffle_epi32(t1, 0xFF);
    const __m128 x0 = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_unpacklo_epi16(c, zero), bias));
    const __m128 x1 = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_unpackhi_epi16(c, zero), bias));
    _mm_storeu_ps(o + k, _mm_sub_ps(x0, _mm_mul_ps(_mm_cvtepi32_ps(t0), scale)));
    _mm_storeu_ps(o + k + 4, _mm_sub_ps(x1, _mm_mul_ps(_mm_cvtepi32_ps(t1), scale)));
  }
  s = _mm_cvtsi128_si32(carry);
#endif
  for (; k < n; ++k) {
    s += static_cast<int32_t>(in[k * S]) - gone[k * S];
    o[k] = static_cast<float>(static_cast<int32_t>(centre[k * S]) - 128) - static_cast<float>(s) * mean;
  }
  return s;
}

// Pushes the frames after the last one pushed up to and including frame `to`: each is filtered
// into the buffer.
void bank_advance(tone_bank& b, const pcm_recording& r, int64_t to) {
  // The high-pass reads the recording itself: y(m) = x(m - delay) - (x(m - L + 1) + .. + x(m)) / L,
  // the sum kept exactly in integers (8-bit samples less 128, or 16-bit samples).
  const int64_t stored = b.frames;
  const int64_t stride = b.stride;
  const int channels = b.channels;
  const bool wide = r.bits == 16;
  const uint8_t* data = r.data.data();
  const int64_t length = b.hp_length, delay = b.hp_delay;
  const float unit = wide ? 1.0f / 256.0f : 1.0f;  // to the 8-bit scale
  const float mean = unit * b.hp_scale;
  // Past either end the banks run on over silence.
  auto x = [&](int64_t m, int c) { return raw_sample(b, r, m, c); };
  int64_t frame = b.last + 1;
  if (channels == 1 && !wide && stride <= 2) {
    // The common case, 8-bit mono well inside the recording, without bounds tests.
    const int64_t end = std::min(to + 1, stored);
    int64_t sum = b.hp_sum[0];
    float* f = b.filtered[0].data();
    int pos = b.pos;
    const int size = static_cast<int>(b.filtered[0].size()), keep = b.keep;
    for (; frame < end && frame - length < 0; ++frame) {
      sum += x(frame, 0) - x(frame - length, 0);
      const float y = static_cast<float>(x(frame - delay, 0)) - static_cast<float>(sum) * mean;
      if (pos == size) {
        std::memmove(f, f + size - keep, sizeof(float) * static_cast<size_t>(keep));
        pos = keep;
      }
      f[pos++] = y;
    }
    // In runs up to the buffer's end, so that the inner loop tests nothing but its count.
    while (frame < end) {
      if (pos == size) {
        std::memmove(f, f + size - keep, sizeof(float) * static_cast<size_t>(keep));
        pos = keep;
      }
      const int64_t n = std::min<int64_t>(end - frame, size - pos);
      const uint8_t* in = data + frame * stride;
      int32_t s = static_cast<int32_t>(sum);
      // Pass 1 reads every other frame above 16 kHz, the other banks every frame.
      s = stride == 1 ? high_pass_run<1>(in, length, delay, n, s, mean, f + pos)
                      : high_pass_run<2>(in, length, delay, n, s, mean, f + pos);
      sum = s;
      frame += n;
      pos += static_cast<int>(n);
    }
    b.hp_sum[0] = sum;
    b.pos = pos;
  }
  for (; frame <= to; ++frame) {
    for (int c = 0; c < channels; ++c) {
      int64_t& sum = b.hp_sum[static_cast<size_t>(c)];
      sum += x(frame, c) - x(frame - length, c);
      const float y = static_cast<float>(x(frame - delay, c)) * unit - static_cast<float>(sum) * mean;
      std::vector<float>& f = b.filtered[static_cast<size_t>(c)];
      if (b.pos == static_cast<int>(f.size()))
        std::memmove(f.data(), f.data() + f.size() - static_cast<size_t>(b.keep),
                     sizeof(float) * static_cast<size_t>(b.keep));
      f[static_cast<size_t>(b.pos == static_cast<int>(f.size()) ? b.keep : b.pos)] = y;
    }
    if (b.pos == static_cast<int>(b.filtered[0].size())) b.pos = b.keep;
    ++b.pos;
  }
  b.last = std::max(b.last, to);
}

typedef float lanes4 __attribute__((vector_size(16)));
typedef float lanes8 __attribute__((vector_size(32)));

// Over the window's whole blocks of four frames, per stream i < N, the four-lane partial sums
// of x[j] cos and of x[j] sin, into out[8 i .. 8 i + 3] and out[8 i + 4 .. 8 i + 7]: block k
// of stream i is t[i][8 k .. 8 k + 7], its four cosines then its four sines. All N streams run
// in one pass over the window, so that their sums, each a chain of adds, overlap.
template <int N>
void block_sums(const float* x, const float* const* t, int blocks, float* out) {
  lanes4 c[N], s[N];
#pragma GCC unroll 6
  for (int i = 0; i < N; ++i) c[i] = s[i] = lanes4{0, 0, 0, 0};
  for (int k = 0; k < blocks; ++k) {
    lanes4 xv;
    std::memcpy(&xv, x + 4 * k, sizeof xv);
#pragma GCC unroll 6
    for (int i = 0; i < N; ++i) {
      lanes4 a, b;
      std::memcpy(&a, t[i] + 8 * k, sizeof a);
      std::memcpy(&b, t[i] + 8 * k + 4, sizeof b);
      c[i] += xv * a;
      s[i] += xv * b;
    }
  }
  for (int i = 0; i < N; ++i) {
    std::memcpy(out + 8 * i, &c[i], sizeof c[i]);
    std::memcpy(out + 8 * i + 4, &s[i], sizeof s[i]);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The same with eight lanes, the cosine and sine sums of a stream side by side: each lane
// multiplies and adds exactly as its four-lane counterpart (AVX brings no fused multiply-add),
// so the sums are the same to the bit.
template <int N>
__attribute__((target("avx"))) void block_sums_avx(const float* x, const float* const* t,
                                                   int blocks, float* out) {
  lanes8 acc[N];
#pragma GCC unroll 6
  for (int i = 0; i < N; ++i) acc[i] = lanes8{0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < blocks; ++k) {
    lanes4 x4;
    std::memcpy(&x4, x + 4 * k, sizeof x4);
    const lanes8 xv = __builtin_shufflevector(x4, x4, 0, 1, 2, 3, 0, 1, 2, 3);
#pragma GCC unroll 6
    for (int i = 0; i < N; ++i) {
      lanes8 a;
      std::memcpy(&a, t[i] + 8 * k, sizeof a);
      acc[i] += xv * a;
    }
  }
  for (int i = 0; i < N; ++i) std::memcpy(out + 8 * i, &acc[i], sizeof acc[i]);
}

bool have_avx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}
#endif

template <int N>
void block_sums_best(const float* x, const float* const* t, int blocks, float* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (have_avx()) return block_sums_avx<N>(x, t, blocks, out);
#endif
  block_sums<N>(x, t, blocks, out);
}

// Fills b.sum with the correlations of the window that ends `back` frames before the last frame
// pushed (the buffer holds two windows): all streams, or the fundamentals only.
void bank_evaluate(tone_bank& b, bool all, int back = 0) {
  const auto& table = phasor_table();
  const int64_t from = b.last - back - b.window + 1;  // the window's first frame
  const uint64_t offset = static_cast<uint64_t>(from - b.first);
  const int start = b.pos - back - b.window;
  const int blocks = b.window / 4;
  // The streams to read.
  std::array<size_t, 2 * max_harmonics> which{};
  std::array<const float*, 2 * max_harmonics> templates{};
  int count = 0;
  for (int t = 0; t < 2; ++t)
    for (int h = 0; h < (all ? b.harmonics : 1); ++h) {
      const size_t i = static_cast<size_t>(t * b.harmonics + h);
      if (!b.enabled[i]) continue;
      templates[static_cast<size_t>(count)] = b.blocks[i].data();
      which[static_cast<size_t>(count++)] = i;
    }
  for (int c = 0; c < b.channels; ++c) {
    const float* x = &b.filtered[static_cast<size_t>(c)][static_cast<size_t>(start)];
    float partial[8 * 2 * max_harmonics];
    switch (count) {
      case 1: block_sums_best<1>(x, templates.data(), blocks, partial); break;
      case 2: block_sums_best<2>(x, templates.data(), blocks, partial); break;
      case 3: block_sums_best<3>(x, templates.data(), blocks, partial); break;
      case 4: block_sums_best<4>(x, templates.data(), blocks, partial); break;
      case 5: block_sums_best<5>(x, templates.data(), blocks, partial); break;
      default: block_sums_best<6>(x, templates.data(), blocks, partial); break;
    }
    for (int m = 0; m < count; ++m) {
      const size_t i = which[static_cast<size_t>(m)];
      const float* p = partial + 8 * m;
      double re = static_cast<double>(p[0]) + p[1] + p[2] + p[3];
      double im = static_cast<double>(p[4]) + p[5] + p[6] + p[7];
      const float* cosine = b.cosine[i].data();
      const float* sine = b.sine[i].data();
      for (int j = 4 * blocks; j < b.window; ++j) {
        re += static_cast<double>(x[j]) * cosine[j];
        im += static_cast<double>(x[j]) * sine[j];
      }
      const uint32_t phase = static_cast<uint32_t>(offset * b.increment[i]);
      const cfloat& turn = table[phase >> (32 - phase_bits)];
      // sum y e^{-i(theta0 + w j)} = e^{-i theta0} (sum y cos - i sum y sin); stream i is
      // t * harmonics + h, so channel c's is (c * 2 + t) * harmonics + h = c * 2 * harmonics + i.
      // The product is written out (as the complex product rounds it, all values finite): a
      // complex<float> copied into a complex<double> went through memory, and its two halves
      // stored apart and loaded as one stalled every stream.
      const double tr = turn.real(), ti = turn.imag(), nim = -im;
      b.sum[static_cast<size_t>(c * 2 * b.harmonics) + i] = cdouble(tr * re - ti * nim, tr * nim + ti * re);
    }
  }
}

// Amplitude of the fundamental of tone t in channel c.
float fundamental(const tone_bank& b, int c, int t) {
  return static_cast<float>(std::sqrt(std::norm(b.sum[static_cast<size_t>((c * 2 + t) * b.harmonics)])));
}

struct channel_weights {
  std::array<float, 2> v{1.0f, 1.0f};
};

// d = a2400 - a1200 and the envelope a2400 + a1200, the channels combined by their weights.
void bank_read(const tone_bank& b, const channel_weights& w, float& d, float& env) {
  d = 0.0f;
  env = 0.0f;
  for (int c = 0; c < b.channels; ++c) {
    const float vc = w.v[static_cast<size_t>(c)];
    if (vc == 0.0f) continue;
    const float a0 = fundamental(b, c, 0);
    const float a1 = fundamental(b, c, 1);
    d += vc * (a1 - a0);
    env += vc * (a0 + a1);
  }
}

// The median, of an evenly spread sample of at most 65536 values for a longer vector (a level
// or a spread, where that is as good).
float median_of(std::vector<float> v) {
  if (v.empty()) return 0.0f;
  if (v.size() > 65536) {
    const size_t every = v.size() / 32768;
    size_t kept = 0;
    for (size_t k = 0; k < v.size(); k += every) v[kept++] = v[k];
    v.resize(kept);
  }
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Per channel, the signal and noise energy where the channel is loudest (its upper half of
// hops): the louder tone holds signal and noise, the quieter one noise (and what leaks across
// a bit boundary). The weight of a channel's amplitudes is signal / noise energy, which lets a
// dead channel count for nothing and a channel of pure noise for little.
channel_weights weigh_channels(const std::vector<std::vector<float>>& amp, int channels) {
  channel_weights w;
  if (channels == 1) return w;
  std::array<float, 2> weight{};
  for (int c = 0; c < channels; ++c) {
    const std::vector<float>& a0 = amp[static_cast<size_t>(c * 2)];
    const std::vector<float>& a1 = amp[static_cast<size_t>(c * 2 + 1)];
    std::vector<float> env(a0.size());
    for (size_t k = 0; k < env.size(); ++k) env[k] = a0[k] + a1[k];
    const float cut = median_of(env);
    std::vector<float> hi, lo;
    for (size_t k = 0; k < env.size(); ++k) {
      if (env[k] < cut) continue;
      const float mx = std::max(a0[k], a1[k]);
      const float mn = std::min(a0[k], a1[k]);
      hi.push_back(mx * mx);
      lo.push_back(mn * mn);
    }
    const double s = std::max(0.0, static_cast<double>(median_of(hi)) - median_of(lo));
    const double n = std::max(static_cast<double>(median_of(lo)), 1e-6 * s + 1e-12);
    weight[static_cast<size_t>(c)] = static_cast<float>(std::sqrt(s) / n);
  }
  const float top = std::max(weight[0], weight[1]);
  if (!(top > 0.0f) || !std::isfinite(top)) return w;
  for (int c = 0; c < channels; ++c) w.v[static_cast<size_t>(c)] = weight[static_cast<size_t>(c)] / top;
  return w;
}

// Frames the banks' time axis runs on past the recording: the high-pass delay and a window.
int64_t b_pad(const pcm_recording& r) { return r.rate / 1200 + 4; }

struct burst {
  int64_t begin;  // coarse, frames
  int64_t end;
};

// The envelope levels of silence and of tone that carrier detection found (0 when the
// recording holds one class only).
struct levels {
  double quiet = 0.0;
  double loud = 0.0;
};

// Carrier detection on the smoothed envelope: two classes on a log scale (Otsu), split at the
// geometric mean of their means. A recording whose envelope holds one class only is all tone
// when one tone dominates the other (dominance: the median of |a2400 - a1200| / (a2400 + a1200)),
// else all noise.
std::vector<burst> find_bursts(std::vector<float> env, float dominance, int hop,
                               double bit_length, int64_t frames, levels& found) {
  std::vector<burst> bursts;
  const size_t n = env.size();
  if (n == 0) return bursts;
  // Centred means over 8 bits by a running sum, then their logarithms in the same place.
  const size_t half = static_cast<size_t>(std::max(1, static_cast<int>(std::lround(4.0 * bit_length / hop))));
  std::vector<float> lv(n);
  {
    double acc = 0.0;
    size_t a = 0, b = 0;  // the sum covers env[a, b)
    for (size_t k = 0; k < n; ++k) {
      const size_t want_a = k >= half ? k - half : 0, want_b = std::min(n, k + half + 1);
      while (b < want_b) acc += env[b++];
      while (a < want_a) acc -= env[a++];
      lv[k] = static_cast<float>(std::max(acc, 0.0) / static_cast<double>(b - a));
    }
  }
  env.clear();
  env.shrink_to_fit();
  const float top = *std::max_element(lv.begin(), lv.end());
  if (!(top > 0.0f)) return bursts;
  const float floor_value = top * 1e-4f;
  double lmin = 1e300, lmax = -1e300;
  for (size_t k = 0; k < n; ++k) {
    lv[k] = std::log(std::max(lv[k], floor_value));
    lmin = std::min(lmin, static_cast<double>(lv[k]));
    lmax = std::max(lmax, static_cast<double>(lv[k]));
  }
  double threshold = 0.0;
  bool all_tone = false;
  if (lmax - lmin < std::log(1.45)) {
    all_tone = true;
  } else {
    constexpr int bins = 256;
    std::array<double, bins> count{}, total{};
    for (size_t k = 0; k < n; ++k) {
      int i = static_cast<int>((lv[k] - lmin) / (lmax - lmin) * (bins - 1));
      i = std::clamp(i, 0, bins - 1);
      count[static_cast<size_t>(i)] += 1;
      total[static_cast<size_t>(i)] += lv[k];
    }
    double all_count = 0, all_total = 0;
    for (int i = 0; i < bins; ++i) {
      all_count += count[static_cast<size_t>(i)];
      all_total += total[static_cast<size_t>(i)];
    }
    double best = -1, c0 = 0, t0 = 0, mean_lo = lmin, mean_hi = lmax;
    for (int i = 0; i < bins - 1; ++i) {
      c0 += count[static_cast<size_t>(i)];
      t0 += total[static_cast<size_t>(i)];
      const double c1 = all_count - c0;
      if (c0 == 0 || c1 == 0) continue;
      const double m0 = t0 / c0, m1 = (all_total - t0) / c1;
      const double between = c0 * c1 * (m0 - m1) * (m0 - m1);
      if (between > best) {
        best = between;
        mean_lo = m0;
        mean_hi = m1;
      }
    }
    // Noise alone splits into halves whose means differ by about 1.25; a tape at the limit of
    // what can be read still shows tone 1.7 times above its hiss.
    if (mean_hi - mean_lo < std::log(1.45)) {
      all_tone = true;
    } else {
      threshold = 0.5 * (mean_lo + mean_hi);
      found.quiet = std::exp(mean_lo);
      found.loud = std::exp(mean_hi);
    }
  }
  if (all_tone) {
    // Noise gives about 0.41 and a tone 0.75 (a 0x55 leader) or more.
    if (dominance < 0.58f) return bursts;  // noise, or silence
    bursts.push_back({0, frames});
    return bursts;
  }
  // Runs of the loud class; gaps shorter than 3 bits are bridged, runs shorter than 10 bits
  // (less than a byte) dropped.
  const size_t min_gap = static_cast<size_t>(std::max(1.0, 3.0 * bit_length / hop));
  const size_t min_run = static_cast<size_t>(std::max(1.0, 10.0 * bit_length / hop));
  std::vector<std::pair<size_t, size_t>> runs;
  size_t k = 0;
  while (k < n) {
    if (lv[k] < threshold) {
      ++k;
      continue;
    }
    size_t e = k;
    while (e < n && lv[e] >= threshold) ++e;
    if (!runs.empty() && k - runs.back().second < min_gap)
      runs.back().second = e;
    else
      runs.push_back({k, e});
    k = e;
  }
  for (const auto& run : runs) {
    if (run.second - run.first < min_run) continue;
    // Hop k is read at frame (k + 1) * hop - 1, the end of its window.
    const int64_t b = static_cast<int64_t>(run.first + 1) * hop - 1;
    const int64_t e = std::min<int64_t>(frames, static_cast<int64_t>(run.second) * hop);
    bursts.push_back({b, e});
  }
  return bursts;
}

// d and the envelope of a fundamental-only bank at every hop frames from `from` (first read at
// `from`) up to `to`.
struct region {
  int64_t from = 0;
  int hop = 1;
  std::vector<float> d, env;
  std::array<std::vector<cfloat>, 2> tone;  // fundamentals of the strongest channel
  int64_t frame(size_t j) const { return from + static_cast<int64_t>(j) * hop; }
};

region scan_region(const pcm_recording& r, const channel_weights& w, int window, int64_t from,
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

// Bit period and the centre of one bit, from the zero crossings of d: a crossing lies half a
// window after a bit boundary. Returns false when there are too few crossings.
bool estimate_timing(const region& g, int window, double nominal, double speed, int64_t lo_frame,
                     int64_t hi_frame, double& period, double& centre) {
  std::vector<double> crossings;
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
    j += static_cast<size_t>(reach);
  }
  if (crossings.size() < 6) return false;
  const double ref = crossings.front();
  auto power = [&](double p, double& angle) {
    double re = 0, im = 0;
    for (double x : crossings) {
      const double a = 2.0 * std::numbers::pi * (x - ref) / p;
      re += std::cos(a);
      im += std::sin(a);
    }
    angle = std::atan2(im, re);
    return re * re + im * im;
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
  std::vector<double> grid, powers;
  double best = -1;
  for (double q = 1.0 / hi; q <= 1.0 / lo; q += dq) {
    cdouble total(0, 0);
    for (size_t k = 0; k < coarse; ++k) {
      total += z[k];
      z[k] *= turn[k];
    }
    grid.push_back(1.0 / q);
    powers.push_back(std::norm(total));
    best = std::max(best, powers.back());
  }
  const double expected = nominal / speed;
  size_t pick = 0;
  for (size_t i = 0; i < grid.size(); ++i)
    if (powers[i] >= 0.6 * best &&
        (powers[pick] < 0.6 * best || std::fabs(grid[i] - expected) < std::fabs(grid[pick] - expected)))
      pick = i;
  // Climb to the top of the chosen peak.
  while (pick + 1 < grid.size() && powers[pick + 1] > powers[pick]) ++pick;
  while (pick > 0 && powers[pick - 1] > powers[pick]) --pick;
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
void frame_bytes(const std::vector<float>& bits, const std::vector<float>& envelope,
                 const levels& found, std::vector<uint8_t>& out) {
  const size_t count = bits.size();
  if (count < 9) return;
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
  if (mags.empty()) return;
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
    out.push_back(static_cast<uint8_t>(value));
  }
}

// The coherent reading of a bit. Every bit holds a whole number of cycles of either tone (1 and
// 2 at 1200 baud, 4 and 8 at 300), so on a tape, whose bits all start at the same point of the
// waveform, the correlators of a tone show the same complex values bit after bit, whatever the
// shape the recorder gave the wave. Those values, learnt from the bits already read (a running
// mean per channel, tone and harmonic), are a template of the tone as recorded; the correlation
// with it has the noise of one real dimension instead of two, worth about 1 dB of SNR.
struct coherent_reader {
  std::vector<cdouble> ref;  // per stream of the bank
  // The turn of the templates per bit, in radians of the 1200 Hz fundamental. The correlators'
  // frequency comes from the burst's measured bit period, whose small error turns the phase
  // of a tone slowly from bit to bit; a template that a tone seldom refreshes (the 1200 Hz of a
  // 0xFF leader, once in 11 bits) would fall behind. The turn is learnt from the tone just read
  // and applied to every template, each harmonic in proportion to its frequency.
  cdouble spin = 1.0;     // e^{i turn}
  int strongest = 0;      // channel
  double agree = 0.0;     // sum of Re(z conj(ref)) / |ref| over the bits read
  double total = 0.0;     // sum of |z|
  double recent_agree = 0.0, recent_total = 0.0;  // the same over the last 16 bits or so
};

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
        num += (sums[i] * std::conj(ref[i])).real();
        norm += std::norm(ref[i]);
      }
      stat[static_cast<size_t>(t)] = norm > 0.0 ? num / std::sqrt(norm) : 0.0;
    }
    d += vc * (stat[1] - stat[0]);
  }
  return d;
}

void coherent_turn(const tone_bank& b, coherent_reader& cr) {
  // e^{i turn k} for the orders k = (t + 1)(2h + 1): 1, 3, 5 and 2, 6, 10.
  std::array<cdouble, 11> power;
  power[0] = 1.0;
  power[1] = cr.spin;
  for (size_t k = 2; k < power.size(); ++k) power[k] = power[k - 1] * power[1];
  for (int t = 0; t < 2; ++t)
    for (int h = 0; h < b.harmonics; ++h) {
      const cdouble by = power[static_cast<size_t>((t + 1) * (2 * h + 1))];
      for (int c = 0; c < b.channels; ++c)
        cr.ref[static_cast<size_t>((c * 2 + t) * b.harmonics + h)] *= by;
    }
}

void coherent_learn(const tone_bank& b, coherent_reader& cr, const cdouble* sums, int tone,
                    double alpha) {
  // The phase error on the strongest channel's fundamental drives the turn (the template's own
  // running mean takes up the error itself): a second-order loop, critically damped.
  {
    const int c = b.channels == 2 && cr.strongest == 1 ? 1 : 0;
    const size_t i = static_cast<size_t>((c * 2 + tone) * b.harmonics);
    if (std::norm(cr.ref[i]) > 0.0 && std::norm(sums[i]) > 0.0) {
      // The sine of the phase error: the same as the error while it is small, as it is once
      // the loop has locked, and cheaper than its angle.
      const cdouble z = sums[i] * std::conj(cr.ref[i]);
      const double error = z.imag() / std::sqrt(std::norm(z));
      const double change = alpha * alpha / 4.0 * error / (tone + 1);
      cr.spin *= cdouble(1.0, change);  // e^{i change}, to second order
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
  const double agree = (sums[i] * std::conj(cr.ref[i])).real() / r;
  const double total = std::sqrt(std::norm(sums[i]));
  cr.agree += agree;
  cr.total += total;
  cr.recent_agree += (agree - cr.recent_agree) / 16.0;
  cr.recent_total += (total - cr.recent_total) / 16.0;
}

// Reads the bits of one burst, the first centred at first_centre and the last centred before
// end, with a timing loop that follows the recording: at every transition the value of d half
// way between the two bit centres, over the step between them, is the fraction of a bit by
// which the centres lie late. The loop moves the next centre by a part of that error and the
// period by a smaller part (a second-order loop, critically damped). Each bit is read both
// ways, by phase-free amplitudes and coherently; the coherent values are used when the burst
// keeps its phase.
void read_burst(const pcm_recording& r, const channel_weights& w, const levels& found,
                double nominal, double period,
                double first_centre, double end, std::vector<uint8_t>& out) {
  const int window = std::max(2, static_cast<int>(std::lround(period)));
  const int64_t frames = frame_count(r) + window + b_pad(r);
  tone_bank b = make_bank(r, nominal / period, window, max_harmonics);
  const double half_window = (window - 1) / 2.0;
  constexpr double gain = 0.12;
  constexpr double period_gain = gain * gain / 4.0;
  // The template is first the mean of the first bits of each tone, then a running mean over
  // about 32 bits, which follows slow changes of phase (wow, drift, the tracking of the loop).
  constexpr size_t learn_bits = 64;
  constexpr double learn_rate = 1.0 / 32.0;

  double centre = first_centre;
  double step = period;
  int64_t centre_frame = std::llround(centre + half_window);
  int64_t mid_frame = -1;
  const int64_t start = std::max<int64_t>(0, centre_frame - window - b.hp_length - 4);
  float previous = 0.0f, level = 0.0f;
  bool have_previous = false;
  std::vector<float> bits, coherent, envelope;
  std::vector<uint8_t> tracked;  // per coherent bit after the first ones: the template held
  {
    // At most this many bits, as a step is never shorter than 0.9 periods: room for all of them
    // at once, instead of growing by copies (room never touched takes no memory).
    const size_t most = static_cast<size_t>(std::max(0.0, (end - first_centre) / (0.9 * period))) + 2;
    bits.reserve(most);
    coherent.reserve(most);
    envelope.reserve(most);
    tracked.reserve(most);
  }
  // Bits quieter than this lie outside the tone: they neither steer the loop nor teach the
  // template.
  const float quiet_cut = static_cast<float>(std::sqrt(found.quiet * found.loud));
  coherent_reader cr;
  cr.ref.assign(static_cast<size_t>(b.streams), cdouble(0, 0));
  cr.strongest = b.channels == 2 && w.v[1] > w.v[0] ? 1 : 0;
  std::vector<cdouble> first_sums;  // the correlators at the first learn_bits bits
  const size_t streams = static_cast<size_t>(b.streams);
  auto learn_first = [&] {
    // Mean per tone of the first bits, by their phase-free reading.
    std::array<int, 2> count{};
    std::vector<cdouble> acc(streams, cdouble(0, 0));
    for (size_t k = 0; k < bits.size(); ++k) {
      if (envelope[k] < quiet_cut) continue;
      const int tone = bits[k] > 0.0f ? 1 : 0;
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
          if (count[static_cast<size_t>(t)] > 0) cr.ref[i] = acc[i] / double(count[static_cast<size_t>(t)]);
        }
    for (size_t k = 0; k < bits.size(); ++k) {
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
    float fundamentals = 0.0f;
    for (int c = 0; c < b.channels; ++c)
      fundamentals += w.v[static_cast<size_t>(c)] * (fundamental(b, c, 0) + fundamental(b, c, 1));
    envelope.push_back(fundamentals);
    const bool loud = fundamentals >= quiet_cut;
    if (bits.size() <= learn_bits) {
      first_sums.insert(first_sums.end(), b.sum.begin(), b.sum.end());
      if (bits.size() == learn_bits) learn_first();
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
        coherent_learn(b, cr, b.sum.data(), tone, learn_rate);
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
    if (mid_frame <= n || mid_frame >= centre_frame) mid_frame = -1;
    previous = y_timing;
    have_previous = true;
  }
  if (bits.size() < learn_bits) learn_first();
  // A short burst has no score; its template is the mean of its own bits, which is coherent.
  // The coherent readings serve when the template held all along; a burst on which it lost
  // hold more than now and then (wow) is read without phase throughout.
  size_t lost = 0;
  for (uint8_t held : tracked) lost += held ? 0 : 1;
  const bool use_coherent =
      (cr.total <= 0.0 || cr.agree > 0.5 * cr.total) && lost * 200 <= tracked.size();
  if (use_coherent) {
    // The phase-free readings of the bits the template lost, on the coherent scale.
    std::vector<float> coherent_size, free_size;
    for (size_t k = 0; k < coherent.size(); ++k) {
      if (!tracked[k] || envelope[k] < quiet_cut) continue;
      coherent_size.push_back(std::fabs(coherent[k]));
      free_size.push_back(std::fabs(bits[k]));
    }
    const float free_level = median_of(std::move(free_size));
    const float scale = free_level > 0.0f ? median_of(std::move(coherent_size)) / free_level : 1.0f;
    for (size_t k = 0; k < coherent.size(); ++k)
      if (!tracked[k]) coherent[k] = bits[k] * scale;
    bits.clear();
    bits.shrink_to_fit();
  }
  frame_bytes(use_coherent ? coherent : bits, envelope, found, out);
}

}  // namespace

int32_t decode_pcm_matched(std::vector<uint8_t>& out, const pcm_recording& r, int32_t baud) {
  if (baud != 300 && baud != 600 && baud != 1200) return -1;
  if (r.rate < 8000 || r.rate > 768000) return -1;
  const size_t before = out.size();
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
    read_burst(r, w, found, nominal, period, from, signal_end + 4.0 * period, out);
  }
  return static_cast<int32_t>(out.size() - before);
}

int32_t decode_wav_matched(std::vector<uint8_t>& out, const std::string& path, int32_t baud) {
  input_file input = open_input(path);
  return decode_wav_matched(out, input, baud);
}

int32_t decode_wav_matched(std::vector<uint8_t>& out, input_file& input, int32_t baud) {
  if (baud != 300 && baud != 600 && baud != 1200) return -1;
  const std::string& path = input.name;
  const size_t before = out.size();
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
    return decode_pcm_matched(out, recording, baud);
  } catch (const std::bad_alloc&) {
    // The same words as the default decoder's; no byte of this recording is kept.
    out.resize(before);
    std::fprintf(stderr, "Cannot decode %s: out of memory\n", path.c_str());
    return -1;
  }
}
