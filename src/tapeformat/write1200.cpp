// Writing the files a 1200-baud tape holds, from the records parse_1200 found: each record is one
// file, which replaces any file of its name.
#include "tapeformat/record1200.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "srecord/srecord.hpp"

namespace {

// The BASIC work area at 0x70..0x7F, rebuilt on extraction: the words at 0x72..0x79 and 0x7C
// come from the header, the rest is as the machine leaves it.
constexpr uint32_t basic_work_area_address = 0x70;
constexpr std::array<uint8_t, 16> basic_work_area_template = {
    0x50, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xAF, 0xFF, 0x00, 0x00, 0x04, 0x55};

std::array<uint8_t, 16> basic_work_area(const record1200& r) {
  std::array<uint8_t, 16> work_area = basic_work_area_template;
  const int32_t words[][2] = {{0x72, r.extra_first},
                              {0x74, r.main_start},
                              {0x76, r.extra_end},
                              {0x78, r.main_end - 1},
                              {0x7C, r.main_end - 1}};
  for (const auto& [target, value] : words) {
    work_area[static_cast<size_t>(target - basic_work_area_address)] =
        static_cast<uint8_t>(value >> 8);
    work_area[static_cast<size_t>(target - basic_work_area_address + 1)] =
        static_cast<uint8_t>(value);
  }
  return work_area;
}

}  // namespace

int32_t write_1200(std::span<const record1200> records) {
  int32_t n_written = 0;
  for (const record1200& r : records) {
    if (tape_name_has_control_byte(r.name)) continue;
    std::fprintf(stderr, "%s\t%04x %d %04x %d\n", tape_name_text(r.name).c_str(),
                 unsigned{r.main_start}, r.main_length, static_cast<unsigned>(r.extra_first),
                 r.extra_length);
    std::fflush(stderr);
    if (!r.lengths_valid()) continue;

    const std::string host = host_file_name_from_tape_name(r.name);
    // A name that names no file of its own is not written at all, rather than let "." or ".."
    // stand for a file; it goes unreported. A file that cannot be written (a full disk) ends
    // the search with a message, as at 300 baud: going on would end the run with success.
    if (!host_file_name_usable(host)) continue;
    (void)::unlink(host.c_str());
    bool written = true;
    if (r.extra_length != 0 && r.extra_whole)
      written = srec_append(host, r.extra_data, static_cast<uint32_t>(r.extra_first)) >= 0;
    if (written && r.main_length != 0 && r.main_whole)
      written = srec_append(host, r.main_data, r.main_start) >= 0;
    if (written && r.extra_length != 0)
      written = srec_append(host, basic_work_area(r), basic_work_area_address) >= 0;
    if (!written) {
      std::fprintf(stderr, "Cannot write %s\n", host.c_str());
      return -1;
    }
    ++n_written;
  }
  return n_written;
}

int32_t extract_1200(std::span<const uint8_t> image) {
  const parsed1200 found = parse_1200(image);
  if (write_1200(found.records) < 0) return -1;
  return static_cast<int32_t>(found.end);
}
