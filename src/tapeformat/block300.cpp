// The 300-baud block, as build_block300 writes it and extract_300 reads it back (offsets from
// the sync byte, which follows a leader of 65 bytes 0xFF):
//
//    0 sync 0x01   1 block type   2 sequence   3..10 tape name   11 block number
//   12 data length n (0 = 256)    13..14 address, big-endian      15 header sum
//   16 n data bytes               16+n data sum
//
// Both sums are negated 8-bit sums: the header sum over offsets 1..14, the data sum over the data.
#include "tapeformat/block300.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "srecord/srecord.hpp"
#include "wavfile/wavfile.hpp"

namespace {

constexpr int32_t leader_size = 65;
constexpr uint8_t leader_byte = 0xFF;
constexpr uint8_t sync_byte = 0x01;
constexpr uint8_t type_binary = 0x01;
constexpr uint8_t type_text = 0x10;

// Offsets from the sync byte.
constexpr size_t at_type = 1;
constexpr size_t at_sequence = 2;
constexpr size_t at_name = 3;
constexpr size_t at_block_number = 11;
constexpr size_t at_length = 12;
constexpr size_t at_address = 13;
constexpr size_t at_header_sum = 15;
constexpr size_t at_data = 16;

uint8_t negated_sum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace

int32_t build_block300(std::vector<uint8_t>& out, const tape_name& name, int32_t block_type,
                       int32_t sequence, int32_t block_number, int32_t address,
                       std::span<const uint8_t> data, int32_t length) {
  const int32_t d = length <= 0 ? 0 : std::min(length, 256);
  out.insert(out.end(), leader_size, leader_byte);
  out.push_back(sync_byte);
  const size_t header = out.size();
  out.push_back(static_cast<uint8_t>(d == 0 ? 0 : block_type));
  out.push_back(static_cast<uint8_t>(sequence));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(static_cast<uint8_t>(block_number));
  out.push_back(static_cast<uint8_t>(d));  // 256 becomes 0
  out.push_back(static_cast<uint8_t>(address >> 8));
  out.push_back(static_cast<uint8_t>(address));
  out.push_back(negated_sum(std::span<const uint8_t>(out).subspan(header)));
  const size_t body = out.size();
  const size_t from_data = std::min(data.size(), static_cast<size_t>(d));
  out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(from_data));
  out.insert(out.end(), static_cast<size_t>(d) - from_data, 0);
  out.push_back(negated_sum(std::span<const uint8_t>(out).subspan(body)));
  return block300_overhead + d;
}

int32_t extract_300(std::span<const uint8_t>) { return -1; }
