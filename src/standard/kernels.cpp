// The conditioning's inner loops, plain and in vectors (see kernels.hpp).
#include "standard/kernels.hpp"

#include <cstring>

#if defined(FSKTAPE_X86_KERNELS)
#include <immintrin.h>
#endif

namespace kernel_ways {

void smooth_pass_plain(uint8_t* s, int64_t count) {
  // Floor of the mean of two bytes without leaving 8 bits.
  for (int64_t j = 0; j < count; ++j)
    s[j] = static_cast<uint8_t>((s[j] & s[j + 1]) + ((s[j] ^ s[j + 1]) >> 1));
}

void mean_compare_plain(const uint8_t* s, int64_t words, int32_t window, uint32_t& sum,
                        uint64_t* le, uint64_t* ge) {
  const uint32_t n = static_cast<uint32_t>(window);
  uint32_t total = sum;
  for (int64_t w = 0; w < words; ++w) {
    uint64_t le_word = 0, ge_word = 0;
    for (int k = 0; k < 64; ++k) {
      const uint8_t* at = s + w * 64 + k;
      uint32_t scaled = at[0] * n;
      le_word |= static_cast<uint64_t>(scaled <= total) << k;
      ge_word |= static_cast<uint64_t>(scaled + n - 1 >= total) << k;
      total = total + at[window] - at[0];
    }
    le[w] = le_word;
    ge[w] = ge_word;
  }
  sum = total;
}

#if defined(FSKTAPE_X86_KERNELS)

// Sixteen positions at a time in 16-bit lanes, as two halves of eight: the steps add - drop are
// summed across the lanes (a prefix sum in three shifts), which gives the window sums from the
// sum at the first position; the tests are signed compares, every value being below 2^15.
void smooth_pass_16(uint8_t* s, int64_t count) {
  int64_t j = 0;
  // A group reads one byte past itself, which the next group writes only later.
  for (; j + 16 <= count; j += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j + 1));
    // floor((a + b) / 2) is the rounded-up mean less the bit the rounding added.
    __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b),
                                                                  _mm_set1_epi8(1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + j), mean);
  }
  smooth_pass_plain(s + j, count - j);
}

namespace {

// The inclusive prefix sum of eight 16-bit lanes, and its last lane in every lane.
inline __m128i prefix8(__m128i x, __m128i& total) {
  x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
  x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
  x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
  __m128i last = _mm_shufflehi_epi16(x, 0xFF);
  total = _mm_unpackhi_epi64(last, last);
  return x;
}

}  // namespace

void mean_compare_16(const uint8_t* s, int64_t words, int32_t window, uint32_t& sum,
                     uint64_t* le, uint64_t* ge) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i n = _mm_set1_epi16(static_cast<short>(window));
  const __m128i n_less_1 = _mm_set1_epi16(static_cast<short>(window - 1));
  __m128i carry = _mm_set1_epi16(static_cast<short>(sum));  // the window sum at the group
  for (int64_t w = 0; w < words; ++w) {
    uint64_t le_word = 0, ge_word = 0;
    for (int g = 0; g < 4; ++g) {
      const uint8_t* at = s + w * 64 + g * 16;
      __m128i drop = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      __m128i add = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + window));
      __m128i sums[2], samples[2];
      for (int half = 0; half < 2; ++half) {
        __m128i a = half == 0 ? _mm_unpacklo_epi8(add, zero) : _mm_unpackhi_epi8(add, zero);
        __m128i b = half == 0 ? _mm_unpacklo_epi8(drop, zero) : _mm_unpackhi_epi8(drop, zero);
        __m128i steps = _mm_sub_epi16(a, b);
        __m128i total;
        __m128i inclusive = prefix8(steps, total);
        sums[half] = _mm_add_epi16(carry, _mm_sub_epi16(inclusive, steps));
        samples[half] = b;
        carry = _mm_add_epi16(carry, total);
      }
      __m128i not_le[2], not_ge[2];
      for (int half = 0; half < 2; ++half) {
        __m128i scaled = _mm_mullo_epi16(samples[half], n);
        not_le[half] = _mm_cmpgt_epi16(scaled, sums[half]);
        not_ge[half] = _mm_cmpgt_epi16(sums[half], _mm_add_epi16(scaled, n_less_1));
      }
      auto le_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(not_le[0], not_le[1])));
      auto ge_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(not_ge[0], not_ge[1])));
      le_word |= static_cast<uint64_t>(~le_bits & 0xFFFF) << (16 * g);
      ge_word |= static_cast<uint64_t>(~ge_bits & 0xFFFF) << (16 * g);
    }
    le[w] = le_word;
    ge[w] = ge_word;
  }
  sum = static_cast<uint16_t>(_mm_cvtsi128_si32(carry));
}

