// RIFF/WAVE files built by hand for the tests, benchmarks and fuzz targets: little-endian fields,
// chunks, a PCM "fmt " chunk and the RIFF form around them. Needs nothing but the standard
// library, so that the fuzz targets can use it too.
//
// A canonical PCM file, as pcm_wav makes it; every number little-endian:
//    0 "RIFF"    4 36 + data size    8 "WAVE"
//   12 "fmt "   16 16               20 1 (PCM)    22 channels
//   24 rate     28 bytes a second   32 bytes a frame     34 bits
//   36 "data"   40 data size        44 the data
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

// Appends the n lowest bytes of value, least significant first.
inline void put_le(std::vector<uint8_t>& out, uint32_t value, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Appends the four characters of a chunk id or form type.
inline void put_tag(std::vector<uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

// A chunk: its id, its size (the body's, or declared when that is not negative) and its body,
// without a pad byte.
inline std::vector<uint8_t> chunk(const char (&id)[5], const std::vector<uint8_t>& body,
                                  int64_t declared = -1) {
  std::vector<uint8_t> c;
  put_tag(c, id);
  put_le(c, static_cast<uint32_t>(declared < 0 ? static_cast<int64_t>(body.size()) : declared), 4);
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// A 16-byte "fmt " chunk of the format tag (1: PCM) with its byte rate and frame size worked out.
inline std::vector<uint8_t> fmt_chunk(uint32_t channels, uint32_t rate, uint32_t bits,
                                      uint32_t format_tag = 1) {
  std::vector<uint8_t> b;
  put_le(b, format_tag, 2);
  put_le(b, channels, 2);
  put_le(b, rate, 4);
  put_le(b, static_cast<uint32_t>(uint64_t{rate} * channels * bits / 8), 4);
  put_le(b, channels * bits / 8, 2);
  put_le(b, bits, 2);
  return chunk("fmt ", b);
}

// The RIFF form of type WAVE around the chunks; its size that of what follows it, or declared
// when that is not negative.
inline std::vector<uint8_t> riff(const std::vector<std::vector<uint8_t>>& chunks,
                                 int64_t declared = -1) {
  std::vector<uint8_t> body;
  put_tag(body, "WAVE");
  for (const std::vector<uint8_t>& c : chunks) body.insert(body.end(), c.begin(), c.end());
  std::vector<uint8_t> file;
  put_tag(file, "RIFF");
  put_le(file, static_cast<uint32_t>(declared < 0 ? static_cast<int64_t>(body.size()) : declared),
         4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A canonical PCM WAV of interleaved frames: the "fmt " chunk, then the data chunk.
inline std::vector<uint8_t> pcm_wav(const std::vector<uint8_t>& data, uint32_t rate,
                                    uint32_t channels, uint32_t bits) {
  return riff({fmt_chunk(channels, rate, bits), chunk("data", data)});
}

}  // namespace test_support
