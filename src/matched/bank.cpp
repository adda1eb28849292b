// The tone bank: quadrature correlators one window long for the two tones and their odd
// harmonics, per channel, behind a high-pass that takes off DC and hum. It promises the same
// correlations, to the bit, whichever way the processor sums them (plain, four lanes, eight
// lanes, or both channels of a stereo window side by side in sixteen), and that nothing is read
// outside the recording: past either end it hears silence.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
// g++ 12 sees the undefined vectors some AVX-512 intrinsics start from as uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#include "matched/stages.hpp"

namespace matched {
namespace {

// The high-pass of n frames of one channel, from in (the centred samples, in[0] the first
// frame's) into o: o[k] = x(k - delay) * unit - s_k * mean, with s_k = s_{k-1} + x(k) - x(k - L),
// the running sum of the last L samples, carried in from s and returned. The sum is exact in
// integers, and four frames at a time give the same floats as one frame at a time: every lane
// rounds the same products and difference.
int32_t high_pass_run(const int32_t* in, int64_t length, int64_t delay, int64_t n, int32_t s,
                      float unit, float mean, float* __restrict o) {
  const int32_t* gone = in - length;
  const int32_t* centre = in - delay;
  int64_t k = 0;
#if defined(__SSE2__)
  const __m128 u = _mm_set1_ps(unit), m = _mm_set1_ps(mean);
  // The sum so far in every lane: the only chain from one step to the next is an add and a
  // shuffle, in the vector unit.
  __m128i carry = _mm_set1_epi32(s);
  for (; k + 4 <= n; k += 4) {
    __m128i d = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(gone + k)));
    // A prefix sum over the four in two shifts.
    d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
    const __m128i t = _mm_add_epi32(d, carry);
    carry = _mm_shuffle_epi32(t, 0xFF);
    const __m128 x = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(centre + k)));
    _mm_storeu_ps(o + k, _mm_sub_ps(_mm_mul_ps(x, u), _mm_mul_ps(_mm_cvtepi32_ps(t), m)));
  }
  s = _mm_cvtsi128_si32(carry);
#endif
  for (; k < n; ++k) {
    s += in[k] - gone[k];
    o[k] = static_cast<float>(centre[k]) * unit - static_cast<float>(s) * mean;
  }
  return s;
}

#if defined(__x86_64__) || defined(__i386__)
// a b, rounded before anything is added to it: the compiler may not fuse it into a multiply-add.
__attribute__((target("avx512f"))) inline __m512 product(__m512 a, __m512 b) {
  __m512 p = _mm512_mul_ps(a, b);
  __asm__("" : "+v"(p));
  return p;
}
__attribute__((target("avx512f"))) inline __m512d product(__m512d a, __m512d b) {
  __m512d p = _mm512_mul_pd(a, b);
  __asm__("" : "+v"(p));
  return p;
}

// Four values of a in the low half, four of b in the high one.
__attribute__((target("avx2"))) inline __m256i pair(const int32_t* a, const int32_t* b) {
  return _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
}

// high_pass_run for both channels of a stereo run at once, the first channel's four frames in
// the low half of each vector and the second's in the high half: every lane does what
// high_pass_run's does, so each channel's floats are those of its run filtered alone.
__attribute__((target("avx2"))) void high_pass_pair(const int32_t* in0, const int32_t* in1,
                                                    int64_t length, int64_t delay, int64_t n,
                                                    int32_t& s0, int32_t& s1, float unit,
                                                    float mean, float* __restrict o0,
                                                    float* __restrict o1, int64_t k = 0) {
  const __m256 u = _mm256_set1_ps(unit), m = _mm256_set1_ps(mean);
  __m256i carry = _mm256_setr_epi32(s0, s0, s0, s0, s1, s1, s1, s1);
  for (; k + 4 <= n; k += 4) {
    __m256i d = _mm256_sub_epi32(pair(in0 + k, in1 + k), pair(in0 + k - length, in1 + k - length));
    d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
    d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
    const __m256i t = _mm256_add_epi32(d, carry);
    carry = _mm256_shuffle_epi32(t, 0xFF);
    const __m256 x = _mm256_cvtepi32_ps(pair(in0 + k - delay, in1 + k - delay));
    const __m256 o = _mm256_sub_ps(_mm256_mul_ps(x, u), _mm256_mul_ps(_mm256_cvtepi32_ps(t), m));
    _mm_storeu_ps(o0 + k, _mm256_castps256_ps128(o));
    _mm_storeu_ps(o1 + k, _mm256_extractf128_ps(o, 1));
  }
  s0 = _mm256_extract_epi32(carry, 0);
  s1 = _mm256_extract_epi32(carry, 4);
  for (; k < n; ++k) {
    s0 += in0[k] - in0[k - length];
    o0[k] = static_cast<float>(in0[k - delay]) * unit - static_cast<float>(s0) * mean;
    s1 += in1[k] - in1[k - length];
    o1[k] = static_cast<float>(in1[k - delay]) * unit - static_cast<float>(s1) * mean;
  }
}

// Eight frames of a and of b, four of a, four of b, the next four of a, the next four of b: each
// 128-bit lane four frames of one channel.
__attribute__((target("avx512f"))) inline __m512i pair8(const int32_t* a, const int32_t* b) {
  const __m512i v = _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
  return _mm512_shuffle_i32x4(v, v, _MM_SHUFFLE(3, 1, 2, 0));
}

