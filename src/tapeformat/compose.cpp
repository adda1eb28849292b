// Files to tape. Which blocks and records a file becomes, with which header values, and how they
// are spaced in the audio; the byte layout of one block or record is build_block300's and
// build_record1200's.
//
// A binary program at 300 baud (n bytes at lowest):
//   [1s] block 1 @lowest  256 bytes   [1s] block 2 @lowest+256 ...   [1s] block k, the rest
//   [1s] block k again, without data (type 0, length 0), same number and address
// A BASIC program at 300 baud (sequence byte 0x39, block numbers running on over both ranges):
//   blocks of the range word(0x72)..word(0x76), blocks of the range word(0x74)..word(0x78)+1,
//   the work area (16 bytes at 0x70, block number 1), a type-0 block of the byte at 0x70
// A text at 300 baud (address 0x600, block number 1, sequence byte = chunk counter from 1):
//   per chunk: a text block (type 0x10) and a type-0 block of its first byte; then the end chunk
//   0xFF 0xFF in the same two blocks
// At 1200 baud a program is one record; a BASIC program's main range is word(0x74)..word(0x78)+1
// and its extra range word(0x72)..word(0x76).
//
// Only the tape image goes through compose_*; the audio of a BASIC program is made by
// image_to_wav from the memory image as a binary program, so both routes exist side by side.
#include "tapeformat/compose.hpp"

#include <algorithm>
#include <cstdio>

#include "modulator/modulator.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"
#include "wavfile/wavfile.hpp"

