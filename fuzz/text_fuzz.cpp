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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::work_dir::get().file("input.txt");
  fuzz_support::write_whole_file(path, data, size);

  std::vector<uint8_t> text(1048576);
  const int32_t n_text = text_file_read(path, text);
  FUZZ_CHECK(n_text >= 0);
  text.resize(static_cast<size_t>(n_text));
  FUZZ_CHECK(text == model_text_read(data, size, 1048576));

  // A capacity that ends anywhere, a CR LF pair cut in two included.
  const size_t capacity = size == 0 ? 1 : 1 + data[0] % 64;
  std::vector<uint8_t> prefix(capacity);
  const int32_t n_prefix = text_file_read(path, prefix);
  FUZZ_CHECK(n_prefix >= 0);
  prefix.resize(static_cast<size_t>(n_prefix));
  FUZZ_CHECK(prefix == model_text_read(data, size, capacity));

  // The chunks: each at most 255 bytes, every chunk making progress or the text refused. A call
  // that places nothing must not be repeated for ever by a caller, so it ends the walk here.
  std::span<const uint8_t> rest(text);
  std::array<uint8_t, 256> chunk{};
  while (!rest.empty()) {
    const size_t before = rest.size();
    const int32_t n_chunk = split_text_chunk(chunk, rest);
    FUZZ_CHECK(n_chunk >= 0 && n_chunk <= 255);
    FUZZ_CHECK(rest.size() <= before);
    if (n_chunk > 0) FUZZ_CHECK(chunk[static_cast<size_t>(n_chunk) - 1] == 0x0D || rest.empty());
    if (rest.size() == before) break;
  }

  // The composition must end, and say exactly how much it appended.
  std::vector<uint8_t> blocks{0x5A};
  const tape_name name{'F', 'U', 'Z', 'Z', ' ', ' ', '.', 'S'};
  const int32_t n_blocks = compose_text(blocks, 300, name, text);
  if (n_blocks >= 0) FUZZ_CHECK(blocks.size() == 1 + static_cast<size_t>(n_blocks));
  return 0;
}
