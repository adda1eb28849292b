// A text input's whole way onto tape: text_file_read of arbitrary file contents, checked against
// a plain model of the text translation, then split_text_chunk over the text and compose_text of
// it at 300 baud. Over-long lines, lines without an end and stray NUL and CR bytes must neither
// hang the chunking nor write a chunk past its 255 bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "tapeformat/compose.hpp"
#include "wavfile/wavfile.hpp"

namespace {

// The translation on reading: of the first capacity bytes, CR LF becomes LF and the first 0x1A
// ends the data.
std::vector<uint8_t> model_text_read(const uint8_t* data, size_t size, size_t capacity) {
  const size_t n = std::min(size, capacity);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == 0x1A) break;
    if (data[i] == 0x0D && i + 1 < n && data[i + 1] == 0x0A) continue;
    out.push_back(data[i]);
  }
  return out;
}

// The text as its chunks carry it: every line end (LF, CR, CR LF, NUL) becomes one CR, and a
// last line without an end gets one.
std::vector<uint8_t> model_chunked_text(const std::vector<uint8_t>& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t b = text[i];
    if (b == 0x00 || b == 0x0A || b == 0x0D) {
      out.push_back(0x0D);
      if (b == 0x0D && i + 1 < text.size() && text[i + 1] == 0x0A) ++i;
    } else {
      out.push_back(b);
    }
  }
  if (!text.empty() && out.back() != 0x0D) out.push_back(0x0D);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::work_dir::get().file("input.txt");
  fuzz_support::write_whole_file(path, data, size);

  // The driver's capacity; one buffer for all runs, since a fresh megabyte each run costs more
  // time in page faults than the code under test takes.
  static std::vector<uint8_t> buffer(1048576);
  const int32_t n_text = text_file_read(path, buffer);
  FUZZ_CHECK(n_text >= 0);
  const std::vector<uint8_t> text(buffer.begin(), buffer.begin() + n_text);
  FUZZ_CHECK(text == model_text_read(data, size, 1048576));

  // A capacity that ends anywhere, a CR LF pair cut in two included.
  const size_t capacity = size == 0 ? 1 : 1 + data[0] % 64;
  std::vector<uint8_t> prefix(capacity);
  const int32_t n_prefix = text_file_read(path, prefix);
  FUZZ_CHECK(n_prefix >= 0);
  prefix.resize(static_cast<size_t>(n_prefix));
  FUZZ_CHECK(prefix == model_text_read(data, size, capacity));

  // The chunks: each at most 255 bytes and each taking some of the text, so that a caller that
  // chunks until the text is used up ends. Together they must hold the whole text, every line
  // end stored as one CR; a line too long for a chunk may be cut, but no byte may go missing.
  std::span<const uint8_t> rest(text);
  std::array<uint8_t, 256> chunk{};
  std::vector<uint8_t> chunked;
  while (!rest.empty()) {
    const size_t before = rest.size();
    const int32_t n_chunk = split_text_chunk(chunk, rest);
    FUZZ_CHECK(n_chunk >= 0 && n_chunk <= 255);
    FUZZ_CHECK(rest.size() < before);
    chunked.insert(chunked.end(), chunk.begin(), chunk.begin() + n_chunk);
  }
  FUZZ_CHECK(chunked == model_chunked_text(text));

  // The composition must end, and say exactly how much it appended.
  std::vector<uint8_t> blocks{0x5A};
  const tape_name name{'F', 'U', 'Z', 'Z', ' ', ' ', '.', 'S'};
  const int32_t n_blocks = compose_text(blocks, 300, name, text);
  if (n_blocks >= 0) FUZZ_CHECK(blocks.size() == 1 + static_cast<size_t>(n_blocks));
  return 0;
}
