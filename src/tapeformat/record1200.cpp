// The 1200-baud record, as build_record1200 writes it and extract_1200 reads it back (offsets
// from the sync byte 0xAA, which follows a leader of 255 bytes 0x55; words big-endian):
//
//    0 sync       1 main start    3 main end (inclusive)
//    5 extra first - 1 (0: none)  7 extra last (0: none)   9..16 tape name
//   17 v main bytes, then m extra bytes, then the end mark 0xF0
#include "tapeformat/record1200.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "srecord/srecord.hpp"

namespace {

constexpr int32_t leader_size = 255;
constexpr uint8_t leader_byte = 0x55;
constexpr uint8_t sync_byte = 0xAA;
constexpr uint8_t end_mark = 0xF0;

// Offsets from the sync byte.
constexpr size_t at_main_start = 1;
constexpr size_t at_main_end = 3;
constexpr size_t at_extra_start = 5;
constexpr size_t at_extra_end = 7;
constexpr size_t at_name = 9;
constexpr size_t at_data = 17;

// The BASIC work area at 0x70..0x7F, rebuilt on extraction: the words at 0x72..0x79 and 0x7C
// come from the header, the rest is as the machine leaves it.
constexpr uint32_t basic_work_area_address = 0x70;
constexpr std::array<uint8_t, 16> basic_work_area_template = {
    0x50, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xAF, 0xFF, 0x00, 0x00, 0x04, 0x55};

void put_word(std::vector<uint8_t>& out, int64_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Appends count bytes of a range whose first byte is data[0]; bytes past data's end are 0.
void put_range(std::vector<uint8_t>& out, std::span<const uint8_t> data, int64_t count) {
  const size_t from_data = std::min(data.size(), static_cast<size_t>(count));
  out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(from_data));
  out.insert(out.end(), static_cast<size_t>(count) - from_data, 0);
}

}  // namespace

int32_t build_record1200(std::vector<uint8_t>& out, const tape_name& name, int32_t main_start,
                         int32_t main_end, std::span<const uint8_t> main_data, int32_t extra_first,
                         int32_t extra_last, std::optional<std::span<const uint8_t>> extra_data) {
  // 64-bit differences: no pair of int32 arguments can overflow them.
  const int64_t v = std::max<int64_t>(0, int64_t{main_end} - main_start + 1);
  const int64_t m =
      extra_data ? std::max<int64_t>(0, int64_t{extra_last} - extra_first + 1) : 0;
  if (record1200_overhead + v + m > INT32_MAX) return -1;
  out.insert(out.end(), leader_size, leader_byte);
  out.push_back(sync_byte);
  put_word(out, main_start);
  put_word(out, main_end);
  put_word(out, extra_data ? int64_t{extra_first} - 1 : 0);
  put_word(out, extra_data ? extra_last : 0);
  out.insert(out.end(), name.begin(), name.end());
  put_range(out, main_data, v);
  if (extra_data) put_range(out, *extra_data, m);
  out.push_back(end_mark);
  return static_cast<int32_t>(record1200_overhead + v + m);
}

int32_t extract_1200(std::span<const uint8_t> image) {
  const size_t size = image.size();
  size_t p = 0;
  while (p < size) {
    // Leader bytes and any stray byte alike are passed over: only a sync byte starts a record.
    p = static_cast<size_t>(std::find(image.begin() + static_cast<std::ptrdiff_t>(p), image.end(),
                                      sync_byte) - image.begin());
    if (p >= size) break;
    const std::span<const uint8_t> record = image.subspan(p);
    // A sync byte too near the end for a whole header is not a record we can read.
    if (record.size() < at_data) return static_cast<int32_t>(size);
    auto word = [&record](size_t at) { return int32_t{record[at]} << 8 | record[at + 1]; };
    const int32_t main_start = word(at_main_start);
    const int32_t main_end = word(at_main_end);
    const int32_t extra_start_field = word(at_extra_start);
    const int32_t extra_end = word(at_extra_end);
    tape_name name;
    std::copy_n(record.begin() + at_name, name.size(), name.begin());
    const int32_t v = main_end - main_start + 1;
    const int32_t first = extra_start_field != 0 ? extra_start_field + 1 : 0;
    const int32_t m = extra_end != 0 ? extra_end - first + 1 : 0;

    p += at_data;
    if (std::any_of(name.begin(), name.end(), [](uint8_t b) { return b < 0x20; })) continue;
    std::fprintf(stderr, "%s\t%04x %d %04x %d\n", tape_name_text(name).c_str(), main_start, v,
                 first, m);
    std::fflush(stderr);
    if (v < 0 || m < 0) continue;

    const std::string host = host_file_name_from_tape_name(name);
    // A name that names no file of its own is not written at all, rather than let "." or ".."
    // stand for a file; it goes unreported. A file that cannot be written (a full disk) ends
    // the search with a message, as at 300 baud: going on would end the run with success.
    if (host_file_name_usable(host)) {
      (void)::unlink(host.c_str());
      const std::span<const uint8_t> data = record.subspan(at_data);
      const size_t main_size = static_cast<size_t>(v);
      const size_t extra_size = static_cast<size_t>(m);
      bool written = true;
      if (m != 0 && main_size <= data.size() && extra_size <= data.size() - main_size)
        written = srec_append(host, data.subspan(main_size, extra_size),
                              static_cast<uint32_t>(first)) >= 0;
      if (written && v != 0 && main_size <= data.size())
        written = srec_append(host, data.first(main_size), static_cast<uint32_t>(main_start)) >= 0;
      if (written && m != 0) {
        std::array<uint8_t, 16> work_area = basic_work_area_template;
        const int32_t words[][2] = {{0x72, first}, {0x74, main_start}, {0x76, extra_end},
                                    {0x78, main_end - 1}, {0x7C, main_end - 1}};
        for (const auto& [target, value] : words) {
          work_area[static_cast<size_t>(target - basic_work_area_address)] =
              static_cast<uint8_t>(value >> 8);
          work_area[static_cast<size_t>(target - basic_work_area_address + 1)] =
              static_cast<uint8_t>(value);
        }
        written = srec_append(host, work_area, basic_work_area_address) >= 0;
      }
      if (!written) {
        std::fprintf(stderr, "Cannot write %s\n", host.c_str());
        return -1;
      }
    }
    p += static_cast<size_t>(v) + static_cast<size_t>(m);
  }
  return static_cast<int32_t>(p);
}
