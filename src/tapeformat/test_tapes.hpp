// What the tests of both tape formats share: bytes as hex for a readable failure, the S-record
// file the program should write for some ranges, and the damaged images every reader must take
// without reading outside them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "srecord/srecord.hpp"
#include "test_support.hpp"

namespace test_tapes {

// The bytes as two hex digits each, separated by spaces ("55 AA 3C").
inline std::string hex(std::span<const uint8_t> bytes) {
  std::string text;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    text += buf;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// The S-record file srec_create and srec_append make of the ranges, one after another (made in
// the working directory as expected.s19, and removed).
inline std::string srecord_file(
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& ranges) {
  bool first = true;
  for (const auto& [address, data] : ranges) {
    if (first)
      EXPECT_EQ(static_cast<int32_t>(data.size()), srec_create("expected.s19", data, address));
    else
      EXPECT_EQ(0, srec_append("expected.s19", data, address));
    first = false;
  }
  std::string text = test_support::read_text("expected.s19");
  std::remove("expected.s19");
  return text;
}

// 300 images, seeded: in turn random bytes (each from noise_byte, up to 2000 of them), the good
// tape cut short anywhere, and the good tape with a few bytes changed and then cut.
inline std::vector<std::vector<uint8_t>> damaged_images(
    const std::vector<uint8_t>& good, uint32_t seed,
    const std::function<uint8_t(std::mt19937&)>& noise_byte) {
  std::mt19937 random(seed);
  std::vector<std::vector<uint8_t>> images(300);
  for (size_t round = 0; round < images.size(); ++round) {
    std::vector<uint8_t>& image = images[round];
    switch (round % 3) {
      case 0:
        image.resize(random() % 2000);
        for (uint8_t& b : image) b = noise_byte(random);
        break;
      case 1:
        image.assign(good.begin(),
                     good.begin() + static_cast<std::ptrdiff_t>(random() % good.size()));
        break;
      default:
        image = good;
        for (int i = 0; i < 8; ++i) image[random() % image.size()] = static_cast<uint8_t>(random());
        image.resize(image.size() - random() % 300);
    }
  }
  return images;
}

}  // namespace test_tapes
