// Files to tape and back without audio: what compose_binary or compose_text lays out, extract_300
// or extract_1200 must write back exactly (the S-record file loads as the same image at the same
// address; the text file holds the same lines). Users load these files into real machines, so
// any byte lost or changed on the way is a fault, even where nothing crashes.
//
// Input: byte 0 chooses the kind (bit 0: 1200 baud; bit 1: text, at 300 baud), bytes 1-2 the
// load address (big-endian), the rest is the program or the text.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "srecord/srecord.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/compose.hpp"
#include "tapeformat/record1200.hpp"
#include "wavfile/wavfile.hpp"

namespace {

constexpr size_t max_payload = 4096;

void enter_work_dir() {
  static const bool entered = [] {
    return ::chdir(fuzz_support::work_dir::get().path().c_str()) == 0;
  }();
  if (!entered) std::abort();
}

// What the text file extracted from a composed text holds: every line end (LF, CR, CR LF, NUL)
// one CR LF, and a last line without an end given one.
std::vector<uint8_t> expected_text_file(std::span<const uint8_t> text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t b = text[i];
    if (b == 0x00 || b == 0x0A || b == 0x0D) {
      out.push_back(0x0D);
      out.push_back(0x0A);
      if (b == 0x0D && i + 1 < text.size() && text[i + 1] == 0x0A) ++i;
    } else {
      out.push_back(b);
    }
  }
  if (!text.empty() && out.back() != 0x0A) {
    out.push_back(0x0D);
    out.push_back(0x0A);
  }
  return out;
}

// A text block of one byte, or one whose data begins 0xFF 0xFF (the end chunk's mark), is not
// written back by the extractor: the format cannot carry a text that is one empty line, or one
// whose chunk begins with two 0xFF bytes. Such texts are passed over, so that the search goes on
// for faults that can be mended.
bool has_chunk_the_extractor_skips(std::span<const uint8_t> text) {
  std::array<uint8_t, 256> chunk{};
  while (!text.empty()) {
    const size_t before = text.size();
    const int32_t n = split_text_chunk(chunk, text);
    if (n == 1 || (n >= 2 && chunk[0] == 0xFF && chunk[1] == 0xFF)) return true;
    if (text.size() == before) return false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_work_dir();
  if (size < 4) return 0;
  const bool at_1200 = data[0] & 1;
  const bool is_text = (data[0] & 2) != 0;
  const auto lowest = static_cast<int32_t>(uint32_t{data[1]} << 8 | data[2]);
  std::span<const uint8_t> payload(data + 3, std::min(size - 3, max_payload));

  const tape_name binary_name{'F', 'U', 'Z', 'Z', ' ', ' ', '.', 'B'};
  const tape_name text_name{'F', 'U', 'Z', 'Z', ' ', ' ', '.', 'S'};
  fuzz_support::work_dir::get().clear();
  std::vector<uint8_t> tape;

  if (is_text) {
    // The driver's text never holds a 0x1A (the reader ends there), and an empty text is
    // refused before composing.
    const auto eof = std::find(payload.begin(), payload.end(), uint8_t{0x1A});
    payload = payload.first(static_cast<size_t>(eof - payload.begin()));
    if (payload.empty()) return 0;
    if (has_chunk_the_extractor_skips(payload)) return 0;
    FUZZ_CHECK(compose_text(tape, 300, text_name, payload) > 0);
    FUZZ_CHECK(extract_300(tape) >= 0);
    std::vector<uint8_t> file(4 * max_payload + 16);
    const int32_t n_file = file_read("FUZZ.S", file);
    file.resize(n_file > 0 ? static_cast<size_t>(n_file) : 0);
    FUZZ_CHECK(file == expected_text_file(payload));
    return 0;
  }

  // Addresses are 16 bits on tape: the program must end by 0xFFFF.
  if (payload.empty() || lowest + payload.size() > 0x10000) return 0;
  const int32_t baud = at_1200 ? 1200 : 300;
  FUZZ_CHECK(compose_binary(tape, baud, binary_name, lowest, payload) > 0);
  if (at_1200)
    FUZZ_CHECK(extract_1200(tape) >= 0);
  else
    FUZZ_CHECK(extract_300(tape) >= 0);
  std::vector<uint8_t> image(0x10000, 0);
  int32_t loaded_lowest = -1;
  const int32_t n_image = srec_load("FUZZ.B", image, loaded_lowest, true);
  FUZZ_CHECK(n_image == static_cast<int32_t>(payload.size()));
  FUZZ_CHECK(loaded_lowest == lowest);
  FUZZ_CHECK(std::equal(payload.begin(), payload.end(), image.begin()));
  return 0;
}