bool have_32() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

__attribute__((target("avx2"))) void smooth_pass_32(uint8_t* s, int64_t count) {
  int64_t j = 0;
  for (; j + 32 <= count; j += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j + 1));
    __m256i mean = _mm256_sub_epi8(_mm256_avg_epu8(a, b),
                                   _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s + j), mean);
  }
  smooth_pass_plain(s + j, count - j);
}

// Sixteen positions in one register: the prefix sum runs in each half of it, and the low half's
// total is then added to the high half.
__attribute__((target("avx2"))) void mean_compare_32(const uint8_t* s, int64_t words,
                                                     int32_t window, uint32_t& sum,
                                                     uint64_t* le, uint64_t* ge) {
  const __m256i n = _mm256_set1_epi16(static_cast<short>(window));
  const __m256i n_less_1 = _mm256_set1_epi16(static_cast<short>(window - 1));
  __m256i carry = _mm256_set1_epi16(static_cast<short>(sum));
  for (int64_t w = 0; w < words; ++w) {
    uint64_t le_word = 0, ge_word = 0;
    for (int g = 0; g < 4; ++g) {
      const uint8_t* at = s + w * 64 + g * 16;
      __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
      __m256i a =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + window)));
      __m256i steps = _mm256_sub_epi16(a, b);
      __m256i x = _mm256_add_epi16(steps, _mm256_slli_si256(steps, 2));
      x = _mm256_add_epi16(x, _mm256_slli_si256(x, 4));
      x = _mm256_add_epi16(x, _mm256_slli_si256(x, 8));
      __m256i last = _mm256_shufflehi_epi16(x, 0xFF);
      last = _mm256_unpackhi_epi64(last, last);                      // each half's total
      x = _mm256_add_epi16(x, _mm256_permute2x128_si256(last, last, 0x08));  // low into high
      __m256i sums = _mm256_add_epi16(carry, _mm256_sub_epi16(x, steps));
      __m256i total = _mm256_shufflehi_epi16(x, 0xFF);
      total = _mm256_unpackhi_epi64(total, total);
      carry = _mm256_add_epi16(carry, _mm256_permute2x128_si256(total, total, 0x11));
      __m256i scaled = _mm256_mullo_epi16(b, n);
      __m256i not_le = _mm256_cmpgt_epi16(scaled, sums);
      __m256i not_ge = _mm256_cmpgt_epi16(sums, _mm256_add_epi16(scaled, n_less_1));
      // Packing works per half; the shuffle puts the sixteen "not le" bytes before the "not ge".
      __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(not_le, not_ge), 0xD8);
      auto bits = ~static_cast<uint32_t>(_mm256_movemask_epi8(packed));
      le_word |= static_cast<uint64_t>(bits & 0xFFFF) << (16 * g);
      ge_word |= static_cast<uint64_t>(bits >> 16) << (16 * g);
    }
    le[w] = le_word;
    ge[w] = ge_word;
  }
  sum = static_cast<uint16_t>(_mm256_extract_epi16(carry, 0));
}

// GCC 12's AVX-512 intrinsics start some results from an undefined register, which its
// uninitialised-use warnings take for a fault.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

bool have_64() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return have;
}

