// Inside the PCM reader: the layouts a "fmt " chunk describes, FLAC decoding through libFLAC,
// and the narrowing of wide samples to 16 bits. Shared by pcm.cpp, flac.cpp and formats.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/input_file.hpp"
#include "wavfile/pcm.hpp"

namespace pcm_formats {

inline constexpr uint32_t tag_pcm = 1;
inline constexpr uint32_t tag_float = 3;
inline constexpr uint32_t tag_extensible = 0xFFFE;

// What a "fmt " chunk says: the tag (for an extensible one, the subformat's tag, or 0 when the
// subformat is not one of the standard GUIDs), the channels and the bits of each stored sample.
struct wave_format {
  uint32_t tag = tag_pcm;
  bool extensible = false;
  uint32_t channels = 1;
  uint32_t rate = 0;
  uint32_t bits = 8;
};

// How a source reads such a format: its stored encoding and the channels it delivers (1 or 2).
// False for a format not read.
bool layout_of(const wave_format& format, pcm_encoding& stored, int32_t& channels);

// True when a "fmt " chunk before the data chunk of the RIFF/WAVE input has a format not read;
// format is then that chunk's. False for every other input.
bool refused_format(input_file& input, wave_format& format);

// The bytes of one stored sample.
int32_t encoding_bytes(pcm_encoding stored);

// The delivered bits (8 or 16) of a stored encoding.
inline int32_t delivered_bits(pcm_encoding stored) {
  return stored == pcm_encoding::unsigned8 ? 8 : 16;
}

// count stored samples of a wide encoding (24, 32 bits or float) to 16-bit little-endian ones.
void narrow_to16(const uint8_t* in, int64_t count, pcm_encoding stored, uint8_t* out);

// A FLAC stream decoded whole, its frames as a source delivers them.
struct flac_audio {
  uint32_t rate = 0;
  int32_t channels = 1;   // 1 or 2
  int32_t bits = 16;      // 8 (unsigned) or 16 (signed little-endian)
  std::vector<uint8_t> frames;
  int64_t damaged = 0;    // frames libFLAC reported as damaged (sent as silence) or lost
};

// What a FLAC stream's STREAMINFO block says.
struct flac_info {
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint64_t samples = 0;  // a channel's, 0 when not known
};

// True when input starts with "fLaC".
bool is_flac(input_file& input);

// Reads the STREAMINFO block that follows "fLaC". False when it is not there whole.
bool flac_probe(input_file& input, flac_info& info);

// The input decoded (the first time; kept in input.derived for later calls). Null when it is not
// a FLAC stream libFLAC can start, or has more than 2 channels. Throws std::bad_alloc when the
// samples do not fit in memory.
std::shared_ptr<const flac_audio> flac_decode(input_file& input);

}  // namespace pcm_formats
