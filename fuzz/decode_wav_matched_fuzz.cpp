// The matched decoder on small arbitrary recordings (the layout of fuzz_support.hpp; the settings
// and the picture flag are not used by this decoder): it must end, read only inside its buffers,
// report the bytes it read, and place every burst and byte inside the recording, in order.
#include <cstddef>
#include <cstdint>

#include "matched/matched.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::work_dir::get().file("input.wav");
  fuzz_support::decoder_input in;
  if (!fuzz_support::parse_decoder_input(data, size, in)) return 0;
  fuzz_support::write_whole_file(path, in.wav.data(), in.wav.size());

  tape_reading reading;
  const int32_t n_bytes = read_wav_matched(reading, path, in.baud);
  FUZZ_CHECK(n_bytes >= -1);
  if (n_bytes < 0) return 0;
  int64_t previous = 0;
  for (const burst_reading& burst : reading.bursts) {
    FUZZ_CHECK(burst.first_frame >= previous);
    FUZZ_CHECK(burst.last_frame >= burst.first_frame);
    FUZZ_CHECK(reading.frames == 0 || burst.last_frame < reading.frames);
    FUZZ_CHECK(burst.starts.size() == burst.bytes.size());
    FUZZ_CHECK(burst.confidence.size() == burst.bytes.size());
    for (int64_t start : burst.starts) {
      FUZZ_CHECK(start >= burst.first_frame && start <= burst.last_frame);
      FUZZ_CHECK(start >= previous);
      previous = start;
    }
    previous = burst.first_frame;
  }
  std::vector<uint8_t> out{0xA5};
  FUZZ_CHECK(reading_bytes(reading, out) == n_bytes);
  FUZZ_CHECK(out[0] == 0xA5);
  return 0;
}