// high_pass_pair eight frames of both channels at a time: every lane's sum is the same exact
// integer, its float worked out as high_pass_run's lanes do (rounded product, then difference).
__attribute__((target("avx512f,avx512bw"))) int64_t high_pass_pair8(
    const int32_t* in0, const int32_t* in1, int64_t length, int64_t delay, int64_t n, int32_t& s0,
    int32_t& s1, float unit, float mean, float* __restrict o0, float* __restrict o1) {
  int64_t k = 0;
  const __m512 u = _mm512_set1_ps(unit), m = _mm512_set1_ps(mean);
  __m512i carry = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_setr_epi32(s0, s0, s0, s0, s1, s1, s1, s1)),
                                     _mm256_setr_epi32(s0, s0, s0, s0, s1, s1, s1, s1), 1);
  for (; k + 8 <= n; k += 8) {
    __m512i d = _mm512_sub_epi32(pair8(in0 + k, in1 + k), pair8(in0 + k - length, in1 + k - length));
    // The prefix sums of each lane's four, then the first four's total added to the next four's.
    d = _mm512_add_epi32(d, _mm512_bslli_epi128(d, 4));
    d = _mm512_add_epi32(d, _mm512_bslli_epi128(d, 8));
    const __m512i last = _mm512_shuffle_epi32(d, _MM_PERM_DDDD);
    d = _mm512_add_epi32(d, _mm512_maskz_shuffle_i32x4(0xFF00, last, last, _MM_SHUFFLE(1, 0, 1, 0)));
    const __m512i t = _mm512_add_epi32(d, carry);
    const __m512i end = _mm512_shuffle_epi32(t, _MM_PERM_DDDD);
    carry = _mm512_shuffle_i32x4(end, end, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 x = _mm512_cvtepi32_ps(pair8(in0 + k - delay, in1 + k - delay));
    const __m512 o = _mm512_sub_ps(product(x, u), product(_mm512_cvtepi32_ps(t), m));
    const __m512 back = _mm512_shuffle_f32x4(o, o, _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_ps(o0 + k, _mm512_castps512_ps256(back));
    _mm256_storeu_ps(o1 + k, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(back), 1)));
  }
  s0 = _mm_cvtsi128_si32(_mm512_castsi512_si128(carry));
  s1 = _mm_cvtsi128_si32(_mm512_extracti32x4_epi32(carry, 1));
  return k;
}

bool have_avx512bw() {
  static const bool bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return bw;
}

bool have_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

// The samples of one channel, centred, from every step-th byte of p: count of them into x.
// 8-bit samples less 128, 16-bit ones as they are; four at a time where the layout allows.
void centre_samples(const uint8_t* p, int64_t step, bool wide, int64_t count, int32_t* x) {
  int64_t j = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  if (!wide && step == 1) {
    const __m128i bias = _mm_set1_epi16(128);
    for (; j + 8 <= count; j += 8) {
      const __m128i v = _mm_sub_epi16(
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j)), zero), bias);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + j), _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + j + 4), _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16));
    }
  } else if (!wide && (step == 2 || step == 4)) {
    // Four samples from the low byte of each 16- or 32-bit lane: the last load reads step - 1
    // bytes past the last sample, so that loop stops while another sample follows.
    const __m128i low = _mm_set1_epi32(0xFF), bias = _mm_set1_epi32(128);
    for (; j + 4 < count; j += 4) {
      __m128i v;
      if (step == 2) {
        v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * j));
        v = _mm_unpacklo_epi16(v, zero);
      } else {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * j));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + j), _mm_sub_epi32(_mm_and_si128(v, low), bias));
    }
  } else if (wide && step == 2) {
    for (; j + 8 <= count; j += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + j), _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + j + 4), _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16));
    }
  } else if (wide && step == 4) {
    // Each load takes the two bytes after its last sample too (the other channel, or the frame
    // the stride skips), which the last sample of the right channel or of a stride has not:
    // that loop stops while another sample follows.
    for (; j + 4 < count; j += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + j), _mm_srai_epi32(_mm_slli_epi32(v, 16), 16));
    }
  } else if (wide && step == 8) {
    // A channel of 16-bit stereo at every other frame: two samples from each load, at its first
    // and its fifth 16-bit word; the last load reads six bytes past its last sample, so that
    // loop too stops while another sample follows.
    for (; j + 4 < count; j += 4) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * j));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * j + 16));
      // Words 0, 2, 4 and 6 sign-extended; of them 0 and 4 to the low half.
      const __m128i ea = _mm_shuffle_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i eb = _mm_shuffle_epi32(_mm_srai_epi32(_mm_slli_epi32(b, 16), 16), _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + j), _mm_unpacklo_epi64(ea, eb));
    }
  }
#endif
  p += j * step;
  if (wide) {
    for (; j < count; ++j, p += step) x[j] = static_cast<int16_t>(p[0] | (p[1] << 8));
  } else {
    for (; j < count; ++j, p += step) x[j] = static_cast<int32_t>(*p) - 128;
  }
}

