// The 1200-baud record, as build_record1200 writes it and extract_1200 reads it back (offsets
// from the sync byte 0xAA, which follows a leader of 255 bytes 0x55; words big-endian):
//
//    0 sync       1 main start    3 main end (inclusive)
//    5 extra first - 1 (0: none)  7 extra last (0: none)   9..16 tape name
//   17 v main bytes, then m extra bytes, then the end mark 0xF0
#include "tapeformat/record1200.hpp"

#include <algorithm>
#include <cstdint>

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

// The leader bytes that must come right before a sync byte for it to be taken as a record's
// inside the claimed data of a record cut short: a real leader has 255 of them, stray data bytes
// seldom make such a run.
constexpr size_t leader_run_for_resync = 16;

// The first sync byte at or after from that follows a run of leader_run_for_resync leader bytes,
// or SIZE_MAX when there is none.
size_t next_leader_sync(std::span<const uint8_t> image, size_t from) {
  size_t run = 0;
  for (size_t i = from; i < image.size(); ++i) {
    if (image[i] == sync_byte && run >= leader_run_for_resync) return i;
    run = image[i] == leader_byte ? run + 1 : 0;
  }
  return SIZE_MAX;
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

parsed1200 parse_1200(std::span<const uint8_t> image) {
  const size_t size = image.size();
  parsed1200 found;
  size_t p = 0;
  while (p < size) {
    // Leader bytes and any stray byte alike are passed over: only a sync byte starts a record.
    p = static_cast<size_t>(std::find(image.begin() + static_cast<std::ptrdiff_t>(p), image.end(),
                                      sync_byte) - image.begin());
    if (p >= size) break;
    const std::span<const uint8_t> bytes = image.subspan(p);
    // A sync byte too near the end for a whole header is not a record we can read.
    if (bytes.size() < at_data) {
      found.end = size;
      return found;
    }
    auto word = [&bytes](size_t at) {
      return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
    };
    record1200 r;
    r.at = p;
    r.main_start = word(at_main_start);
    r.main_end = word(at_main_end);
    r.extra_start_field = word(at_extra_start);
    r.extra_end = word(at_extra_end);
    std::copy_n(bytes.begin() + at_name, r.name.size(), r.name.begin());
    r.main_length = int32_t{r.main_end} - r.main_start + 1;
    r.extra_first = r.extra_start_field != 0 ? r.extra_start_field + 1 : 0;
    r.extra_length = r.extra_end != 0 ? r.extra_end - r.extra_first + 1 : 0;
    const std::span<const uint8_t> data = bytes.subspan(at_data);
    const size_t main_size = static_cast<size_t>(std::max(r.main_length, 0));
    const size_t extra_size = static_cast<size_t>(std::max(r.extra_length, 0));
    r.main_whole = r.main_length >= 0 && main_size <= data.size();
    r.extra_whole = r.extra_length >= 0 &&
                    (extra_size == 0 || (r.main_whole && extra_size <= data.size() - main_size));
    if (r.main_whole) r.main_data = data.first(main_size);
    if (r.extra_whole) r.extra_data = data.subspan(main_size, extra_size);
    const size_t data_at = p + at_data;
    // A record passed over for its name or its lengths is searched from the start of its data;
    // any other is skipped whole (its end mark is passed over as a stray byte). A record cut
    // short by the end of the image cannot be written anyway; when a leader and a sync byte lie
    // inside what it claims (a false sync byte in the noise before a real record's leader), the
    // search goes on there rather than lose every record behind it.
    if (tape_name_has_control_byte(r.name) || !r.lengths_valid()) {
      r.end = data_at;
      p = data_at;
    } else {
      r.end = std::min(size, data_at + main_size + extra_size + 1);
      p = data_at + main_size + extra_size;
      if (r.cut_short()) p = std::min(p, next_leader_sync(image, data_at));
    }
    found.records.push_back(r);
  }
  found.end = p;
  return found;
}
