// One reading of a recording: what a decoder found there, burst by burst, with where each burst
// and each byte lies. Both decoders produce it; the tape image is its bytes in order, and a
// combiner, a report or a picture can line several readings up by their positions.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// The tape's speed as a decoder measured it over a stretch of a burst, from its own timing (the
// lengths of the waves, or the pace of the bits): 1 at the nominal speed, 1.03 for a tape that
// plays 3 % fast (tones 3 % high, bits 3 % short).
struct speed_reading {
  int64_t frame = 0;  // the middle of the stretch
  float speed = 1.0f;
};

// The two least sure data bits of a byte, for mending a block whose sums fail: their places (0
// the least significant) and log-likelihood margins, the weaker first. Every other data bit of
// the byte is at least as sure as the second; rest is the sum of exp(-margin) over those six,
// the odds that one of them is wrong (near 0 for a sure byte).
inline constexpr uint8_t no_bit = 0xFF;
struct byte_doubt {
  uint8_t bit[2] = {no_bit, no_bit};
  float margin[2] = {0.0f, 0.0f};
  float rest = 0.0f;
};

// The doubt of a byte from the margins of its eight data bits (each >= 0, bit 0 first): the two
// smallest, the weaker first (the lower place where two are equal), and the rest of the six.
byte_doubt least_sure_bits(const std::array<float, 8>& margins);

// The bytes of one burst of tone. Frames count from the recording's first frame at its own rate.
struct burst_reading {
  int64_t first_frame = 0;  // where the burst begins
  int64_t last_frame = 0;   // its last frame (>= first_frame)
  std::vector<uint8_t> bytes;
  std::vector<int64_t> starts;     // per byte: the frame where its start bit begins
  std::vector<float> confidence;   // per byte, larger is surer; empty when the decoder has none
  std::vector<byte_doubt> doubt;   // per byte, with confidence; empty when the decoder has none
  std::vector<speed_reading> speeds;  // along the burst, in order; empty where none was measured
};

// A whole recording's reading.
struct tape_reading {
  int32_t rate = 0;     // frames per second
  int64_t frames = 0;   // the recording's length in frames
  std::vector<burst_reading> bursts;
};

// Appends the bytes of every burst, in order, to out: the tape image of the reading. Returns the
// bytes appended.
int64_t reading_bytes(const tape_reading& reading, std::vector<uint8_t>& out);
