// decode_wav on small arbitrary recordings: 8 or 16 bits, mono or stereo, any sample rate, any
// "-s", "-m" and "-t" values, with and without the waveform picture (see fuzz_support.hpp for
// how the input chooses them). Whatever the audio and the settings, the decoder must end, read
// only inside its buffers, and report the bytes it appended.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "standard/standard.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::work_dir::get().file("input.wav");
  fuzz_support::decoder_input in;
  if (!fuzz_support::parse_decoder_input(data, size, in)) return 0;
  fuzz_support::write_whole_file(path, in.wav.data(), in.wav.size());

  std::vector<uint8_t> out{0xA5};  // decoding appends after what the caller holds
  const int32_t n_bytes = decode_wav(out, path, in.baud, in.smoothing, in.mid, in.threshold,
                                     in.display);
  FUZZ_CHECK(n_bytes >= -1);
  if (n_bytes >= 0) {
    FUZZ_CHECK(out.size() == 1 + static_cast<size_t>(n_bytes));
    // A byte takes at least nine waves (a start bit and eight data bits) of a sample or more.
    FUZZ_CHECK(static_cast<size_t>(n_bytes) * 9 <= in.wav.size());
  }
  FUZZ_CHECK(out[0] == 0xA5);
  if (in.display) std::fflush(stdout);
  return 0;
}
