#include "wavfile/rate_check.hpp"

#include <cstdio>

#include "wavfile/pcm.hpp"

bool recording_rate_usable(input_file& input) {
  pcm_source source;
  // Only the chunks before the samples are read: a pipe is not waited for to its end here (a
  // live reading must see its first bursts while the capture runs).
  const bool streaming = input.streaming;
  input.streaming = input.held;
  const bool opened = pcm_open(input, source);
  input.streaming = streaming;
  if (!opened || source.frames <= 0) return true;
  if (!source.has_rate) {
    std::fprintf(stderr, "Cannot decode %s: no sample rate\n", input.name.c_str());
    return false;
  }
  if (source.rate > decodable_rate_max) {
    std::fprintf(stderr, "Cannot decode %s: sample rate %u Hz is too high\n", input.name.c_str(),
                 static_cast<unsigned>(source.rate));
    return false;
  }
  return true;
}