namespace {

constexpr int32_t block_type_binary = 1;
constexpr int32_t block_type_text = 0x10;
constexpr int32_t block_type_other = 0;
constexpr int32_t binary_sequence = 1;
constexpr int32_t basic_sequence = 0x39;
constexpr int32_t text_address = 0x600;
constexpr int32_t text_block_number = 1;
constexpr int32_t work_area_address = 0x70;
constexpr int32_t work_area_size = 16;
constexpr int32_t block_data_max = 256;
constexpr size_t chunk_max = 255;
constexpr uint8_t line_end_cr = 0x0D;
constexpr uint8_t line_end_lf = 0x0A;
constexpr uint8_t line_end_nul = 0x00;
// The 1200-baud record is modulated and appended in pieces of this many bytes, so a 1 MiB image
// needs a few MB of samples at a time instead of 440 MB; the samples are the same.
constexpr size_t record_piece = 4096;

constexpr char not_implemented[] = "Sorry. Not implemented.\n";

// Advances a 300-baud block address; only its low 16 bits reach the tape, so wrapping is harmless
// and keeps an address near 2^31 (an S3 file) from overflowing.
int32_t address_plus(int32_t address, int32_t step) {
  return static_cast<int32_t>(static_cast<uint32_t>(address) + static_cast<uint32_t>(step));
}

// The bytes of target addresses first .. first + length - 1 of a memory image that starts at
// lowest; addresses the image does not hold read as 0.
std::vector<uint8_t> image_window(int32_t lowest, std::span<const uint8_t> image, int64_t first,
                                  int64_t length) {
  std::vector<uint8_t> window(static_cast<size_t>(std::max<int64_t>(length, 0)), 0);
  int64_t image_first = lowest;
  int64_t image_end = image_first + static_cast<int64_t>(image.size());
  int64_t from = std::max(first, image_first);
  int64_t to = std::min(first + static_cast<int64_t>(window.size()), image_end);
  for (int64_t a = from; a < to; ++a)
    window[static_cast<size_t>(a - first)] = image[static_cast<size_t>(a - image_first)];
  return window;
}

// The big-endian word at target address a (0 where the image holds no byte).
int32_t image_word(int32_t lowest, std::span<const uint8_t> image, int32_t a) {
  std::vector<uint8_t> w = image_window(lowest, image, a, 2);
  return (w[0] << 8) | w[1];
}

// The blocks of one BASIC range first..last (inclusive): one per 256 addresses, each given the
// length of the whole range, so every block but a short range's only one carries 256 bytes.
int32_t compose_basic_range(std::vector<uint8_t>& out, const tape_name& name, int32_t lowest,
                            std::span<const uint8_t> image, int32_t first, int32_t last,
                            int32_t& block_number) {
  int32_t length = last - first + 1;
  int32_t written = 0;
  for (int32_t o = first; o <= last; o += block_data_max) {
    std::vector<uint8_t> data = image_window(lowest, image, o, std::min(length, block_data_max));
    written += build_block300(out, name, block_type_binary, basic_sequence, block_number, o, data,
                              length);
    ++block_number;
  }
  return written;
}

// The two blocks every text chunk (and the end chunk) becomes.
int32_t compose_text_chunk(std::vector<uint8_t>& out, const tape_name& name, int32_t sequence,
                           std::span<const uint8_t> chunk) {
  int32_t length = static_cast<int32_t>(chunk.size());
  int32_t written = build_block300(out, name, block_type_text, sequence, text_block_number,
                                   text_address, chunk, length);
  written += build_block300(out, name, block_type_other, sequence, text_block_number,
                            text_address, chunk, 1);
  return written;
}

// One text chunk as audio: a text block and the type-0 block after it, each with fresh values.
// Returns the result of the type-0 block, or -1 when either failed.
int32_t text_chunk_to_wav(const std::string& wav_path, const tape_name& name, int32_t sequence,
                          std::span<const uint8_t> chunk) {
  int32_t block_number = text_block_number;
  int32_t address = text_address;
  std::span<const uint8_t> data = chunk;
  int32_t remaining = static_cast<int32_t>(chunk.size());
  int32_t seq = sequence;
  int32_t text_result = block300_to_wav(wav_path, name, block_type_text, seq, block_number,
                                        address, data, remaining);
  if (text_result < 0) return -1;
  block_number = text_block_number;
  address = text_address;
  data = chunk;
  remaining = 1;
  seq = sequence;
  return block300_to_wav(wav_path, name, block_type_other, seq, block_number, address, data,
                         remaining);
}

constexpr uint8_t end_chunk[2] = {0xFF, 0xFF};

bool is_line_end(uint8_t b) { return b == line_end_cr || b == line_end_lf || b == line_end_nul; }

// How much of a chunk the line at the start of text takes: up to and including its line end, or,
// for a last line without one, its bytes and the CR it is given. The walk stops after 256 bytes,
// reporting any longer line as 257 (it is cut after 255 bytes whatever its length), so that a
// long line is not walked again for every chunk it fills.
struct line_extent {
  size_t size;      // 1 .. chunk_max + 2
  bool terminated;  // the line ends in a line end of the text (the byte at size - 1)
};
line_extent measure_line(std::span<const uint8_t> text) {
  size_t limit = std::min(text.size(), chunk_max + 1);
  size_t end = 0;
  while (end < limit && !is_line_end(text[end])) ++end;
  if (end < limit) return {end + 1, true};
  if (end == text.size()) return {end + 1, false};
  return {chunk_max + 2, false};
}

// Whether text holds nothing but one line end (one byte, or a CR LF pair).
bool is_bare_line_end(std::span<const uint8_t> text) {
  if (text.empty() || !is_line_end(text[0])) return false;
  return text.size() == 1 ||
         (text.size() == 2 && text[0] == line_end_cr && text[1] == line_end_lf);
}

// How many bytes of a line that does not fit into the room left in a chunk go into it: all the
// room, or one byte less when the rest would be the line's bare line end at the very end of the
// text, which would have to stand alone in the last chunk.
size_t cut_size(std::span<const uint8_t> text, line_extent line, size_t room) {
  bool rest_is_bare_end =
      line.size == room + 1 && (!line.terminated || is_bare_line_end(text.subspan(room)));
  return rest_is_bare_end ? room - 1 : room;
}

// What a series of 300-baud blocks takes in a WAV: a second of silence before each, and the
// samples of all their bytes (silence leaves the modulator's pattern alone, so the bytes count as
// if modulated in one go).
int64_t blocks300_samples(int64_t blocks, int64_t bytes) {
  return blocks * seconds_to_samples(1) + modulated_samples(300, bytes);
}

// The blocks of compose_binary at 300 baud: one per 256 bytes and the block without data.
int64_t binary300_samples(size_t count) {
  const int64_t blocks = static_cast<int64_t>((count + block_data_max - 1) / block_data_max) + 1;
  return blocks300_samples(blocks, static_cast<int64_t>(count) + blocks * block300_overhead);
}

// The blocks of compose_text: per chunk a text block and a type-0 block of one byte, then the
// same two for the end chunk.
int64_t text300_samples(std::span<const uint8_t> text) {
  std::array<uint8_t, 256> chunk{};
  int64_t blocks = 0;
  int64_t bytes = 0;
  auto add_chunk = [&](int64_t size) {
    blocks += 2;
    bytes += size + 1 + 2 * block300_overhead;
  };
  while (!text.empty()) add_chunk(split_text_chunk(chunk, text));
  add_chunk(sizeof end_chunk);
  return blocks300_samples(blocks, bytes);
}

}  // namespace