__attribute__((target("avx512f,avx512bw"))) void smooth_pass_64(uint8_t* s, int64_t count) {
  int64_t j = 0;
  for (; j + 64 <= count; j += 64) {
    __m512i a = _mm512_loadu_si512(s + j);
    __m512i b = _mm512_loadu_si512(s + j + 1);
    __m512i mean = _mm512_sub_epi8(_mm512_avg_epu8(a, b),
                                   _mm512_and_si512(_mm512_xor_si512(a, b), _mm512_set1_epi8(1)));
    _mm512_storeu_si512(s + j, mean);
  }
  smooth_pass_32(s + j, count - j);
}

// Thirty-two positions in one register: the prefix sum runs in each 128-bit quarter, and the
// quarters' totals, summed across them, are then added to the quarters after; the compares go
// straight into masks.
__attribute__((target("avx512f,avx512bw"))) void mean_compare_64(const uint8_t* s, int64_t words,
                                                                 int32_t window, uint32_t& sum,
                                                                 uint64_t* le, uint64_t* ge) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i n = _mm512_set1_epi16(static_cast<short>(window));
  const __m512i n_less_1 = _mm512_set1_epi16(static_cast<short>(window - 1));
  __m512i carry = _mm512_set1_epi16(static_cast<short>(sum));
  for (int64_t w = 0; w < words; ++w) {
    uint64_t le_word = 0, ge_word = 0;
    for (int g = 0; g < 2; ++g) {
      const uint8_t* at = s + w * 64 + g * 32;
      __m512i b = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
      __m512i a = _mm512_cvtepu8_epi16(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + window)));
      __m512i steps = _mm512_sub_epi16(a, b);
      __m512i x = _mm512_add_epi16(steps, _mm512_bslli_epi128(steps, 2));
      x = _mm512_add_epi16(x, _mm512_bslli_epi128(x, 4));
      x = _mm512_add_epi16(x, _mm512_bslli_epi128(x, 8));
      __m512i totals = _mm512_shufflehi_epi16(x, 0xFF);
      totals = _mm512_unpackhi_epi64(totals, totals);  // each quarter's total, in all its lanes
      // The totals of the quarters before each one: an inclusive prefix over the quarters, less
      // the quarter's own.
      __m512i before = _mm512_add_epi16(totals, _mm512_alignr_epi64(totals, zero, 6));
      before = _mm512_add_epi16(before, _mm512_alignr_epi64(before, zero, 4));
      __m512i all = _mm512_shuffle_i64x2(before, before, 0xFF);  // the 32 steps' total
      before = _mm512_sub_epi16(before, totals);
      __m512i sums = _mm512_add_epi16(_mm512_add_epi16(carry, before), _mm512_sub_epi16(x, steps));
      carry = _mm512_add_epi16(carry, all);
      __m512i scaled = _mm512_mullo_epi16(b, n);
      uint64_t le_bits = _cvtmask32_u32(_mm512_cmple_epi16_mask(scaled, sums));
      uint64_t ge_bits =
          _cvtmask32_u32(_mm512_cmpge_epi16_mask(_mm512_add_epi16(scaled, n_less_1), sums));
      le_word |= le_bits << (32 * g);
      ge_word |= ge_bits << (32 * g);
    }
    le[w] = le_word;
    ge[w] = ge_word;
  }
  sum = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(carry)));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

}  // namespace kernel_ways

void smooth_pass(uint8_t* s, int64_t count) {
#if defined(FSKTAPE_X86_KERNELS)
  if (kernel_ways::have_64()) return kernel_ways::smooth_pass_64(s, count);
  if (kernel_ways::have_32()) return kernel_ways::smooth_pass_32(s, count);
  return kernel_ways::smooth_pass_16(s, count);
#else
  kernel_ways::smooth_pass_plain(s, count);
#endif
}

void mean_compare(const uint8_t* s, int64_t words, int32_t window, uint32_t& sum, uint64_t* le,
                  uint64_t* ge) {
#if defined(FSKTAPE_X86_KERNELS)
  if (kernel_ways::have_64()) return kernel_ways::mean_compare_64(s, words, window, sum, le, ge);
  if (kernel_ways::have_32()) return kernel_ways::mean_compare_32(s, words, window, sum, le, ge);
  return kernel_ways::mean_compare_16(s, words, window, sum, le, ge);
#else
  kernel_ways::mean_compare_plain(s, words, window, sum, le, ge);
#endif
}
