// wav_load, wav_is_wave and identify_capture on arbitrary file contents: any bytes must give
// samples or "none", never a crash, a read outside the file's data, or a chunk walk that does
// not end; and the PCM reader read in pieces must give what wav_load gives at once, and
// load_pcm the same frames.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "wavfile/pcm.hpp"
#include "wavfile/wavfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::work_dir::get().file("input.wav");
  fuzz_support::write_whole_file(path, data, size);

  const bool is_wave = wav_is_wave(path);
  int32_t rate = -12345;
  const std::vector<uint8_t> samples = wav_load(path, rate);
  input_file in = open_input(path);
  // Every sample of a WAV comes from at least one byte of the data chunk, which lies after the
  // 12-byte RIFF header and its own 8-byte chunk header (a FLAC stream holds many in a byte).
  FUZZ_CHECK(samples.size() + 20 <= size || samples.empty() || !is_wave);
  // Whatever loads is a WAV or FLAC recording, so the driver would have taken it for one.
  FUZZ_CHECK(samples.empty() || identify_capture(in).kind == capture_kind::recording);

  pcm_source source;
  if (pcm_open(in, source)) {
    std::vector<uint8_t> streamed;
    uint8_t piece[7];
    for (int64_t got; (got = pcm_read_mono8(source, piece, 7)) > 0;)
      streamed.insert(streamed.end(), piece, piece + got);
    FUZZ_CHECK(streamed == samples);
    pcm_recording recording;
    const bool loaded = load_pcm(in, recording);
    FUZZ_CHECK(loaded == !samples.empty());
    if (loaded)
      FUZZ_CHECK(recording.data.size() ==
                 samples.size() * static_cast<size_t>(pcm_frame_bytes(source)));
  } else {
    FUZZ_CHECK(samples.empty());
  }
  return 0;
}