int32_t compose_binary(std::vector<uint8_t>& out, int32_t baud, const tape_name& name,
                       int32_t lowest, std::span<const uint8_t> image) {
  if (baud != 300 && baud != 1200) return -1;
  if (image.size() > compose_max_bytes) return -1;
  int32_t count = static_cast<int32_t>(image.size());
  if (baud == 1200) {
    // The header keeps the low 16 bits of each address; starting from them keeps main end
    // within range whatever lowest is, and the record still carries all count bytes.
    int32_t start = lowest & 0xFFFF;
    return build_record1200(out, name, start, start + count - 1, image, 0, 0, std::nullopt);
  }
  int32_t written = 0;
  int32_t block_number = 1;
  int32_t address = lowest;
  std::span<const uint8_t> cursor = image;
  int32_t remaining = count;
  for (;;) {
    written += build_block300(out, name, block_type_binary, binary_sequence, block_number,
                              address, cursor, remaining);
    if (remaining <= 0) return written;
    if (remaining <= block_data_max) {
      remaining = 0;  // next: the block without data, same number and address
      continue;
    }
    remaining -= block_data_max;
    address = address_plus(address, block_data_max);
    cursor = cursor.subspan(block_data_max);
    ++block_number;
  }
}

int32_t compose_basic(std::vector<uint8_t>& out, int32_t baud, const tape_name& name,
                      int32_t lowest, std::span<const uint8_t> image) {
  if (baud != 300 && baud != 1200) return -1;
  // The work area's four words delimit the two ranges (inclusive ends).
  int32_t w72 = image_word(lowest, image, 0x72);
  int32_t w74 = image_word(lowest, image, 0x74);
  int32_t w76 = image_word(lowest, image, 0x76);
  int32_t w78 = image_word(lowest, image, 0x78);
  if (baud == 1200) {
    int32_t main_end = w78 + 1;
    std::vector<uint8_t> main_data = image_window(lowest, image, w74, main_end - w74 + 1);
    std::vector<uint8_t> extra_data = image_window(lowest, image, w72, w76 - w72 + 1);
    return build_record1200(out, name, w74, main_end, main_data, w72, w76,
                            std::span<const uint8_t>(extra_data));
  }
  int32_t written = 0;
  int32_t block_number = 1;
  written += compose_basic_range(out, name, lowest, image, w72, w76, block_number);
  written += compose_basic_range(out, name, lowest, image, w74, w78 + 1, block_number);
  std::vector<uint8_t> work_area = image_window(lowest, image, work_area_address, work_area_size);
  written += build_block300(out, name, block_type_binary, basic_sequence, 1, work_area_address,
                            work_area, work_area_size);
  written += build_block300(out, name, block_type_other, basic_sequence, 1, work_area_address,
                            work_area, 1);
  return written;
}

// Extraction does not write a text block of one byte, so no chunk may be a bare line end alone:
// such an empty line would be lost. Two cases need care beyond filling chunks with whole lines:
// a text that ends in a bare line end right after a full chunk (that chunk leaves its own last
// line end to go with it), and a bare line end followed by a line too long to join it (that line
// is cut right after it). Cutting never leaves a bare line end as the last chunk either.
int32_t split_text_chunk(std::array<uint8_t, 256>& chunk, std::span<const uint8_t>& text) {
  size_t length = 0;
  while (!text.empty()) {
    line_extent line = measure_line(text);
    if (length + line.size > chunk_max) {
      if (length > 1) break;  // the line starts the next chunk
      // Cut the line: an empty chunk takes its first 255 bytes, a chunk holding only a bare
      // line end the next 254; the rest follows in the next chunk.
      size_t cut = cut_size(text, line, chunk_max - length);
      std::copy_n(text.begin(), cut, chunk.begin() + static_cast<std::ptrdiff_t>(length));
      text = text.subspan(cut);
      return static_cast<int32_t>(length + cut);
    }
    size_t content = line.size - 1;
    std::copy_n(text.begin(), content, chunk.begin() + static_cast<std::ptrdiff_t>(length));
    size_t consumed = line.terminated ? line.size : content;
    // A CR LF pair ends one line; its LF is not stored.
    if (line.terminated && text[content] == line_end_cr && consumed < text.size() &&
        text[consumed] == line_end_lf)
      ++consumed;
    if (length + line.size == chunk_max && is_bare_line_end(text.subspan(consumed))) {
      text = text.subspan(content);  // this line's end goes with the text's last one
      return static_cast<int32_t>(length + content);
    }
    chunk[length + content] = line_end_cr;
    length += line.size;
    text = text.subspan(consumed);
  }
  return static_cast<int32_t>(length);
}

