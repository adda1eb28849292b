// Writing the files a 300-baud tape holds, from the blocks parse_300 found. The messages come
// block by block in the order a reader of the tape meets them: the header sum report, then the
// cut-short or the data sum report, then the listing line once the block is written.
//
// A file spans the blocks of one save: the first block of a name creates its file, replacing
// any file of that name, and each following block of the same name extends it, as long as no
// binary or text block of another valid name comes between them (blocks of other types do not
// count). A save ends with the block that closes it: the type-0 block after a program's last
// block, the end chunk of a text. The next block of the same name begins a new save, whose file
// replaces the old one: a program saved twice in a row comes back as its last save, not as
// both run together.
//
// No file is written that is one of the run's inputs (compared by device and inode, so that
// another name for the same file is caught too): a recording named HELLO.B must not be replaced
// by the tape file HELLO.B it holds, nor the second recording of "fsktape a.wav HELLO.B" by a
// file of the first before it is read.
#include "tapeformat/block300.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "common/replace_file.hpp"
#include "srecord/srecord.hpp"
#include "wavfile/wavfile.hpp"

namespace {

// Prints the reports of one block; false when it is cut short, which ends the extraction.
bool report_block(const block300& b) {
  const std::string shown = tape_name_caret_text(b.name);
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

// Whether the block would go into a file: a binary block, or a text block that is neither one
// byte long nor the end chunk.
bool has_file_data(const block300& b) {
  if (b.type == block300_type_binary) return true;
  return b.type == block300_type_text && b.data.size() != 1 && !is_end_chunk(b.data);
}

bool sums_hold(const block300& b) { return b.header_sum_holds() && b.data_sum_holds(); }

// Whether b is the block that ends the program being saved under the name save: the block of
// type 0 after its last block (the empty end block of a binary program, the one-byte block
// after a BASIC program's work area). A damaged block does not end it: a type byte turned from
// 1 into 0 must not cut a program in two.
bool ends_program(const block300& b, const std::optional<tape_name>& save) {
  return b.type == 0 && save && *save == b.name && sums_hold(b);
}

// The first block of a text: its lines, LF written as CR LF, in a new file that takes the
// place of whatever the name stood for once it is written whole (never written through): a
// write that fails leaves the old file as it was. Returns the bytes given, or -1.
int32_t text_file_over(const std::string& path, std::span<const uint8_t> text) {
  std::string lines;
  for (const uint8_t b : text) {
    if (b == '\n') lines += '\r';
    lines += static_cast<char>(b);
  }
  return write_file_over(path, {lines}) ? static_cast<int32_t>(text.size()) : -1;
}

void report_name(const block300& b) {
  std::fprintf(stderr, "NAME ERROR AT %s.%d %04x-%04x\n", tape_name_caret_text(b.name).c_str(),
               b.number, unsigned{b.address}, uint32_t{b.address} + b.declared_length - 1);
}

}  // namespace

int32_t write_300_more(std::span<const block300> blocks, size_t from, write300_state& state,
                       std::span<const file_identity> inputs, bool listing) {
  std::optional<tape_name>& save = state.save;
  bool& save_is_program = state.save_is_program;
  bool& lost = state.lost;
  int32_t n_written = 0;
  const std::vector<missing300> missing = find_missing_300(blocks);
  auto next_missing = missing.begin();
  while (next_missing != missing.end() && next_missing->before < from) ++next_missing;
  for (size_t i = from; i < blocks.size(); ++i) {
    const block300& b = blocks[i];
    // A gap is told where the reader of the tape meets it, before the block after it.
    for (; next_missing != missing.end() && next_missing->before == i; ++next_missing)
      std::fprintf(stderr, "%s AT %s %s\n",
                   next_missing->first == next_missing->last ? "BLOCK MISSING" : "BLOCKS MISSING",
                   missing300_blocks(*next_missing).c_str(),
                   missing300_place(*next_missing).c_str());
    if (!report_block(b)) break;
    if (!b.is_file_block()) {
      if (save_is_program && ends_program(b, save)) save.reset();
      continue;
    }
    const std::string shown = tape_name_caret_text(b.name);
    const std::string host = host_file_name_from_tape_name(b.name);
    // A name with a control byte is not taken for a file's (it is damage more often than not),
    // and a name of spaces alone names no file: the block is reported and passed over, and the
    // file in progress goes on after it, as after a block of another type. A file that really
    // has no name is lost, so once the other files are out the result says so.
    if (tape_name_has_control_byte(b.name) || !host_file_name_usable(host)) {
      if (has_file_data(b)) {
        report_name(b);
        if (!tape_name_has_control_byte(b.name)) lost = true;
      }
      continue;
    }
    const bool same_file = save && *save == b.name;
    const size_t n = b.data.size();
    if (b.type == block300_type_text && !has_file_data(b)) {
      // Nothing to write. The end chunk ends the text; a block of another name ends the save,
      // as any block of another name does.
      if ((is_end_chunk(b.data) && sums_hold(b)) || !same_file) save.reset();
      continue;
    }
    int32_t written = -1;
    if (!names_one_of(host, inputs)) {
      if (b.type == block300_type_binary) {
        written = same_file ? srec_append(host, b.data, b.address)
                            : srec_replace(host, b.data, b.address);
      } else {
        std::vector<uint8_t> text(b.data.begin(), b.data.end());
        std::replace(text.begin(), text.end(), uint8_t{'\r'}, uint8_t{'\n'});
        written = same_file ? text_file_append(host, text) : text_file_over(host, text);
      }
    }
    // A text file that cannot be written (a full disk) ends the search like a binary one:
    // going on would list lines that are not on disk and end the run with success.
    if (written < 0) {
      std::fprintf(stderr, "Cannot write %s\n", host.c_str());
      return -1;
    }
    ++n_written;
    if (listing)
      std::fprintf(stderr, "%s.%d\t%04x %zu\n", shown.c_str(),
                   b.type == block300_type_binary ? b.number : b.sequence, unsigned{b.address}, n);
    save = b.name;
    save_is_program = b.type == block300_type_binary;
  }
  return n_written;
}

int32_t write_300(std::span<const block300> blocks, std::span<const file_identity> inputs,
                  bool listing) {
  write300_state state;
  const int32_t n_written = write_300_more(blocks, 0, state, inputs, listing);
  return state.lost ? -1 : n_written;
}

int32_t extract_300(std::span<const uint8_t> image, std::span<const file_identity> inputs,
                    bool listing) {
  const parsed300 found = parse_300(image);
  if (write_300(found.blocks, inputs, listing) < 0) return -1;
  return static_cast<int32_t>(found.end);
}
