// The two inner loops of the conditioning, which between them touch every sample several times:
// the two-tap smoothing pass and the comparison of the signal with its moving mean. Each comes
// plain, 16 bytes at a time, and 32 or 64 bytes at a time for processors that have the wider
// vectors; the entry points take the widest the processor offers, and every way gives the same
// bytes and bits.
#pragma once

#include <cstdint>

// One two-tap pass over positions 0 .. count - 1: sample j becomes the floor mean of j and j + 1,
// where j + 1 still holds the previous pass's value. Sample count is read, never written.
void smooth_pass(uint8_t* s, int64_t count);

// The longest moving-mean window the comparison takes: every sum of a window and every
// s * n + n - 1 stays below 2^15.
inline constexpr int32_t mean_compare_max_window = 128;

// For each of words * 64 positions i from s, whether s[i] <= floor(S_i / n) (into le) and whether
// s[i] >= floor(S_i / n) (into ge), S_i being the sum of the n = window samples from i on:
// position 64 w + k goes to bit k of le[w] and ge[w]. Exact without forming the mean, since
// s <= floor(S / n) exactly when s * n <= S, and s >= floor(S / n) exactly when
// s * n + n - 1 >= S. s must hold words * 64 + window samples; sum holds S_0 and comes back as
// S at the position after the last. window is 1 .. mean_compare_max_window.
void mean_compare(const uint8_t* s, int64_t words, int32_t window, uint32_t& sum, uint64_t* le,
                  uint64_t* ge);

// The ways themselves, for the tests.
namespace kernel_ways {

void smooth_pass_plain(uint8_t* s, int64_t count);
void mean_compare_plain(const uint8_t* s, int64_t words, int32_t window, uint32_t& sum,
                        uint64_t* le, uint64_t* ge);

#if defined(__x86_64__)
#define FSKTAPE_X86_KERNELS 1
void smooth_pass_16(uint8_t* s, int64_t count);
void mean_compare_16(const uint8_t* s, int64_t words, int32_t window, uint32_t& sum,
                     uint64_t* le, uint64_t* ge);
// Whether the processor runs the 32-byte ways.
bool have_32();
void smooth_pass_32(uint8_t* s, int64_t count);
void mean_compare_32(const uint8_t* s, int64_t words, int32_t window, uint32_t& sum,
                     uint64_t* le, uint64_t* ge);
// Whether the processor runs the 64-byte ways (AVX-512 with its byte and word instructions).
bool have_64();
void smooth_pass_64(uint8_t* s, int64_t count);
void mean_compare_64(const uint8_t* s, int64_t words, int32_t window, uint32_t& sum,
                     uint64_t* le, uint64_t* ge);
#endif

}  // namespace kernel_ways
