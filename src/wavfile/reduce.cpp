// The reductions of reduce.hpp, plain and in vectors.
//
// In 16-bit lanes the 8-bit value of a sample v is (w - 1) >> 8 with w = v + 32768 taken
// unsigned (v ^ 0x8000), the subtraction saturating at 0: that gives (v + 32767) >> 8 for every
// v but -32768, where the saturation gives the 0 that truncation toward zero gives.
//
// Each vector step reads its frames before it writes their samples, and the samples of a step
// end at or before the first frame of the next, so every way also runs in place.
#include "wavfile/reduce.hpp"

#include <cstring>

#if defined(__x86_64__)
// SSE2 belongs to every x86-64 processor, so the 16-byte ways need no check at run time; the
// 32-byte ways do (have_32).
#define FSKTAPE_X86_REDUCE 1
#include <immintrin.h>
#endif

namespace {

// The sample is put together from bytes, so p needs no alignment and the host's byte order does
// not matter. The result runs from 0 to 65534 / 256 = 255, so the cast loses nothing.
inline uint8_t to8(const uint8_t* p) {
  const int32_t v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
  return static_cast<uint8_t>((v + 32767) / 256);
}

// The plain ways also finish the tails of the vector ways. They run in place because sample i goes
// to byte i, while its frame starts at 2 * i or later.
void mono16_plain(const uint8_t* in, int64_t count, uint8_t* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = to8(in + 2 * i);
}

void mix8_plain(const uint8_t* in, int64_t count, uint8_t* out) {
  // The bytes are added as int, so 255 + 255 = 510 does not wrap.
  for (int64_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((in[2 * i] + in[2 * i + 1]) / 2);
}

void mix16_plain(const uint8_t* in, int64_t count, uint8_t* out) {
  // Each side is reduced before the mean is taken, and the order matters: the frame (200, 500)
  // gives 128 and 129, so 128, while averaging first gives 350 and so 129.
  for (int64_t i = 0; i < count; ++i)
    out[i] = static_cast<uint8_t>((to8(in + 4 * i) + to8(in + 4 * i + 2)) / 2);
}

void pick8_plain(const uint8_t* in, int64_t count, int32_t channel, uint8_t* out) {
  // The channel is used as an offset without a check, so it must be 0 or 1.
  for (int64_t i = 0; i < count; ++i) out[i] = in[2 * i + channel];
}

void pick16_plain(const uint8_t* in, int64_t count, int32_t channel, uint8_t* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = to8(in + 4 * i + 2 * channel);
}

#if defined(FSKTAPE_X86_REDUCE)

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Eight 16-bit samples to their 8-bit values, in 16-bit lanes.
inline __m128i to8_16(__m128i x) {
  // Traced: -32768 becomes w = 0 and stays 0; -1 becomes 0x7FFF, then 0x7FFE >> 8 = 127; 1 becomes
  // 0x8001, then 0x8000 >> 8 = 128. Every lane ends in 0 to 255, which the packs that follow rely
  // on.
  const __m128i w = _mm_xor_si128(x, _mm_set1_epi16(static_cast<short>(0x8000)));
  return _mm_srli_epi16(_mm_subs_epu16(w, _mm_set1_epi16(1)), 8);
}

void mono16_16(const uint8_t* in, int64_t count, uint8_t* out) {
  int64_t i = 0;
  // A step turns 32 bytes of input into 16 samples. Both loads come before the store, which in
  // place overwrites frames of this very step when i is 0.
  for (; i + 16 <= count; i += 16) {
    const __m128i a = load16(in + 2 * i), b = load16(in + 2 * i + 16);
    // The pack saturates to 0 to 255, which changes nothing here, and puts the lanes of a before
    // those of b, so frame order is kept.
    store16(out + i, _mm_packus_epi16(to8_16(a), to8_16(b)));
  }
  // The tail has 0 to 15 frames, and a count below 16 is handled here entirely.
  mono16_plain(in + 2 * i, count - i, out + i);
}

void mix8_16(const uint8_t* in, int64_t count, uint8_t* out) {
  const __m128i low = _mm_set1_epi16(0xFF);
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i a = load16(in + 2 * i), b = load16(in + 2 * i + 16);
    // A lane holds one frame, the left sample in its low byte and the right in its high byte. The
    // sum is at most 510, and the shift floors it; the byte average instruction would round up,
    // giving 16 for (10, 21) instead of 15.
    const __m128i sa = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(a, low), _mm_srli_epi16(a, 8)), 1);
    const __m128i sb = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8)), 1);
    store16(out + i, _mm_packus_epi16(sa, sb));
  }
  mix8_plain(in + 2 * i, count - i, out + i);
}

// Four frames of 16-bit stereo to the floor means of their 8-bit values, in 32-bit lanes.
inline __m128i mix16_4(__m128i x) {
  // Multiplying by 1 and adding neighbouring lanes gives left + right of each frame, so 127 and
  // 255 become 382 and then 191.
  return _mm_srli_epi32(_mm_madd_epi16(to8_16(x), _mm_set1_epi16(1)), 1);
}