// centre_samples for both channels of a stereo recording at once, each frame step bytes after
// the one before, the second channel's sample just after the first's: every load gives four
// frames of both. The same integers as centre_samples gives each channel.
void centre_pair(const uint8_t* p, int64_t step, bool wide, int64_t count, int32_t* x0, int32_t* x1) {
  int64_t j = 0;
#if defined(__SSE2__)
  if (wide && (step == 4 || step == 8)) {
    // Each frame's two samples as one 32-bit lane (the first in its low half). At every other
    // frame the last load reads past the last sample: that loop stops while another follows.
    for (; step == 4 ? j + 4 <= count : j + 4 < count; j += 4) {
      __m128i v;
      if (step == 4) {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * j));
      } else {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * j + 16));
        v = _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                               _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x0 + j), _mm_srai_epi32(_mm_slli_epi32(v, 16), 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x1 + j), _mm_srai_epi32(v, 16));
    }
  } else if (!wide && (step == 2 || step == 4)) {
    const __m128i low = _mm_set1_epi32(0xFF), bias = _mm_set1_epi32(128);
    for (; step == 2 ? j + 4 <= count : j + 4 < count; j += 4) {
      __m128i v;
      if (step == 2) {
        v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * j)),
                              _mm_setzero_si128());
        v = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(0xFF)), _mm_slli_epi32(_mm_srli_epi32(v, 16), 8));
      } else {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * j));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x0 + j), _mm_sub_epi32(_mm_and_si128(v, low), bias));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x1 + j),
                       _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(v, 8), low), bias));
    }
  }
#endif
  const int64_t width = wide ? 2 : 1;
  centre_samples(p + j * step, step, wide, count - j, x0 + j);
  centre_samples(p + j * step + width, step, wide, count - j, x1 + j);
}

// Makes the bank's samples hold bank frames [frame - hp_length, frame + b.piece).
void bank_fill(tone_bank& b, const frame_supply& r, int64_t frame) {
  const int64_t first = frame - b.hp_length;
  const int64_t count = b.hp_length + b.piece;
  const int64_t stride = b.stride;
  const int64_t width = r.bits == 16 ? 2 : 1;
  const int64_t frame_bytes = width * r.stored_channels;
  // The recording's frames from the first bank frame's to the last one's.
  const int64_t stored = (count - 1) * stride + 1;
  b.raw.resize(static_cast<size_t>(stored * frame_bytes));
  supply_frames(r, first * stride, stored, b.raw.data());
  for (int c = 0; c < b.channels; ++c) b.x[static_cast<size_t>(c)].resize(static_cast<size_t>(count));
  if (b.channels == 2) {
    centre_pair(b.raw.data() + r.first_channel * width, stride * frame_bytes, width == 2, count,
                b.x[0].data(), b.x[1].data());
  } else {
    centre_samples(b.raw.data() + r.first_channel * width, stride * frame_bytes, width == 2, count,
                   b.x[0].data());
  }
  b.x_first = first;
  b.x_end = first + count;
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

// The correlations of one channel from its block sums (block_sums' out), turned by the
// oscillators' phase: per stream m, re = the four cosine lanes summed in double in order, then
// each frame past the whole blocks added at the template's value there, likewise im; then
// (re - i im) e^{-i theta0} as (tr re - ti (-im), tr (-im) + ti re).
void finish_sums(const float* partial, int count, const float* x, int blocks, int window,
                 const float* const* cosine, const float* const* sine, const double* tr,
                 const double* ti, double* out_re, double* out_im) {
  for (int m = 0; m < count; ++m) {
    const float* p = partial + 8 * m;
    double re = static_cast<double>(p[0]) + p[1] + p[2] + p[3];
    double im = static_cast<double>(p[4]) + p[5] + p[6] + p[7];
    for (int j = 4 * blocks; j < window; ++j) {
      re += static_cast<double>(x[j]) * cosine[m][j];
      im += static_cast<double>(x[j]) * sine[m][j];
    }
    const double nim = -im;
    out_re[m] = tr[m] * re - ti[m] * nim;
    out_im[m] = tr[m] * nim + ti[m] * re;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// block_sums and finish_sums in one, with eight lanes for the sums (the cosine and sine sums of
// a stream side by side), then four streams at a time in lanes of doubles. Each lane multiplies
// and adds exactly as the plain code does, in the same order (AVX brings no fused multiply-add),
// so the correlations are the same to the bit. tail holds, per frame past the whole blocks and
// group of four streams, the four cosines then the four sines there, as doubles.
template <int N>
__attribute__((target("avx"))) void evaluate_avx(const float* x, const float* const* t, int blocks,
                                                 int rest, const double* tail, const double* tr,
                                                 const double* ti, double* out_re, double* out_im) {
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
  constexpr int groups = (N + 3) / 4;
  const float* xr = x + 4 * blocks;
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (int g = 0; g < groups; ++g) {
    __m128 re_rows[4], im_rows[4];
    for (int l = 0; l < 4; ++l) {
      const int m = 4 * g + l;
      if (m < N) {
        __m256 v;
        std::memcpy(&v, &acc[m], sizeof v);
        re_rows[l] = _mm256_castps256_ps128(v);
        im_rows[l] = _mm256_extractf128_ps(v, 1);
      } else {
        re_rows[l] = im_rows[l] = _mm_setzero_ps();
      }
    }
    // Lane l of every stream's sums side by side, then added in order as doubles.
    _MM_TRANSPOSE4_PS(re_rows[0], re_rows[1], re_rows[2], re_rows[3]);
    _MM_TRANSPOSE4_PS(im_rows[0], im_rows[1], im_rows[2], im_rows[3]);
    __m256d re = _mm256_cvtps_pd(re_rows[0]), im = _mm256_cvtps_pd(im_rows[0]);
    for (int l = 1; l < 4; ++l) {
      re = _mm256_add_pd(re, _mm256_cvtps_pd(re_rows[l]));
      im = _mm256_add_pd(im, _mm256_cvtps_pd(im_rows[l]));
    }
    for (int j = 0; j < rest; ++j) {
      const __m256d xd = _mm256_set1_pd(static_cast<double>(xr[j]));
      const double* c = tail + (j * groups + g) * 8;
      re = _mm256_add_pd(re, _mm256_mul_pd(xd, _mm256_loadu_pd(c)));
      im = _mm256_add_pd(im, _mm256_mul_pd(xd, _mm256_loadu_pd(c + 4)));
    }
    const __m256d vtr = _mm256_loadu_pd(tr + 4 * g), vti = _mm256_loadu_pd(ti + 4 * g);
    const __m256d nim = _mm256_xor_pd(im, sign);
    _mm256_storeu_pd(out_re + 4 * g, _mm256_sub_pd(_mm256_mul_pd(vtr, re), _mm256_mul_pd(vti, nim)));
    _mm256_storeu_pd(out_im + 4 * g, _mm256_add_pd(_mm256_mul_pd(vtr, nim), _mm256_mul_pd(vti, re)));
  }
}

bool have_avx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

// The sums of four accumulators of a stereo window's correlations (each 128-bit lane: the first
// channel's cosines, its sines, the second's cosines, its sines), added across the four lanes of
// each stream in doubles: re and im hold the four streams of the first channel, then the
// second's.
__attribute__((target("avx512f"))) inline void stream_sums(const __m512 (&r)[4], __m512d& re,
                                                           __m512d& im) {
  // Within each 128-bit lane the four streams' sums side by side, lane l of them in row l.
  const __m512 u0 = _mm512_unpacklo_ps(r[0], r[1]), u1 = _mm512_unpacklo_ps(r[2], r[3]);
  const __m512 u2 = _mm512_unpackhi_ps(r[0], r[1]), u3 = _mm512_unpackhi_ps(r[2], r[3]);
  const __m512 rows[4] = {_mm512_shuffle_ps(u0, u1, _MM_SHUFFLE(1, 0, 1, 0)),
                          _mm512_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 2, 3, 2)),
                          _mm512_shuffle_ps(u2, u3, _MM_SHUFFLE(1, 0, 1, 0)),
                          _mm512_shuffle_ps(u2, u3, _MM_SHUFFLE(3, 2, 3, 2))};
  // The cosines of both channels in the low half of each row, the sines in the high one.
  __m512d cosines[4], sines[4];
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) {
    const __m512 p = _mm512_shuffle_f32x4(rows[l], rows[l], _MM_SHUFFLE(3, 1, 2, 0));
    cosines[l] = _mm512_cvtps_pd(_mm512_castps512_ps256(p));
    sines[l] = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(p), 1)));
  }
  re = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(cosines[0], cosines[1]), cosines[2]), cosines[3]);
  im = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(sines[0], sines[1]), sines[2]), sines[3]);
}

