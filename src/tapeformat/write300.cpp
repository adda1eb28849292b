// Writing the files a 300-baud tape holds, from the blocks parse_300 found. The messages come
// block by block in the order a reader of the tape meets them: the header sum report, then the
// cut-short or the data sum report, then the listing line once the block is written.
//
// A file spans the blocks of one tape name: the first block of a name creates its file, and each
// following block of the same name extends it, as long as no binary or text block of another
// valid name comes between them (blocks of other types do not count).
#include "tapeformat/block300.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "srecord/srecord.hpp"
#include "wavfile/wavfile.hpp"

namespace {

// Prints the reports of one block; false when it is cut short, which ends the extraction.
bool report_block(const block300& b) {
  const std::string shown = tape_name_text(b.name);
  const uint32_t last = uint32_t{b.address} + b.declared_length - 1;
  if (!b.header_sum_holds())
    std::fprintf(stderr, "HEADER SUM ERROR AT %s.%d %04x-%04x (H:%02x A:%02x)\n", shown.c_str(),
                 b.number, unsigned{b.address}, last, b.header_sum, b.header_sum_computed);
  if (b.cut_short) {
    std::fprintf(stderr, "BLOCK CUT SHORT AT %s.%d %04x-%04x\n", shown.c_str(), b.number,
                 unsigned{b.address}, last);
    return false;
  }
  if (!b.empty_end_block && !b.data_sum_holds())
    std::fprintf(stderr, "DATA SUM ERROR AT %s.%d %04x-%04x (H:%02x A:%02x)\n", shown.c_str(),
                 b.number, unsigned{b.address}, last, b.data_sum, b.data_sum_computed);
  return true;
}

bool is_end_chunk(std::span<const uint8_t> data) {
  return data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFF;
}

}  // namespace

int32_t write_300(std::span<const block300> blocks) {
  std::optional<tape_name> previous;
  int32_t n_written = 0;
  for (const block300& b : blocks) {
    if (!report_block(b)) break;
    if (!b.is_file_block()) continue;
    if (tape_name_has_control_byte(b.name)) continue;
    const std::string shown = tape_name_text(b.name);
    const std::string host = host_file_name_from_tape_name(b.name);
    const bool same_file = previous && *previous == b.name;
    const size_t n = b.data.size();
    if (b.type == block300_type_binary) {
      int32_t written = -1;
      if (host_file_name_usable(host))
        written = same_file ? srec_append(host, b.data, b.address)
                            : srec_create(host, b.data, b.address);
      if (written < 0) {
        std::fprintf(stderr, "Cannot write %s\n", host.c_str());
        return -1;
      }
      std::fprintf(stderr, "%s.%d\t%04x %zu\n", shown.c_str(), b.number, unsigned{b.address}, n);
      ++n_written;
    } else if (n != 1 && !is_end_chunk(b.data)) {
      std::vector<uint8_t> text(b.data.begin(), b.data.end());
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
        ++n_written;
      }
      std::fprintf(stderr, "%s.%d\t%04x %zu\n", shown.c_str(), b.sequence, unsigned{b.address}, n);
    }
    previous = b.name;
  }
  return n_written;
}

int32_t extract_300(std::span<const uint8_t> image) {
  const parsed300 found = parse_300(image);
  if (write_300(found.blocks) < 0) return -1;
  return static_cast<int32_t>(found.end);
}
