// srec_load on arbitrary file contents, with the driver's capacity and with a small one, with and
// without checksum verification. A loaded image written back by srec_create must load again as
// the same image: that ties the reader to the writer on whatever addresses the input reaches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "srecord/srecord.hpp"

namespace {

constexpr size_t driver_capacity = 1048576;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::work_dir::get().file("input.s19");
  static const std::string copy = fuzz_support::work_dir::get().file("copy.s19");
  static std::vector<uint8_t> image(driver_capacity);
  fuzz_support::write_whole_file(path, data, size);

  // A cheap hash of the input picks the checksum mode, so the file's bytes stay the input's own.
  const bool verify = size > 0 && (data[size / 2] & 1) != 0;

  std::fill(image.begin(), image.end(), uint8_t{0});
  int32_t lowest = -1;
  const int32_t n_image = srec_load(path, image, lowest, verify);
  FUZZ_CHECK(n_image == -1 || (n_image >= 1 && static_cast<size_t>(n_image) <= image.size()));

  // A capacity of a few bytes cuts records short; nothing past it may be stored.
  std::vector<uint8_t> small(7, 0xEE);
  int32_t small_lowest = -1;
  const int32_t n_small = srec_load(path, small, small_lowest, verify);
  FUZZ_CHECK(n_small == -1 || (n_small >= 1 && n_small <= 7));
  if (n_image > 0 && n_small > 0) FUZZ_CHECK(small_lowest == lowest);

  // Round trip, for images the 24-bit record types can hold; the gaps were cleared to 0 above,
  // so the written copy holds exactly the loaded image.
  if (n_image > 0 && lowest >= 0 && int64_t{lowest} + n_image <= 0xFFFFFF) {
    const std::span<const uint8_t> loaded(image.data(), static_cast<size_t>(n_image));
    FUZZ_CHECK(srec_create(copy, loaded, static_cast<uint32_t>(lowest)) == n_image);
    std::vector<uint8_t> again(static_cast<size_t>(n_image));
    int32_t again_lowest = -1;
    FUZZ_CHECK(srec_load(copy, again, again_lowest, true) == n_image);
    FUZZ_CHECK(again_lowest == lowest);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), loaded.begin()));
  }
  return 0;
}