// Both channels of a stereo window at once, in sixteen lanes: per stream the first channel's four
// cosine and four sine lanes, then the second's, each lane multiplied and added as
// evaluate_avx does (a product rounded, then added: never fused), so that each channel's
// correlations are, to the bit, those of its window read alone. Then the sums of up to four
// streams of both channels, eight at a time in lanes of doubles.
template <int N>
__attribute__((target("avx512f"))) void evaluate_pair_avx512(
    const float* x0, const float* x1, const float* const* t, int blocks, int rest,
    const double* tail, const double* tr, const double* ti, double* re0, double* im0, double* re1,
    double* im1) {
  __m512 acc[N];
#pragma GCC unroll 6
  for (int i = 0; i < N; ++i) acc[i] = _mm512_setzero_ps();
  for (int k = 0; k < blocks; ++k) {
    const __m512 xv = _mm512_mask_blend_ps(0xFF00, _mm512_broadcast_f32x4(_mm_loadu_ps(x0 + 4 * k)),
                                           _mm512_broadcast_f32x4(_mm_loadu_ps(x1 + 4 * k)));
#pragma GCC unroll 6
    for (int i = 0; i < N; ++i) {
      const __m512 a = _mm512_castpd_ps(
          _mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(t[i] + 8 * k))));
      acc[i] = _mm512_add_ps(acc[i], product(xv, a));
    }
  }
  constexpr int groups = (N + 3) / 4;
  const float* xr0 = x0 + 4 * blocks;
  const float* xr1 = x1 + 4 * blocks;
  const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
#pragma GCC unroll 2
  for (int g = 0; g < groups; ++g) {
    __m512 r[4];
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) r[l] = 4 * g + l < N ? acc[4 * g + l] : _mm512_setzero_ps();
    __m512d re, im;
    stream_sums(r, re, im);
    for (int j = 0; j < rest; ++j) {
      const __m512d xd = _mm512_mask_blend_pd(0xF0, _mm512_set1_pd(static_cast<double>(xr0[j])),
                                              _mm512_set1_pd(static_cast<double>(xr1[j])));
      const double* c = tail + (j * groups + g) * 8;
      re = _mm512_add_pd(re, product(xd, _mm512_broadcast_f64x4(_mm256_loadu_pd(c))));
      im = _mm512_add_pd(im, product(xd, _mm512_broadcast_f64x4(_mm256_loadu_pd(c + 4))));
    }
    const __m512d vtr = _mm512_broadcast_f64x4(_mm256_loadu_pd(tr + 4 * g));
    const __m512d vti = _mm512_broadcast_f64x4(_mm256_loadu_pd(ti + 4 * g));
    const __m512d nim = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(im), sign));
    const __m512d out_re = _mm512_sub_pd(product(vtr, re), product(vti, nim));
    const __m512d out_im = _mm512_add_pd(product(vtr, nim), product(vti, re));
    _mm256_storeu_pd(re0 + 4 * g, _mm512_castpd512_pd256(out_re));
    _mm256_storeu_pd(re1 + 4 * g, _mm512_extractf64x4_pd(out_re, 1));
    _mm256_storeu_pd(im0 + 4 * g, _mm512_castpd512_pd256(out_im));
    _mm256_storeu_pd(im1 + 4 * g, _mm512_extractf64x4_pd(out_im, 1));
  }
}

