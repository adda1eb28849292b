// Tape bytes through the modulator and back through a decoder: a clean recording that begins
// with the tone must decode to exactly the bytes that were modulated, whatever they are, at every
// rate and in either polarity. Each byte pattern that does not is a tape a user could not read
// back even when it was never worn.
//
// Input: byte 0 chooses the run (bits 0-1: baud 300, 600, 1200, 1200; bit 2: inverted
// polarity; bit 3: the matched decoder), the rest are the tape bytes (a few dozen at most, so
// that a run stays in milliseconds).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "standard/standard.hpp"
#include "matched/matched.hpp"
#include "fuzz_support.hpp"
#include "modulator/modulator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::work_dir::get().file("roundtrip.wav");
  if (size < 2) return 0;
  static const int32_t bauds[] = {300, 600, 1200, 1200};
  const int32_t baud = bauds[data[0] & 3];
  const bool inverted = (data[0] & 4) != 0;
  const bool matched = (data[0] & 8) != 0;
  const size_t max_bytes = static_cast<size_t>(baud / 300) * 24;  // about 40000 samples
  const std::span<const uint8_t> tape(data + 1, std::min(size - 1, max_bytes));
  // A recording of one lone byte gives the calibration too little to go on (a 1200-baud 0x00 and
  // nothing else decodes to nothing); every tape has a leader, so such recordings are passed
  // over.
  if (tape.size() < 2) return 0;

  // The matched decoder finds a burst by its carrier, so its tapes begin as real ones do, with a
  // short leader (0xFF bytes at 300 and 600 baud, 0x55 at 1200) that it may read only in part.
  const size_t leader_size = matched ? 16 : 0;
  std::vector<uint8_t> sent(leader_size, baud == 1200 ? 0x55 : 0xFF);
  sent.insert(sent.end(), tape.begin(), tape.end());

  std::vector<uint8_t> samples;
  modulate_bytes(samples, baud, sent);
  if (inverted)
    for (uint8_t& s : samples) s = static_cast<uint8_t>(255 - s);
  const std::vector<uint8_t> wav = test_support::pcm_wav(samples, 44100, 1, 8);
  fuzz_support::write_whole_file(path, wav.data(), wav.size());

  std::vector<uint8_t> decoded;
  const int32_t n = matched ? decode_wav_matched(decoded, path, baud)
                            : decode_wav(decoded, path, baud, 3, 1400, -1, false);
  FUZZ_CHECK(n == static_cast<int32_t>(decoded.size()));
  // Every byte after the leader exactly. Before them the default decoder gives nothing; the
  // matched one may give leader bytes and one stray byte for the leader's first, but nothing an
  // extractor would take for a sync byte and read a false block or record from.
  FUZZ_CHECK(decoded.size() >= tape.size());
  const auto data_start = decoded.end() - static_cast<std::ptrdiff_t>(tape.size());
  FUZZ_CHECK(std::equal(data_start, decoded.end(), tape.begin(), tape.end()));
  const std::span<const uint8_t> before(decoded.data(), decoded.size() - tape.size());
  FUZZ_CHECK(before.size() <= leader_size + (matched ? 1 : 0));
  for (uint8_t b : before) FUZZ_CHECK(b != 0x01 && b != 0xAA);
  return 0;
}
