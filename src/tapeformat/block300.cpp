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

namespace {

constexpr int32_t leader_size = 65;
constexpr uint8_t leader_byte = 0xFF;
constexpr uint8_t sync_byte = 0x01;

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

parsed300 parse_300(std::span<const uint8_t> image) {
  const size_t size = image.size();
  parsed300 found;
  size_t p = 0;
  while (p < size) {
    // Leader bytes and any stray byte alike are passed over: only a sync byte starts a block.
    p = static_cast<size_t>(std::find(image.begin() + static_cast<std::ptrdiff_t>(p), image.end(),
                                      sync_byte) - image.begin());
    if (p >= size) break;
    const std::span<const uint8_t> bytes = image.subspan(p);
    // A sync byte too near the end for a whole header is not a block we can read.
    if (bytes.size() < at_data) {
      found.end = size;
      return found;
    }
    block300 b;
    b.at = p;
    b.type = bytes[at_type];
    b.sequence = bytes[at_sequence];
    std::copy_n(bytes.begin() + at_name, b.name.size(), b.name.begin());
    b.number = bytes[at_block_number];
    b.length_byte = bytes[at_length];
    b.address = static_cast<uint16_t>(bytes[at_address] << 8 | bytes[at_address + 1]);
    b.declared_length = b.length_byte == 0 ? 256 : b.length_byte;
    // The block without data that ends a binary file also carries length 0, which otherwise
    // stands for 256: read as 256 it would swallow the first block of the next file. Its empty
    // data sum and the leader (or the end of the image) right after it tell it apart.
    b.empty_end_block = b.length_byte == 0 && !b.is_file_block() && bytes.size() > at_data &&
                        bytes[at_data] == 0x00 &&
                        (bytes.size() == at_data + 1 || bytes[at_data + 1] == leader_byte);
    const size_t n = b.empty_end_block ? 0 : b.declared_length;
    b.header_sum = bytes[at_header_sum];
    b.header_sum_computed = negated_sum(bytes.subspan(at_type, at_header_sum - at_type));
    if (bytes.size() < at_data + n + 1) {
      b.cut_short = true;
      b.end = size;
      b.data = bytes.subspan(at_data, std::min(n, bytes.size() - at_data));
      found.blocks.push_back(b);
      found.end = size;
      return found;
    }
    b.end = p + at_data + n + 1;
    b.data = bytes.subspan(at_data, n);
    b.data_sum = bytes[at_data + n];
    b.data_sum_computed = negated_sum(b.data);
    found.blocks.push_back(b);
    // Past the data sum and the byte after it, the first leader byte of the next block; the
    // empty end block is left right after its data sum, as nothing it holds could be skipped.
    p = b.empty_end_block ? b.end : b.end + 1;
  }
  found.end = p;
  return found;
}