// The fundamentals' amplitudes of a stereo bank at two hops at once: the four rows of the sums
// are the two hops' two tones, so that one pass over the rows does for both what
// evaluate_pair_avx512<2> does for one (where half its rows are empty), every lane as that does
// it, then |z| = sqrt(re re + im im) as bank_fundamentals takes it. xa0, xa1 and xb0, xb1: the
// two hops' windows of each channel; t: the two tones' templates; tail: the plan's (groups of
// four streams); turn: the oscillators' turn at each window's start, [hop a tone 0, hop a tone 1,
// hop b tone 0, hop b tone 1], cosines then sines; out: hop a's four amplitudes, then hop b's.
__attribute__((target("avx512f"))) void hop_pair_avx512(const float* xa0, const float* xa1,
                                                        const float* xb0, const float* xb1,
                                                        const float* const* t, int blocks, int rest,
                                                        const double* tail, const double* turn,
                                                        float* out) {
  __m512 acc[4];
  for (__m512& a : acc) a = _mm512_setzero_ps();
  for (int k = 0; k < blocks; ++k) {
    const __m512 xa = _mm512_mask_blend_ps(0xFF00, _mm512_broadcast_f32x4(_mm_loadu_ps(xa0 + 4 * k)),
                                           _mm512_broadcast_f32x4(_mm_loadu_ps(xa1 + 4 * k)));
    const __m512 xb = _mm512_mask_blend_ps(0xFF00, _mm512_broadcast_f32x4(_mm_loadu_ps(xb0 + 4 * k)),
                                           _mm512_broadcast_f32x4(_mm_loadu_ps(xb1 + 4 * k)));
    const __m512 t0 = _mm512_castpd_ps(
        _mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(t[0] + 8 * k))));
    const __m512 t1 = _mm512_castpd_ps(
        _mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(t[1] + 8 * k))));
    acc[0] = _mm512_add_ps(acc[0], product(xa, t0));
    acc[1] = _mm512_add_ps(acc[1], product(xa, t1));
    acc[2] = _mm512_add_ps(acc[2], product(xb, t0));
    acc[3] = _mm512_add_ps(acc[3], product(xb, t1));
  }
  __m512d re, im;
  stream_sums(acc, re, im);
  // Lane e is channel e / 4's row e % 4: hop e % 4 / 2, tone e % 2.
  const float* ra0 = xa0 + 4 * blocks;
  const float* ra1 = xa1 + 4 * blocks;
  const float* rb0 = xb0 + 4 * blocks;
  const float* rb1 = xb1 + 4 * blocks;
  for (int j = 0; j < rest; ++j) {
    const double a0 = ra0[j], a1 = ra1[j], b0 = rb0[j], b1 = rb1[j];
    const __m512d xd = _mm512_setr_pd(a0, a0, b0, b0, a1, a1, b1, b1);
    const double* c = tail + j * 8;
    const __m512d cv = _mm512_setr_pd(c[0], c[1], c[0], c[1], c[0], c[1], c[0], c[1]);
    const __m512d sv = _mm512_setr_pd(c[4], c[5], c[4], c[5], c[4], c[5], c[4], c[5]);
    re = _mm512_add_pd(re, product(xd, cv));
    im = _mm512_add_pd(im, product(xd, sv));
  }
  const __m512d vtr = _mm512_broadcast_f64x4(_mm256_loadu_pd(turn));
  const __m512d vti = _mm512_broadcast_f64x4(_mm256_loadu_pd(turn + 4));
  const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
  const __m512d nim = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(im), sign));
  const __m512d out_re = _mm512_sub_pd(product(vtr, re), product(vti, nim));
  const __m512d out_im = _mm512_add_pd(product(vtr, nim), product(vti, re));
  const __m512d norm = _mm512_add_pd(product(out_re, out_re), product(out_im, out_im));
  const __m256 a = _mm512_cvtpd_ps(_mm512_sqrt_pd(norm));
  _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(a, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7)));
}

bool have_avx512() {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return avx512;
}
#endif

