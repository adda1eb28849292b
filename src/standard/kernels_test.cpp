// The conditioning's inner loops: every way of each against the rule written out directly.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "standard/kernels.hpp"

namespace {

using smooth_way = void (*)(uint8_t*, int64_t);
using compare_way = void (*)(const uint8_t*, int64_t, int32_t, uint32_t&, uint64_t*, uint64_t*);

// Pairs each implementation with the name that failure messages print. "plain" and "chosen" are
// listed on every platform, and "chosen" goes through the public entry point, so the choice of way
// is tested too.
struct ways {
  std::vector<std::pair<const char*, smooth_way>> smooth = {
      {"plain", kernel_ways::smooth_pass_plain}, {"chosen", smooth_pass}};
  std::vector<std::pair<const char*, compare_way>> compare = {
      {"plain", kernel_ways::mean_compare_plain}, {"chosen", mean_compare}};
  ways() {
#if defined(FSKTAPE_X86_KERNELS)
    // No processor check is needed here: the macro is defined only for x86-64, where SSE2 is
    // always present. The wider ways must stay behind their checks, as running them on a processor
    // without those instructions would end the test program.
    smooth.emplace_back("16", kernel_ways::smooth_pass_16);
    compare.emplace_back("16", kernel_ways::mean_compare_16);
    if (kernel_ways::have_32()) {
      smooth.emplace_back("32", kernel_ways::smooth_pass_32);
      compare.emplace_back("32", kernel_ways::mean_compare_32);
    } else {
      std::fprintf(stderr, "note: this processor lacks the 32-byte vectors; those ways are not run\n");
    }
    if (kernel_ways::have_64()) {
      smooth.emplace_back("64", kernel_ways::smooth_pass_64);
      compare.emplace_back("64", kernel_ways::mean_compare_64);
    } else {
      std::fprintf(stderr,
                   "note: this processor lacks the 64-byte vectors; those ways are not run\n");
    }
#endif
  }
};

// Random bytes, the extremes, and stretches of each, so that sums reach their largest; then the
// 8-bit midpoint and its neighbours, where a mean rounded the wrong way would show.
std::vector<uint8_t> kernel_input(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    // Each stretch lasts 150 samples, longer than the largest window of 128, so a window can lie
    // wholly among the 255s. Its sum is then 255 * 128 = 32640, and s * n + n - 1 reaches 32767,
    // the largest signed 16-bit value.
    switch ((i / 150) % 6) {
      case 0: v[i] = static_cast<uint8_t>(random()); break;
      case 1: v[i] = 255; break;
      case 2: v[i] = 0; break;
      case 3: v[i] = static_cast<uint8_t>(random() % 2 ? 255 : 0); break;
      // For 127 and 128 the floor mean is 127, while a rounded-up mean gives 128.
      case 4: v[i] = static_cast<uint8_t>(127 + random() % 2); break;
      default: v[i] = static_cast<uint8_t>(126 + random() % 4);
    }
  }
  return v;
}

TEST(Kernels, SmoothingPassIsTheFloorMeanOfEachSampleAndTheOldNext) {
  for (const auto& [name, way] : ways().smooth) {
    // The counts straddle multiples of 16, 32 and 64, so that full groups, the hand-down to
    // narrower ways and the plain tail all run: 127 in the 64-byte way is 64, then 32, then 31
    // single samples.
    for (int64_t count : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 129, 1000}) {
      std::vector<uint8_t> samples = kernel_input(static_cast<size_t>(count) + 1,
                                                  static_cast<uint32_t>(count));
      std::vector<uint8_t> expected = samples;
      for (int64_t j = 0; j < count; ++j)
        expected[static_cast<size_t>(j)] =
            static_cast<uint8_t>((samples[static_cast<size_t>(j)] + samples[static_cast<size_t>(j) + 1]) / 2);
      // The pass works in place, so the expected values had to be taken from the samples before
      // it. Comparing whole vectors also shows that sample count is left unwritten.
      way(samples.data(), count);
      EXPECT_EQ(expected, samples) << name << ", " << count << " samples";
    }
  }
}

TEST(Kernels, MeanCompareGivesTheBitsOfTheFloorMean) {
  for (const auto& [name, way] : ways().compare) {
    for (int32_t window : {1, 2, 3, 7, 31, 32, 63, 64, 100, 127, 128}) {
      for (int64_t words : {0, 1, 2, 5, 17}) {
        size_t count = static_cast<size_t>(words) * 64;
        std::vector<uint8_t> s =
            kernel_input(count + static_cast<size_t>(window), static_cast<uint32_t>(window));
        uint32_t sum = 0;
        for (int32_t k = 0; k < window; ++k) sum += s[static_cast<size_t>(k)];
        // The extra word at the end keeps its 7 unless a way writes too far.
        std::vector<uint64_t> le(static_cast<size_t>(words) + 1, 7), ge(le);
        way(s.data(), words, window, sum, le.data(), ge.data());
        for (size_t i = 0; i < count; ++i) {
          uint32_t window_sum = 0;
          for (int32_t k = 0; k < window; ++k) window_sum += s[i + static_cast<size_t>(k)];
          uint32_t mean = window_sum / static_cast<uint32_t>(window);
          ASSERT_EQ(s[i] <= mean, (le[i / 64] >> (i % 64)) & 1)
              << name << ", window " << window << ", position " << i;
          ASSERT_EQ(s[i] >= mean, (ge[i / 64] >> (i % 64)) & 1)
              << name << ", window " << window << ", position " << i;
        }
        // The sum handed back must be that of the window starting at count, which lets a further
        // call continue from there; with 0 words it comes back unchanged.
        uint32_t next = 0;
        for (int32_t k = 0; k < window; ++k) next += s[count + static_cast<size_t>(k)];
        EXPECT_EQ(next, sum) << name << ", window " << window << ", " << words << " words";
        EXPECT_EQ(7u, le[static_cast<size_t>(words)]) << name << ": wrote past its words";
      }
    }
  }
}

}  // namespace
