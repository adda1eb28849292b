// The sample rates a recording can be decoded at, checked once before any decoder reads it, so
// that every decoder (the standard one, -matched, the readings of -best and -merge, the picture's)
// refuses the same recordings with the same words.
//
// Above the ceiling no interface records audio (the fastest run at 768 kHz), and the standard
// decoder's work for a sample grows with the rate (its smoothing passes number about
// smoothing * rate / 44100): a small file that claimed 2^31 - 1 Hz would take minutes to give
// nothing. Each decoder keeps its own floor (and -matched its own lower ceiling) and its own
// words for them.
#pragma once

#include <cstdint>

#include "common/input_file.hpp"

inline constexpr uint32_t decodable_rate_max = 4000000;  // Hz

// Whether the recording may go to a decoder. False after printing "Cannot decode %s: no sample
// rate\n" when its data comes before any "fmt " chunk, or "Cannot decode %s: sample rate %u Hz is
// too high\n" above decodable_rate_max (the input's name). True, printing nothing, for every
// other input, also one that cannot be opened, is no PCM WAV or holds no whole frame: the
// decoder reads it and says why it cannot.
bool recording_rate_usable(input_file& input);