// The correlations of one channel's window x, by the widest lanes the processor has.
template <int N>
void evaluate_window(const tone_bank& b, const tone_bank::stream_plan& plan, const float* x,
                     const float* const* t, const double* tr, const double* ti, double* out_re,
                     double* out_im) {
  const int blocks = b.window / 4;
#if defined(__x86_64__) || defined(__i386__)
  if (have_avx())
    return evaluate_avx<N>(x, t, blocks, b.window - 4 * blocks, plan.tail.data(), tr, ti, out_re,
                           out_im);
#endif
  float partial[8 * N];
  block_sums<N>(x, t, blocks, partial);
  std::array<const float*, N> cosine, sine;
  for (int m = 0; m < N; ++m) {
    cosine[static_cast<size_t>(m)] = b.cosine[plan.which[static_cast<size_t>(m)]].data();
    sine[static_cast<size_t>(m)] = b.sine[plan.which[static_cast<size_t>(m)]].data();
  }
  finish_sums(partial, N, x, blocks, b.window, cosine.data(), sine.data(), tr, ti, out_re, out_im);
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
tone_bank make_bank(const frame_supply& r, double speed, int window, int harmonics,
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
  b.unit = r.bits == 16 ? 1.0f / 256.0f : 1.0f;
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
  // The streams of each plan, and their templates past the whole blocks for the vector lanes.
  const int rest = b.window % 4;
  for (int all = 0; all < 2; ++all) {
    tone_bank::stream_plan& plan = b.plans[static_cast<size_t>(all)];
    for (int t = 0; t < 2; ++t)
      for (int h = 0; h < (all ? b.harmonics : 1); ++h) {
        const size_t i = static_cast<size_t>(t * b.harmonics + h);
        if (b.enabled[i]) plan.which[static_cast<size_t>(plan.count++)] = i;
      }
    const int groups = (plan.count + 3) / 4;
    plan.tail.assign(static_cast<size_t>(rest * groups * 8), 0.0);
    for (int j = 0; j < rest; ++j)
      for (int m = 0; m < plan.count; ++m) {
        const size_t i = plan.which[static_cast<size_t>(m)];
        const size_t at = static_cast<size_t>((j * groups + m / 4) * 8 + m % 4);
        plan.tail[at] = b.cosine[i][static_cast<size_t>(b.window - rest + j)];
        plan.tail[at + 4] = b.sine[i][static_cast<size_t>(b.window - rest + j)];
      }
  }
  b.keep = 2 * b.window + 2;
  for (int c = 0; c < b.channels; ++c)
    b.filtered[static_cast<size_t>(c)].assign(static_cast<size_t>(8 * b.keep + 4096), 0.0f);
  b.sum.assign(static_cast<size_t>(b.streams), cdouble(0, 0));
  return b;
}

void bank_reach_back(tone_bank& b, int back) {
  const int keep = b.window + std::max(back, 0) + 2;
  if (keep <= b.keep) return;
  b.keep = keep;
  for (int c = 0; c < b.channels; ++c)
    b.filtered[static_cast<size_t>(c)].assign(static_cast<size_t>(8 * b.keep + 4096), 0.0f);
}

// Makes frame the first one the bank reads (phase 0 of its oscillators), its high-pass window
// filled with the frames before it.
void bank_begin(tone_bank& b, const frame_supply& r, int64_t frame, int64_t origin) {
  b.first = origin;
  b.last = frame - 1;
  // A window that reaches back before the first frame reads silence there.
  b.filtered_first = frame - b.keep;
  b.filtered_end = frame;
  for (int c = 0; c < b.channels; ++c)
    std::fill_n(b.filtered[static_cast<size_t>(c)].begin(), b.keep, 0.0f);
  bank_fill(b, r, frame);
  for (int c = 0; c < b.channels; ++c) {
    int64_t sum = 0;
    const std::vector<int32_t>& x = b.x[static_cast<size_t>(c)];
    for (int64_t m = frame - b.hp_length; m < frame; ++m) sum += x[static_cast<size_t>(m - b.x_first)];
    b.hp_sum[static_cast<size_t>(c)] = sum;
  }
}

// Pushes the frames after the last one pushed up to and including frame `to`: each is filtered
// into the buffer.
void bank_advance(tone_bank& b, const frame_supply& r, int64_t to) {
  b.last = std::max(b.last, to);
  if (to < b.filtered_end) return;
  // The high-pass: y(m) = x(m - delay) - (x(m - L + 1) + .. + x(m)) / L, the sum kept exactly in
  // integers (8-bit samples less 128, or 16-bit samples), on the 8-bit scale.
  const int64_t length = b.hp_length, delay = b.hp_delay;
  const float mean = b.unit * b.hp_scale;
  const int64_t size = static_cast<int64_t>(b.filtered[0].size());
  const int64_t target = to + b.ahead;
  // In runs up to the end of the samples held and of the buffer, so that the inner loop tests
  // nothing but its count.
  while (b.filtered_end <= target) {
    if (b.filtered_end >= b.x_end) bank_fill(b, r, b.filtered_end);
    if (b.filtered_end - b.filtered_first == size) {
      // Every window read from here on ends at `to` or later, `back` frames before at most.
      const int64_t from = std::max(b.filtered_first, std::min(to, b.filtered_end) - b.keep + 1);
      for (int c = 0; c < b.channels; ++c) {
        float* f = b.filtered[static_cast<size_t>(c)].data();
        std::memmove(f, f + (from - b.filtered_first),
                     sizeof(float) * static_cast<size_t>(b.filtered_end - from));
      }
      b.filtered_first = from;
    }
    const int64_t n = std::min({target + 1 - b.filtered_end, b.x_end - b.filtered_end,
                                size - (b.filtered_end - b.filtered_first)});
    const int64_t at = b.filtered_end - b.filtered_first;
#if defined(__x86_64__) || defined(__i386__)
    if (b.channels == 2 && have_avx2()) {
      const int64_t in = b.filtered_end - b.x_first;
      int32_t s0 = static_cast<int32_t>(b.hp_sum[0]), s1 = static_cast<int32_t>(b.hp_sum[1]);
      const int32_t* in0 = b.x[0].data() + in;
      const int32_t* in1 = b.x[1].data() + in;
      float* o0 = b.filtered[0].data() + at;
      float* o1 = b.filtered[1].data() + at;
      const int64_t done =
          have_avx512bw() ? high_pass_pair8(in0, in1, length, delay, n, s0, s1, b.unit, mean, o0, o1) : 0;
      high_pass_pair(in0, in1, length, delay, n, s0, s1, b.unit, mean, o0, o1, done);
      b.hp_sum = {s0, s1};
      b.filtered_end += n;
      continue;
    }
#endif
    for (int c = 0; c < b.channels; ++c) {
      const int32_t* in = b.x[static_cast<size_t>(c)].data() + (b.filtered_end - b.x_first);
      int64_t& sum = b.hp_sum[static_cast<size_t>(c)];
      sum = high_pass_run(in, length, delay, n, static_cast<int32_t>(sum), b.unit, mean,
                          b.filtered[static_cast<size_t>(c)].data() + at);
    }
    b.filtered_end += n;
  }
}

namespace {

// The correlations of plan's streams of the window that ends `back` frames before the last frame
// pushed: stream m of channel c into re[c][m] and im[c][m].
void evaluate_into(const tone_bank& b, const tone_bank::stream_plan& plan, int back,
                   double (&re)[2][8], double (&im)[2][8]) {
  const auto& table = phasor_table();
  const int64_t from = b.last - back - b.window + 1;  // the window's first frame
  const uint64_t offset = static_cast<uint64_t>(from - b.first);
  const int64_t start = from - b.filtered_first;
  const int count = plan.count;
  // The streams' templates, and their oscillators' phase at the window's first frame.
  std::array<const float*, 2 * max_harmonics> templates{};
  double tr[8] = {}, ti[8] = {};
  for (int m = 0; m < count; ++m) {
    const size_t i = plan.which[static_cast<size_t>(m)];
    templates[static_cast<size_t>(m)] = b.blocks[i].data();
    const uint32_t phase = static_cast<uint32_t>(offset * b.increment[i]);
    const cfloat& turn = table[phase >> (32 - phase_bits)];
    tr[m] = turn.real();
    ti[m] = turn.imag();
  }
#if defined(__x86_64__) || defined(__i386__)
  if (b.channels == 2 && have_avx512()) {
    const float* x0 = &b.filtered[0][static_cast<size_t>(start)];
    const float* x1 = &b.filtered[1][static_cast<size_t>(start)];
    const int blocks = b.window / 4, rest = b.window - 4 * blocks;
    const double* tail = plan.tail.data();
    const float* const* t = templates.data();
    switch (count) {
      case 1: evaluate_pair_avx512<1>(x0, x1, t, blocks, rest, tail, tr, ti, re[0], im[0], re[1], im[1]); break;
      case 2: evaluate_pair_avx512<2>(x0, x1, t, blocks, rest, tail, tr, ti, re[0], im[0], re[1], im[1]); break;
      case 3: evaluate_pair_avx512<3>(x0, x1, t, blocks, rest, tail, tr, ti, re[0], im[0], re[1], im[1]); break;
      case 4: evaluate_pair_avx512<4>(x0, x1, t, blocks, rest, tail, tr, ti, re[0], im[0], re[1], im[1]); break;
      case 5: evaluate_pair_avx512<5>(x0, x1, t, blocks, rest, tail, tr, ti, re[0], im[0], re[1], im[1]); break;
      default: evaluate_pair_avx512<6>(x0, x1, t, blocks, rest, tail, tr, ti, re[0], im[0], re[1], im[1]); break;
    }
    return;
  }
#endif
  for (int c = 0; c < b.channels; ++c) {
    const float* x = &b.filtered[static_cast<size_t>(c)][static_cast<size_t>(start)];
    double* r = re[c];
    double* i = im[c];
    switch (count) {
      case 1: evaluate_window<1>(b, plan, x, templates.data(), tr, ti, r, i); break;
      case 2: evaluate_window<2>(b, plan, x, templates.data(), tr, ti, r, i); break;
      case 3: evaluate_window<3>(b, plan, x, templates.data(), tr, ti, r, i); break;
      case 4: evaluate_window<4>(b, plan, x, templates.data(), tr, ti, r, i); break;
      case 5: evaluate_window<5>(b, plan, x, templates.data(), tr, ti, r, i); break;
      default: evaluate_window<6>(b, plan, x, templates.data(), tr, ti, r, i); break;
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The four fundamentals' amplitudes of a stereo window, |z| = sqrt(re re + im im), four lanes at
// once.
__attribute__((target("avx"))) void stereo_amplitudes(const double (&re)[2][8],
                                                      const double (&im)[2][8], float* out) {
  const __m256d r = _mm256_setr_pd(re[0][0], re[0][1], re[1][0], re[1][1]);
  const __m256d i = _mm256_setr_pd(im[0][0], im[0][1], im[1][0], im[1][1]);
  const __m256d n = _mm256_add_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(i, i));
  _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_sqrt_pd(n)));
}
#endif

// out[i] = sqrt(n[i]) rounded to a float, for i < count: each root correctly rounded, in any
// lanes, so the same as the plain loop's.
void square_roots(const double* n, size_t count, float* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= count; i += 2) {
    const __m128 f = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_loadu_pd(n + i)));
    _mm_storel_pi(reinterpret_cast<__m64*>(out + i), f);
  }
