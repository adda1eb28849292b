// extract_300 and extract_1200 on arbitrary tape images: byte 0 chooses the format (bit 0 set:
// 1200 baud), the rest is the image. Blocks and records cut off by the image's end, sync bytes
// anywhere and tape names of any bytes must be handled without reading outside the image, and
// every file they write must land in the working directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "fuzz_support.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"

namespace {

size_t entries_in(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& cwd = fuzz_support::enter_work_dir();
  if (size == 0) return 0;
  const std::span<const uint8_t> image(data + 1, size - 1);
  if (data[0] & 1) {
    FUZZ_CHECK(extract_1200(image) >= -1);
  } else {
    FUZZ_CHECK(extract_300(image) >= -1);
  }
  // Only the working directory "cwd" may be in the private directory.
  FUZZ_CHECK(entries_in(fuzz_support::work_dir::get().path()) == 1);
  // Clear what this image wrote, so that the next one starts afresh and the disk does not fill.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cwd, ec))
    std::filesystem::remove_all(entry.path(), ec);
  return 0;
}
