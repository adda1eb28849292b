// Writing the files a 1200-baud tape holds, from the records parse_1200 found: each record is one
// file, which replaces any file of its name.
#include "tapeformat/record1200.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/replace_file.hpp"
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

// Prints what, the tape name, the main range and, for a record with an extra range (m not 0),
// that range: "RECORD CUT SHORT AT HELLO .S 0500-0510 0400-04ff". A range whose end lies below
// its start is what makes a length negative: "RECORD RANGE ERROR AT HELLO .B ff00-00ff".
void report_record(const char* what, const record1200& r) {
  std::fprintf(stderr, "%s %s %04x-%04x", what, tape_name_caret_text(r.name).c_str(),
               unsigned{r.main_start}, unsigned{r.main_end});
  if (r.extra_length != 0)
    std::fprintf(stderr, " %04x-%04x", static_cast<unsigned>(r.extra_first),
                 unsigned{r.extra_end});
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

int32_t write_1200_more(std::span<const record1200> records, bool& lost,
                        std::span<const file_identity> inputs, bool listing) {
  int32_t n_written = 0;
  for (const record1200& r : records) {
    const std::string host = host_file_name_from_tape_name(r.name);
    // A name with a control byte is not taken for a file's, and a name of spaces alone names no
    // file: reported, and not written. A file that really has no name is lost, so once the
    // other files are out the result says so.
    if (tape_name_has_control_byte(r.name) || !host_file_name_usable(host)) {
      report_record("NAME ERROR AT", r);
      if (!tape_name_has_control_byte(r.name)) lost = true;
      continue;
    }
    // A record that cannot be read whole is reported instead of listed, and its name is left
    // alone: an old file of that name is better than none.
    if (!r.lengths_valid()) {
      report_record("RECORD RANGE ERROR AT", r);
      continue;
    }
    if (r.cut_short()) {
      report_record("RECORD CUT SHORT AT", r);
      continue;
    }
    if (listing) {
      std::fprintf(stderr, "%s\t%04x %d %04x %d\n", tape_name_caret_text(r.name).c_str(),
                   unsigned{r.main_start}, r.main_length, static_cast<unsigned>(r.extra_first),
                   r.extra_length);
      std::fflush(stderr);
    }

    // The record replaces whatever its name stands for: its first range goes into a new file in
    // its place (never through a link or into a FIFO), the others are added to that file; a
    // record without bytes leaves the name free. The extra range goes first.
    const std::array<uint8_t, 16> work_area = basic_work_area(r);
    struct range {
      std::span<const uint8_t> bytes;
      uint32_t address;
    };
    std::vector<range> ranges;
    if (r.extra_length != 0) ranges.push_back({r.extra_data, static_cast<uint32_t>(r.extra_first)});
    if (r.main_length != 0) ranges.push_back({r.main_data, r.main_start});
    if (r.extra_length != 0) ranges.push_back({work_area, basic_work_area_address});
    // An input of the run is never replaced, whatever name it is given under.
    bool written = !names_one_of(host, inputs) && (!ranges.empty() || remove_name(host));
    for (size_t i = 0; written && i < ranges.size(); ++i)
      written = (i == 0 ? srec_replace(host, ranges[i].bytes, ranges[i].address)
                        : srec_append(host, ranges[i].bytes, ranges[i].address)) >= 0;
    // A file that cannot be written (a full disk) ends the search, as at 300 baud: going on
    // would end the run with success.
    if (!written) {
      std::fprintf(stderr, "Cannot write %s\n", host.c_str());
      return -1;
    }
    ++n_written;
  }
  return n_written;
}

int32_t write_1200(std::span<const record1200> records, std::span<const file_identity> inputs,
                   bool listing) {
  bool lost = false;  // a record of a name that names no file: the run must not end as a success
  const int32_t n_written = write_1200_more(records, lost, inputs, listing);
  return lost ? -1 : n_written;
}

int32_t extract_1200(std::span<const uint8_t> image, std::span<const file_identity> inputs,
                     bool listing) {
  const parsed1200 found = parse_1200(image);
  if (write_1200(found.records, inputs, listing) < 0) return -1;
  return static_cast<int32_t>(found.end);
}