#endif
  for (; i < count; ++i) out[i] = static_cast<float>(std::sqrt(n[i]));
}

}  // namespace

// Fills b.sum with the correlations of the window that ends `back` frames before the last frame
// pushed (the buffer holds two windows): all streams, or the fundamentals only.
void bank_evaluate(tone_bank& b, bool all, int back) {
  const tone_bank::stream_plan& plan = b.plans[all ? 1 : 0];
  double re[2][8], im[2][8];
  evaluate_into(b, plan, back, re, im);
  // Stream i is t * harmonics + h, so channel c's is (c * 2 + t) * harmonics + h =
  // c * 2 * harmonics + i.
  for (int c = 0; c < b.channels; ++c)
    for (int m = 0; m < plan.count; ++m)
      b.sum[static_cast<size_t>(c * 2 * b.harmonics) + plan.which[static_cast<size_t>(m)]] =
          cdouble(re[c][m], im[c][m]);
}

void bank_hop_amplitudes(tone_bank& b, const frame_supply& r, int64_t frame, int64_t hop,
                         size_t count, float* out) {
  // The squared amplitudes of a run of hops first, then their square roots side by side: one
  // hop's roots alone would wait on each other.
  const size_t per = static_cast<size_t>(2 * b.channels);
#if defined(__x86_64__) || defined(__i386__)
  const tone_bank::stream_plan& plan = b.plans[0];
  if (b.channels == 2 && plan.count == 2 && have_avx512()) {
    // Two hops at a time, the window of the first `hop` frames before the second's.
    const auto& table = phasor_table();
    const std::array<const float*, 2> t{b.blocks[plan.which[0]].data(), b.blocks[plan.which[1]].data()};
    const int blocks = b.window / 4, rest = b.window - 4 * blocks;
    for (; count >= 2; count -= 2, frame += 2 * hop, out += 2 * per) {
      bank_advance(b, r, frame + hop);
      const int64_t from_b = b.last - b.window + 1, from_a = from_b - hop;
      double turn[8];
      for (int w = 0; w < 2; ++w)
        for (int m = 0; m < 2; ++m) {
          const uint64_t offset = static_cast<uint64_t>((w == 0 ? from_a : from_b) - b.first);
          const uint32_t phase =
              static_cast<uint32_t>(offset * b.increment[plan.which[static_cast<size_t>(m)]]);
          const cfloat& z = table[phase >> (32 - phase_bits)];
          turn[w * 2 + m] = z.real();
          turn[4 + w * 2 + m] = z.imag();
        }
      const size_t a = static_cast<size_t>(from_a - b.filtered_first);
      const size_t bb = static_cast<size_t>(from_b - b.filtered_first);
      hop_pair_avx512(&b.filtered[0][a], &b.filtered[1][a], &b.filtered[0][bb], &b.filtered[1][bb],
                      t.data(), blocks, rest, plan.tail.data(), turn, out);
    }
  }
#endif
  constexpr size_t run = 64;
  double norms[run * 4];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(run, count - done);
    for (size_t k = 0; k < n; ++k, frame += hop) {
      bank_advance(b, r, frame);
      double re[2][8], im[2][8];
      evaluate_into(b, b.plans[0], 0, re, im);
      for (int c = 0; c < b.channels; ++c)
        for (int t = 0; t < 2; ++t)
          norms[k * per + static_cast<size_t>(c * 2 + t)] = re[c][t] * re[c][t] + im[c][t] * im[c][t];
    }
    square_roots(norms, n * per, out + done * per);
    done += n;
  }
}

