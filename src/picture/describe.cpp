// What a picture draws of one reading: its bursts, the speed along them, and the blocks or
// records that the tape formats find in its bytes, each placed at the frames where its bytes
// were read and given the verdict its sums (or, at 1200 baud, its framing) call for.
#include <algorithm>
#include <cstdio>

#include "picture/boxes.hpp"

namespace picture {
namespace {

constexpr int64_t bits_a_byte = 11;  // start bit, eight data bits, two stop bits

// Where each byte of a reading's tape image lies: the frame its start bit begins, and the last
// frame it can reach, a byte's length later but not past its burst.
struct byte_places {
  std::vector<int64_t> first;
  std::vector<int64_t> last;
};

byte_places place_bytes(const tape_reading& reading, int32_t baud) {
  byte_places places;
  const int64_t length = reading.rate > 0 && baud > 0 ? bits_a_byte * reading.rate / baud : 1;
  for (const burst_reading& burst : reading.bursts) {
    for (size_t i = 0; i < burst.bytes.size(); ++i) {
      const int64_t start = i < burst.starts.size() ? burst.starts[i] : burst.first_frame;
      places.first.push_back(start);
      places.last.push_back(std::max(start, std::min(start + length - 1, burst.last_frame)));
    }
  }
  return places;
}

// The box over image bytes first .. end - 1 (at least one byte; end may lie past the image).
picture_box box_over(const byte_places& places, size_t first, size_t end) {
  picture_box box;
  const size_t count = places.first.size();
  if (count == 0) return box;
  const size_t last = std::min(std::max(end, first + 1), count) - 1;
  box.first_frame = places.first[std::min(first, count - 1)];
  box.last_frame = std::max(box.first_frame, places.last[last]);
  return box;
}

// A tape name as the listing prints it (ending early at a 0x00 byte), with every byte that is
// not printable ASCII as \xNN: the machine's bytes from 0x80 up are no UTF-8.
std::string tape_text(const tape_name& name) {
  std::string text;
  for (const char c : tape_name_text(name)) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      text.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return text;
}

std::string formatted(const char* format, auto... values) {
  char text[160];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

}  // namespace

picture_gap gap_between(const picture_box& before, const picture_box& after, const missing300& m) {
  picture_gap gap;
  gap.first_frame = before.last_frame;
  gap.last_frame = std::max(gap.first_frame, after.first_frame);
  gap.blocks = static_cast<uint8_t>(m.last - m.first) + 1;
  gap.label = missing300_blocks(m) + " " + missing300_place(m);
  return gap;
}

size_t leader_start(std::span<const uint8_t> image, size_t at, size_t floor, uint8_t leader) {
  size_t first = std::min(at, image.size());
  while (first > floor && image[first - 1] == leader) --first;
  return first;
}

picture_box block_box_text(const block300& b) {
  picture_box box;
  const std::string name = tape_text(b.name);
  // The listing line's text, with a space for its tab.
  const bool text_block = b.type == block300_type_text;
  box.tag = b.empty_end_block ? "end" : std::to_string(text_block ? b.sequence : b.number);
  box.label = formatted("%s.%d %04x %zu", name.c_str(), text_block ? b.sequence : b.number,
                        unsigned{b.address},
                        b.cut_short ? size_t{b.declared_length} : b.data.size());
  const std::string header = formatted("header sum wrong (H:%02x A:%02x)", b.header_sum,
                                       b.header_sum_computed);
  const std::string data =
      formatted("data sum wrong (H:%02x A:%02x)", b.data_sum, b.data_sum_computed);
  const bool data_wrong = !b.cut_short && !b.empty_end_block && !b.data_sum_holds();
  if (b.cut_short) {
    box.verdict = box_verdict::cut_short;
    box.note = "cut short: the recording ends inside it";
    if (!b.header_sum_holds()) box.note += ", " + header;
  } else if (!b.header_sum_holds()) {
    box.verdict = box_verdict::header_sum_wrong;
    box.note = header;
    if (data_wrong) box.note += ", " + data;
  } else if (data_wrong) {
    box.verdict = box_verdict::data_sum_wrong;
    box.note = data;
  } else if (b.is_file_block() && tape_name_has_control_byte(b.name)) {
    box.verdict = box_verdict::not_a_file;
    box.note = "sums right, not written: the name holds control bytes";
  } else {
    box.verdict = box_verdict::sums_right;
    box.note = "sums right";
  }
  if (b.empty_end_block) box.note += "; the block that ends a file";
  else if (!b.is_file_block()) box.note += formatted("; block type 0x%02x, not a file", b.type);
  return box;
}

picture_box record_box_text(const record1200& r) {
  picture_box box;
  for (const char c : tape_text(r.name))
    if (c != ' ') box.tag.push_back(c);
  box.label = formatted("%s %04x %d %04x %d", tape_text(r.name).c_str(),
                        unsigned{r.main_start}, r.main_length,
                        static_cast<unsigned>(r.extra_first), r.extra_length);
  if (tape_name_has_control_byte(r.name)) {
    box.verdict = box_verdict::not_a_file;
    box.note = "not written: the name holds control bytes";
  } else if (!r.lengths_valid()) {
    box.verdict = box_verdict::not_a_file;
    box.note = "not written: a range ends below its start";
  } else if (r.cut_short()) {
    box.verdict = box_verdict::cut_short;
    box.note = "cut short: the recording ends inside it";
  } else {
    box.verdict = box_verdict::no_sums;
    box.note = "no sums at 1200 baud: read as it came";
  }
  return box;
}

picture_take take_of_reading(const std::string& name, const tape_reading& reading) {
  picture_take take;
  take.name = name;
  take.rate = reading.rate;
  take.frames = reading.frames;
  for (const burst_reading& burst : reading.bursts) {
    take.bursts.push_back(
        {burst.first_frame, burst.last_frame, static_cast<int64_t>(burst.bytes.size())});
    take.speeds.insert(take.speeds.end(), burst.speeds.begin(), burst.speeds.end());
  }
  return take;
}

namespace {

// A box placed over image bytes first .. end - 1.
picture_box placed(picture_box box, const byte_places& places, size_t first, size_t end) {
  const picture_box place = box_over(places, first, end);
  box.first_frame = place.first_frame;
  box.last_frame = place.last_frame;
  return box;
}

}  // namespace
}  // namespace picture

picture_take describe_reading(const std::string& name, const tape_reading& reading,
                              int32_t baud) {
  using picture::leader_1200;
  using picture::leader_300;
  using picture::leader_start;
  using picture::placed;
  picture_take take = picture::take_of_reading(name, reading);
  std::vector<uint8_t> image;
  reading_bytes(reading, image);
  const picture::byte_places places = picture::place_bytes(reading, baud);
  size_t floor = 0;  // the end of the block before: a leader reaches no further back
  if (baud == 300) {
    const std::vector<block300> blocks = parse_300(image).blocks;
    for (const block300& b : blocks) {
      take.boxes.push_back(placed(picture::block_box_text(b), places,
                                  leader_start(image, b.at, floor, leader_300), b.end));
      floor = std::min(b.end, image.size());
    }
    for (const missing300& m : find_missing_300(blocks))
      if (m.before < take.boxes.size() && m.after < take.boxes.size())
        take.gaps.push_back(picture::gap_between(take.boxes[m.after], take.boxes[m.before], m));
  } else if (baud == 1200) {
    for (const record1200& r : parse_1200(image).records) {
      take.boxes.push_back(placed(picture::record_box_text(r), places,
                                  leader_start(image, r.at, floor, leader_1200), r.end));
      floor = std::min(std::max(r.end, r.at + 1), image.size());
    }
  }
  return take;
}
