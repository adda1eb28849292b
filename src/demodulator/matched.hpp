// A second way to read a recording, for noisy tapes: per bit, the energies at 1200 Hz and at
// 2400 Hz over the bit's duration, with bit timing that follows the recording's speed, byte
// framing on 1 start and 2 stop bits, and carrier detection that splits the recording into
// bursts. Stereo recordings are read channel by channel and the energies added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Decodes the recording at path and appends its bytes to out, as decode_wav does. Prints
// "Cannot open %s\n" when the file cannot be loaded. Returns the bytes appended (>= 0), or -1.
int32_t decode_wav_matched(std::vector<uint8_t>& out, const std::string& path, int32_t baud);