void bank_fundamentals(const tone_bank& b, float* out) {
  double re[2][8], im[2][8];
  evaluate_into(b, b.plans[0], 0, re, im);
  // Tone t's fundamental is the plan's stream t; its amplitude as fundamental() takes it (a
  // square root is correctly rounded in every lane).
#if defined(__x86_64__) || defined(__i386__)
  if (b.channels == 2 && have_avx()) return stereo_amplitudes(re, im, out);
#endif
  for (int c = 0; c < b.channels; ++c)
    for (int t = 0; t < 2; ++t)
      out[c * 2 + t] = static_cast<float>(std::sqrt(re[c][t] * re[c][t] + im[c][t] * im[c][t]));
}

void supply_frames(const frame_supply& s, int64_t from, int64_t count, uint8_t* into) {
  const int64_t frame_bytes = (s.bits == 16 ? 2 : 1) * s.stored_channels;
  const uint8_t silence = s.bits == 16 ? 0 : 128;
  // The part inside the recording, and silence on either side of it.
  const int64_t lo = std::clamp<int64_t>(from, 0, s.frames);
  const int64_t hi = std::clamp<int64_t>(from + count, 0, s.frames);
  if (hi <= lo) {
    std::memset(into, silence, static_cast<size_t>(count * frame_bytes));
    return;
  }
  std::memset(into, silence, static_cast<size_t>((lo - from) * frame_bytes));
  uint8_t* inside = into + (lo - from) * frame_bytes;
  if (s.data) {
    std::memcpy(inside, s.data + lo * frame_bytes, static_cast<size_t>((hi - lo) * frame_bytes));
  } else {
    s.source->next_frame = lo;
    if (pcm_read_frames(*s.source, inside, hi - lo) != hi - lo) throw frames_unreadable{};
  }
  std::memset(into + (hi - from) * frame_bytes, silence,
              static_cast<size_t>((from + count - hi) * frame_bytes));
}

}  // namespace matched