void mix16_16(const uint8_t* in, int64_t count, uint8_t* out) {
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const uint8_t* p = in + 4 * i;
    const __m128i a = load16(p), b = load16(p + 16), c = load16(p + 32), d = load16(p + 48);
    // Two packs bring 32-bit lanes down to bytes. The first saturates as signed 16-bit and the
    // second to 0 to 255; no value is above 255, so both are exact.
    const __m128i ab = _mm_packs_epi32(mix16_4(a), mix16_4(b));
    const __m128i cd = _mm_packs_epi32(mix16_4(c), mix16_4(d));
    store16(out + i, _mm_packus_epi16(ab, cd));
  }
  mix16_plain(in + 4 * i, count - i, out + i);
}

void pick8_16(const uint8_t* in, int64_t count, int32_t channel, uint8_t* out) {
  const __m128i low = _mm_set1_epi16(0xFF);
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i a = load16(in + 2 * i), b = load16(in + 2 * i + 16);
    const __m128i sa = channel ? _mm_srli_epi16(a, 8) : _mm_and_si128(a, low);
    const __m128i sb = channel ? _mm_srli_epi16(b, 8) : _mm_and_si128(b, low);
    store16(out + i, _mm_packus_epi16(sa, sb));
  }
  pick8_plain(in + 2 * i, count - i, channel, out + i);
}

// Four frames of 16-bit stereo to the 8-bit values of one channel, in 32-bit lanes.
inline __m128i pick16_4(__m128i x, int32_t channel) {
  const __m128i t = to8_16(x);
  // After to8_16 the left value sits in the low half of each 32-bit lane and the right in the high
  // half. Either branch leaves 0 to 255 in the whole lane, ready for the same packs as in
  // mix16_16.
  return channel ? _mm_srli_epi32(t, 16) : _mm_and_si128(t, _mm_set1_epi32(0xFFFF));
}

void pick16_16(const uint8_t* in, int64_t count, int32_t channel, uint8_t* out) {
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const uint8_t* p = in + 4 * i;
    const __m128i a = load16(p), b = load16(p + 16), c = load16(p + 32), d = load16(p + 48);
    const __m128i ab = _mm_packs_epi32(pick16_4(a, channel), pick16_4(b, channel));
    const __m128i cd = _mm_packs_epi32(pick16_4(c, channel), pick16_4(d, channel));
    store16(out + i, _mm_packus_epi16(ab, cd));
  }
  pick16_plain(in + 4 * i, count - i, channel, out + i);
}

bool have_32() {
  // The processor is asked once, at the first call. A 32-byte way may run only when this is true;
  // elsewhere its instructions fault.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// The 32-byte ways. Packing works within each 16-byte half, so every pack is followed by the
// permutation that puts its halves back in frame order.
#define AVX2 __attribute__((target("avx2")))

// The attribute lets these functions use AVX2 while the rest of the file is built for the base
// processor. The helpers need it too, since they use the 256-bit intrinsics themselves.
AVX2 inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
AVX2 inline void store32(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

AVX2 inline __m256i to8_32(__m256i x) {
  const __m256i w = _mm256_xor_si256(x, _mm256_set1_epi16(static_cast<short>(0x8000)));
  return _mm256_srli_epi16(_mm256_subs_epu16(w, _mm256_set1_epi16(1)), 8);
}

// Two registers of 16-bit lanes to 32 bytes in order.
AVX2 inline __m256i pack16_32(__m256i a, __m256i b) {
  // The pack leaves the quarters as a low, b low, a high, b high; 0xD8 picks quarters 0, 2, 1, 3,
  // which is a whole and then b whole.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

// Four registers of 32-bit lanes to 32 bytes in order.
AVX2 inline __m256i pack32_32(__m256i a, __m256i b, __m256i c, __m256i d) {
  // After both packs the 4-byte groups are the low halves of a, b, c, d and then their high
  // halves. The indices 0, 4, 1, 5, 2, 6, 3, 7 join each low half to its high half.
  const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

AVX2 void mono16_32(const uint8_t* in, int64_t count, uint8_t* out) {
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i a = load32(in + 2 * i), b = load32(in + 2 * i + 32);
    store32(out + i, pack16_32(to8_32(a), to8_32(b)));
  }
  // Up to 31 frames are left, and they go to the plain way, not through a 16-byte step.
  mono16_plain(in + 2 * i, count - i, out + i);
}

AVX2 void mix8_32(const uint8_t* in, int64_t count, uint8_t* out) {
  const __m256i low = _mm256_set1_epi16(0xFF);
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i a = load32(in + 2 * i), b = load32(in + 2 * i + 32);
    const __m256i sa =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_and_si256(a, low), _mm256_srli_epi16(a, 8)), 1);
    const __m256i sb =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_and_si256(b, low), _mm256_srli_epi16(b, 8)), 1);
    store32(out + i, pack16_32(sa, sb));
  }
  mix8_plain(in + 2 * i, count - i, out + i);
}

