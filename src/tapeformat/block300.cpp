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
#include <cstdio>
#include <optional>
#include <string>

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

int32_t extract_300(std::span<const uint8_t> image) {
  const size_t size = image.size();
  std::optional<tape_name> previous;
  size_t p = 0;
  while (p < size) {
    // Leader bytes and any stray byte alike are passed over: only a sync byte starts a block.
    p = static_cast<size_t>(std::find(image.begin() + static_cast<std::ptrdiff_t>(p), image.end(),
                                      sync_byte) - image.begin());
    if (p >= size) break;
    const std::span<const uint8_t> block = image.subspan(p);
    // A sync byte too near the end for a whole header is not a block we can read.
    if (block.size() < at_data) return static_cast<int32_t>(size);
    const uint8_t type = block[at_type];
    const uint8_t sequence = block[at_sequence];
    tape_name name;
    std::copy_n(block.begin() + at_name, name.size(), name.begin());
    const uint8_t number = block[at_block_number];
    const uint8_t length = block[at_length];
    const uint32_t address = uint32_t{block[at_address]} << 8 | block[at_address + 1];
    // The block without data that ends a binary file also carries length 0, which otherwise
    // stands for 256: read as 256 it would swallow the first block of the next file. Its empty
    // data sum and the leader (or the end of the image) right after it tell it apart.
    const bool empty_end_block =
        length == 0 && type != type_binary && type != type_text && block.size() > at_data &&
        block[at_data] == 0x00 && (block.size() == at_data + 1 || block[at_data + 1] == leader_byte);
    const size_t n = empty_end_block ? 0 : (length == 0 ? 256 : length);
    const std::string shown = tape_name_text(name);
    // Reports name the range the header declares (length 0 declares 256 bytes), also for the
    // empty end block, whose header says just that.
    const uint32_t last = address + (length == 0 ? 256u : length) - 1;

    const uint8_t header_sum = block[at_header_sum];
    const uint8_t header_expected = negated_sum(block.subspan(at_type, at_header_sum - at_type));
    if (header_sum != header_expected)
      std::fprintf(stderr, "HEADER SUM ERROR AT %s.%d %04x-%04x (H:%02x A:%02x)\n", shown.c_str(),
                   number, address, last, header_sum, header_expected);
    if (block.size() < at_data + n + 1) {
      std::fprintf(stderr, "BLOCK CUT SHORT AT %s.%d %04x-%04x\n", shown.c_str(), number,
                   address, last);
      return static_cast<int32_t>(size);
    }
    const std::span<const uint8_t> data = block.subspan(at_data, n);
    if (!empty_end_block) {
      const uint8_t data_sum = block[at_data + n];
      const uint8_t data_expected = negated_sum(data);
      if (data_sum != data_expected)
        std::fprintf(stderr, "DATA SUM ERROR AT %s.%d %04x-%04x (H:%02x A:%02x)\n",
                     shown.c_str(), number, address, last, data_sum, data_expected);
    }
    // Past the data sum and the byte after it, the first leader byte of the next block; the
    // empty end block is left right after its data sum, as nothing it holds could be skipped.
    p += empty_end_block ? at_data + 1 : at_data + n + 2;

    if (type != type_binary && type != type_text) continue;
    if (std::any_of(name.begin(), name.end(), [](uint8_t b) { return b < 0x20; })) continue;
    const std::string host = host_file_name_from_tape_name(name);
    const bool same_file = previous && *previous == name;
    if (type == type_binary) {
      int32_t written = -1;
      if (host_file_name_usable(host))
        written = same_file ? srec_append(host, data, address) : srec_create(host, data, address);
      if (written < 0) {
        std::fprintf(stderr, "Cannot write %s\n", host.c_str());
        return -1;
      }
      std::fprintf(stderr, "%s.%d\t%04x %zu\n", shown.c_str(), number, address, n);
    } else if (n != 1 && !(data[0] == 0xFF && data[1] == 0xFF)) {
      std::vector<uint8_t> text(data.begin(), data.end());
      std::replace(text.begin(), text.end(), uint8_t{'\r'}, uint8_t{'\n'});
      // A name that cannot be a file is passed over without a word. A text file that cannot be
      // written (a full disk) ends the search like a binary one: going on would list lines that
      // are not on disk and end the run with success.
      if (host_file_name_usable(host)) {
        const int32_t written =
            same_file ? text_file_append(host, text) : text_file_create(host, text);
        if (written < 0) {
          std::fprintf(stderr, "Cannot write %s\n", host.c_str());
          return -1;
        }
      }
      std::fprintf(stderr, "%s.%d\t%04x %zu\n", shown.c_str(), sequence, address, n);
    }
    previous = name;
  }
  return static_cast<int32_t>(p);
}
