// What describe.cpp and combined.cpp share: the texts and verdict of a block's or record's box,
// and where its leader begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/picture.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"

namespace picture {

inline constexpr uint8_t leader_300 = 0xFF;
inline constexpr uint8_t leader_1200 = 0x55;

// The box of a block without its place: its listing text, the verdict its sums and its type
// call for, and what that verdict means here ("data sum wrong (H:12 A:34)").
picture_box block_box_text(const block300& b);
// The same for a 1200-baud record, from its framing.
picture_box record_box_text(const record1200& r);

// The gap of missing blocks m between the boxes of the blocks before and after them.
picture_gap gap_between(const picture_box& before, const picture_box& after, const missing300& m);

// The first byte of the leader run right before a sync byte at `at`, not before floor.
size_t leader_start(std::span<const uint8_t> image, size_t at, size_t floor, uint8_t leader);

// A take of a reading without its boxes: name, rate, frames, bursts and speeds.
picture_take take_of_reading(const std::string& name, const tape_reading& reading);

}  // namespace picture