AVX2 inline __m256i mix16_8(__m256i x) {
  return _mm256_srli_epi32(_mm256_madd_epi16(to8_32(x), _mm256_set1_epi16(1)), 1);
}

AVX2 void mix16_32(const uint8_t* in, int64_t count, uint8_t* out) {
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const uint8_t* p = in + 4 * i;
    // All 128 bytes are loaded before the 32 samples are stored; the next step starts reading at 4
    // * (i + 32), beyond everything written so far.
    const __m256i a = load32(p), b = load32(p + 32), c = load32(p + 64), d = load32(p + 96);
    store32(out + i, pack32_32(mix16_8(a), mix16_8(b), mix16_8(c), mix16_8(d)));
  }
  mix16_plain(in + 4 * i, count - i, out + i);
}

AVX2 void pick8_32(const uint8_t* in, int64_t count, int32_t channel, uint8_t* out) {
  const __m256i low = _mm256_set1_epi16(0xFF);
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i a = load32(in + 2 * i), b = load32(in + 2 * i + 32);
    const __m256i sa = channel ? _mm256_srli_epi16(a, 8) : _mm256_and_si256(a, low);
    const __m256i sb = channel ? _mm256_srli_epi16(b, 8) : _mm256_and_si256(b, low);
    store32(out + i, pack16_32(sa, sb));
  }
  pick8_plain(in + 2 * i, count - i, channel, out + i);
}

AVX2 inline __m256i pick16_8(__m256i x, int32_t channel) {
  const __m256i t = to8_32(x);
  return channel ? _mm256_srli_epi32(t, 16) : _mm256_and_si256(t, _mm256_set1_epi32(0xFFFF));
}

AVX2 void pick16_32(const uint8_t* in, int64_t count, int32_t channel, uint8_t* out) {
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const uint8_t* p = in + 4 * i;
    const __m256i a = load32(p), b = load32(p + 32), c = load32(p + 64), d = load32(p + 96);
    store32(out + i, pack32_32(pick16_8(a, channel), pick16_8(b, channel), pick16_8(c, channel),
                               pick16_8(d, channel)));
  }
  pick16_plain(in + 4 * i, count - i, channel, out + i);
}

#undef AVX2

#endif

// The entries are matched to the fields of way by position. mix8 and mix16 have the same type, as
// have pick8 and pick16, so a swapped pair would compile and give wrong samples.
const reduce_ways::way plain_way = {"plain", mono16_plain, mix8_plain, mix16_plain, pick8_plain,
                                    pick16_plain};
#if defined(FSKTAPE_X86_REDUCE)
const reduce_ways::way way_16 = {"16", mono16_16, mix8_16, mix16_16, pick8_16, pick16_16};
const reduce_ways::way way_32 = {"32", mono16_32, mix8_32, mix16_32, pick8_32, pick16_32};
#endif

const reduce_ways::way& chosen() {
#if defined(FSKTAPE_X86_REDUCE)
  // This must agree with available(), whose last entry is the way chosen here.
  return have_32() ? way_32 : way_16;
#else
  return plain_way;
#endif
}

// 8-bit mono frames are their samples.
void copy_down(const uint8_t* in, int64_t count, uint8_t* out) {
  // memmove, because in and out may overlap; with count 0 it is not called, so null pointers do no
  // harm.
  if (in != out && count > 0) std::memmove(out, in, static_cast<size_t>(count));
}

}  // namespace

namespace reduce_ways {

std::vector<way> available() {
  std::vector<way> ways = {plain_way};
#if defined(FSKTAPE_X86_REDUCE)
  ways.push_back(way_16);
  // Left out where AVX2 is missing, since a caller may run every way in the list.
  if (have_32()) ways.push_back(way_32);
#endif
  return ways;
}

}  // namespace reduce_ways

void reduce_to_mono8(const uint8_t* frames, int64_t count, int32_t bits, int32_t channels,
                     uint8_t* out) {
  const reduce_ways::way& way = chosen();
  // Any channel count but 2 is treated as mono, and any width but 16 as 8 bits.
  if (channels == 2) (bits == 16 ? way.mix16 : way.mix8)(frames, count, out);
  else if (bits == 16) way.mono16(frames, count, out);
  else copy_down(frames, count, out);
}

void reduce_channel8(const uint8_t* frames, int64_t count, int32_t bits, int32_t channels,
                     int32_t channel, uint8_t* out) {
  const reduce_ways::way& way = chosen();
  // The channel matters only for stereo; a mono recording gives its one channel whatever is asked.
  if (channels == 2) (bits == 16 ? way.pick16 : way.pick8)(frames, count, channel, out);
  else if (bits == 16) way.mono16(frames, count, out);
  else copy_down(frames, count, out);
}
