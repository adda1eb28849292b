// The tone bank: quadrature correlators one window long for the two tones and their odd
// harmonics, per channel, behind a high-pass that takes off DC and hum. It promises the same
// correlations, to the bit, whichever way the processor sums them (plain, four lanes, eight
// lanes), and that nothing is read outside the recording: past either end it hears silence.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "demodulator/matched_stages.hpp"

namespace matched {
namespace {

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

}  // namespace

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

// stride > 1 reads every stride-th frame only: a bank at rate / stride, whose frames count
// in steps of stride.
tone_bank make_bank(const pcm_recording& r, double speed, int window, int harmonics,
                    int stride) {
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

// Fills b.sum with the correlations of the window that ends `back` frames before the last frame
// pushed (the buffer holds two windows): all streams, or the fundamentals only.
void bank_evaluate(tone_bank& b, bool all, int back) {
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

}  // namespace matched