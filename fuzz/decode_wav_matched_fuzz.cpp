// decode_wav_matched on small arbitrary recordings (the layout of fuzz_support.hpp; the settings
// and the picture flag are not used by this decoder): it must end, read only inside its buffers,
// and report the bytes it appended.
#include <cstddef>
#include <cstdint>

#include "demodulator/matched.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::work_dir::get().file("input.wav");
  fuzz_support::decoder_input in;
  if (!fuzz_support::parse_decoder_input(data, size, in)) return 0;
  fuzz_support::write_whole_file(path, in.wav.data(), in.wav.size());

  std::vector<uint8_t> out{0xA5};
  const int32_t n_bytes = decode_wav_matched(out, path, in.baud);
  FUZZ_CHECK(n_bytes >= -1);
  if (n_bytes >= 0) FUZZ_CHECK(out.size() == 1 + static_cast<size_t>(n_bytes));
  FUZZ_CHECK(out[0] == 0xA5);
  return 0;
}
