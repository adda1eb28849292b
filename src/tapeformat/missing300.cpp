// Blocks missing from a saved file. A binary program goes out as blocks numbered 1, 2, 3, ...
// at addresses 256 apart, a BASIC program the same way over both its ranges (then its work area,
// numbered 1 again), a text as chunks whose sequence byte counts 1, 2, 3, ... up to its end
// chunk. A dropout that takes a whole block (its sync byte or its header) leaves no trace in
// the blocks found but the skip in those numbers, and the file is written without it.
#include <cstdio>
#include <optional>
#include <string>

#include "tapeformat/block300.hpp"

namespace {

bool is_end_chunk(const block300& b) {
  return b.type == block300_type_text && b.data.size() >= 2 && b.data[0] == 0xFF &&
         b.data[1] == 0xFF;
}

// What a block of a save tells the next one.
struct last_block {
  tape_name name{};
  uint8_t type = 0;
  uint8_t sequence = 0;  // binary: every block of a save carries the same
  uint8_t number = 0;    // binary: the block number; text: the sequence byte
  uint32_t end = 0;      // binary: one past its last address; text: the text so far
  size_t index = 0;
};

}  // namespace

std::vector<missing300> find_missing_300(std::span<const block300> blocks) {
  std::vector<missing300> found;
  std::optional<last_block> last;
  uint32_t text_so_far = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const block300& b = blocks[i];
    if (!b.header_sum_holds()) {
      last.reset();  // perhaps the very block that would seem missing
      continue;
    }
    const bool same_save = last && last->name == b.name;
    if (!b.is_file_block()) {
      // The block that closes a program ends its save.
      if (same_save && last->type == block300_type_binary && b.type == 0 && b.data_sum_holds())
        last.reset();
      continue;
    }
    // Blocks that go into no file (a control byte or spaces alone in the name) are another
    // file's, as write_300 has them.
    if (tape_name_has_control_byte(b.name) ||
        !host_file_name_usable(host_file_name_from_tape_name(b.name)))
      continue;
    const bool text = b.type == block300_type_text;
    const uint8_t number = text ? b.sequence : b.number;
    const bool chain = same_save && last->type == b.type && (text || last->sequence == b.sequence);
    if (!chain) text_so_far = 0;
    if (chain && number != 1 && number != static_cast<uint8_t>(last->number + 1)) {
      missing300 m;
      m.before = i;
      m.after = last->index;
      m.name = b.name;
      m.first = static_cast<uint8_t>(last->number + 1);
      m.last = static_cast<uint8_t>(number - 1);
      m.text = text;
      m.from = last->end;
      m.to = uint32_t{b.address} - 1;
      if (text || b.address > last->end) found.push_back(m);
    }
    if (text) {
      if (b.data.size() != 1 && !is_end_chunk(b))
        text_so_far += static_cast<uint32_t>(b.data.size());
      if (is_end_chunk(b) && b.data_sum_holds()) {
        last.reset();
        continue;
      }
    }
    last = last_block{b.name, b.type, b.sequence, number,
                      text ? text_so_far : uint32_t{b.address} + b.declared_length, i};
  }
  return found;
}

std::string missing300_blocks(const missing300& m) {
  char numbers[16];
  if (m.first == m.last)
    std::snprintf(numbers, sizeof numbers, ".%d", m.first);
  else
    std::snprintf(numbers, sizeof numbers, ".%d-%d", m.first, m.last);
  return tape_name_caret_text(m.name) + numbers;
}

std::string missing300_place(const missing300& m) {
  char place[48];
  if (m.text)
    std::snprintf(place, sizeof place, "after %u bytes of text", unsigned{m.from});
  else
    std::snprintf(place, sizeof place, "%04x-%04x", unsigned{m.from}, unsigned{m.to});
  return place;
}