int32_t compose_text(std::vector<uint8_t>& out, int32_t baud, const tape_name& name,
                     std::span<const uint8_t> text) {
  if (baud == 1200) std::fputs(not_implemented, stderr);
  if (baud != 300) return -1;
  if (text.size() > compose_max_bytes) return -1;
  std::array<uint8_t, 256> chunk{};
  int32_t written = 0;
  int32_t counter = 1;
  std::span<const uint8_t> rest = text;
  while (!rest.empty()) {
    int32_t c = split_text_chunk(chunk, rest);  // always takes at least one byte
    written += compose_text_chunk(out, name, counter, std::span<const uint8_t>(chunk.data(), c));
    ++counter;
  }
  written += compose_text_chunk(out, name, counter, end_chunk);
  return written;
}

int32_t block300_to_wav(const std::string& wav_path, const tape_name& name, int32_t block_type,
                        int32_t& sequence, int32_t& block_number, int32_t& address,
                        std::span<const uint8_t>& data, int32_t& remaining) {
  std::vector<uint8_t> block;
  block.reserve(block300_max_size);
  build_block300(block, name, block_type, sequence, block_number, address, data, remaining);

  int32_t remaining_on_entry = remaining;
  if (remaining > block_data_max) {
    remaining -= block_data_max;
    data = data.subspan(std::min<size_t>(block_data_max, data.size()));
    address = address_plus(address, block_data_max);
    if (block_type == block_type_binary) ++block_number;
    if (block_type == block_type_text) ++sequence;
  } else if (remaining > 0) {
    remaining = 0;
  }

  // One buffer per block, released on return, so memory does not grow with the input.
  std::vector<uint8_t> samples;
  samples.reserve(static_cast<size_t>(modulated_size(300, static_cast<int64_t>(block.size()))));
  modulate_silence(samples, 1);
  int32_t silence_result = wav_append(wav_path, samples);
  samples.clear();
  modulate_bytes(samples, 300, block);
  int32_t block_result = wav_append(wav_path, samples);
  if (silence_result < 0 || block_result < 0) return -1;
  return remaining_on_entry > 0 ? 1 : 0;
}

int32_t image_to_wav(const std::string& wav_path, int32_t baud, const tape_name& name,
                     int32_t lowest, std::span<const uint8_t> image) {
  if (baud != 300 && baud != 1200) return -1;
  if (image.size() > compose_max_bytes) return -1;
  if (baud == 300) {
    if (!wav_has_room(wav_path, binary300_samples(image.size()))) return -1;
    int32_t sequence = binary_sequence;
    int32_t block_number = 1;
    int32_t address = lowest;
    std::span<const uint8_t> cursor = image;
    int32_t remaining = static_cast<int32_t>(image.size());
    int32_t result;
    do {
      result = block300_to_wav(wav_path, name, block_type_binary, sequence, block_number, address,
                               cursor, remaining);
    } while (result > 0);
    return result < 0 ? -1 : 1;
  }

  std::vector<uint8_t> record;
  if (compose_binary(record, 1200, name, lowest, image) < 0) return -1;
  if (!wav_has_room(wav_path, seconds_to_samples(1) +
                                  modulated_samples(1200, static_cast<int64_t>(record.size()))))
    return -1;
  std::vector<uint8_t> samples;
  samples.reserve(static_cast<size_t>(std::max<int64_t>(
      modulated_size(1200, static_cast<int64_t>(std::min(record.size(), record_piece))),
      seconds_to_samples(1))));
  modulate_silence(samples, 1);
  int32_t silence_result = wav_append(wav_path, samples);
  int32_t record_result = 0;
  std::span<const uint8_t> rest = record;
  while (!rest.empty() && record_result >= 0) {
    std::span<const uint8_t> piece = rest.first(std::min(rest.size(), record_piece));
    rest = rest.subspan(piece.size());
    samples.clear();
    modulate_bytes(samples, 1200, piece);
    record_result = wav_append(wav_path, samples);
  }
  // A lost second of silence is a failed write too, not a success.
  if (silence_result < 0 && record_result >= 0) return -1;
  return record_result;
}

int32_t text_to_wav(const std::string& wav_path, int32_t baud, const tape_name& name,
                    std::span<const uint8_t> text) {
  if (baud == 1200) std::fputs(not_implemented, stderr);
  if (baud != 300) return -1;
  if (text.size() > compose_max_bytes) return -1;
  if (!wav_has_room(wav_path, text300_samples(text))) return -1;
  std::array<uint8_t, 256> chunk{};
  int32_t counter = 1;
  std::span<const uint8_t> rest = text;
  while (!rest.empty()) {
    int32_t c = split_text_chunk(chunk, rest);
    // A block lost in the middle of a text is a failed write, not just the last one.
    if (text_chunk_to_wav(wav_path, name, counter, std::span<const uint8_t>(chunk.data(), c)) < 0)
      return -1;
    ++counter;
  }
  return text_chunk_to_wav(wav_path, name, counter, end_chunk);
}
