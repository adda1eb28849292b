// PCM frames as stored to the 8-bit samples the decoders read: the reduction of the whole
// recording to mono, and the reduction of one channel alone. A 16-bit sample v becomes
// (v + 32767) / 256, truncating toward zero (so -32768 and -32767 give 0, -1 and 0 give 127,
// 32767 gives 255); the two channels of a frame become the floor mean of their 8-bit values.
// Every way (plain, 16 bytes and 32 bytes at a time) gives the same bytes; the entry points take
// the widest the processor offers.
#pragma once

#include <cstdint>
#include <vector>

// count frames of bits (8 or 16) and channels (1 or 2) from `frames` into count samples at out,
// which may be `frames` itself: every frame is read before its sample is written.
void reduce_to_mono8(const uint8_t* frames, int64_t count, int32_t bits, int32_t channels,
                     uint8_t* out);

// As reduce_to_mono8, keeping channel (0, the left, or 1, the right; 0 for mono) alone.
void reduce_channel8(const uint8_t* frames, int64_t count, int32_t bits, int32_t channels,
                     int32_t channel, uint8_t* out);

// The ways themselves, for the tests.
namespace reduce_ways {

struct way {
  const char* name;
  void (*mono16)(const uint8_t* in, int64_t count, uint8_t* out);
  void (*mix8)(const uint8_t* in, int64_t count, uint8_t* out);
  void (*mix16)(const uint8_t* in, int64_t count, uint8_t* out);
  void (*pick8)(const uint8_t* in, int64_t count, int32_t channel, uint8_t* out);
  void (*pick16)(const uint8_t* in, int64_t count, int32_t channel, uint8_t* out);
};

// Every way this processor runs, the plain one first and the chosen one last.
std::vector<way> available();

}  // namespace reduce_ways
