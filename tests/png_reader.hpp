// A small PNG reader for tests that look at what a renderer drew: 8-bit RGB or RGBA, not
// interlaced (what rsvg-convert writes), with the zlib stream inflated here (stored, fixed and
// dynamic Huffman blocks), so that no image library is needed.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace png_reader {

// Filled by read_png. RGB files are widened to four channels too, so a reader of the pixels need
// not know the file's colour type.
struct image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom

  // No range check: x must be below width and y below height. At width 10, pixel (3, 2) starts at
  // byte (2 * 10 + 3) * 4 = 92.
  std::array<uint8_t, 4> at(uint32_t x, uint32_t y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

namespace detail {

// Takes bits from the low end of each byte upward. It keeps a reference, so the vector must
// outlive it. Fewer than 8 bits are left over between calls, and failed stays set once the input
// has run out.
struct bit_reader {
  const std::vector<uint8_t>& in;
  size_t pos = 0;
  uint32_t bits = 0;
  int count = 0;
  bool failed = false;

  // With 0xB5 as the next byte and nothing left over, need(3) gives 5 and keeps the other five
  // bits. Running out gives 0, which is also a valid value, so callers have to look at failed.
  uint32_t need(int n) {
    uint32_t v = bits;
    while (count < n) {
      if (pos >= in.size()) {
        failed = true;
        return 0;
      }
      v |= static_cast<uint32_t>(in[pos++]) << count;
      count += 8;
    }
    bits = v >> n;
    count -= n;
    return v & ((1u << n) - 1);
  }
};

// A canonical Huffman code: counts of codes per length and the symbols in code order.
struct huffman {
  std::array<uint16_t, 16> count{};
  std::vector<uint16_t> symbol;
};

// Each length must be 0 to 15, where 0 means the symbol is not used. Lengths 2, 1, 3, 3 for
// symbols 0 to 3 give the symbol order 1, 0, 2, 3.
inline huffman make_huffman(const uint8_t* lengths, int n) {
  huffman h;
  h.symbol.resize(static_cast<size_t>(n));
  for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
  h.count[0] = 0;
  std::array<uint16_t, 16> offs{};
  for (int len = 1; len < 15; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + h.count[len]);
  // Going through the symbols in rising order keeps those of equal length in numeric order, which
  // canonical codes rely on.
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  return h;
}

// Reads one bit at a time; first is the lowest code of the current length and index the place of
// its symbol. With lengths 2, 1, 3, 3 the bits 1, 1, 0 pass lengths 1 and 2, then match first = 6
// at index 2: symbol 2. Gives -1 when the input ends or no code of up to 15 bits matches.
inline int decode(bit_reader& r, const huffman& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    code |= static_cast<int>(r.need(1));
    if (r.failed) return -1;
    const int count = h.count[len];
    if (code - count < first) return h.symbol[static_cast<size_t>(index + (code - first))];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

// Indexed by symbol - 257, with the extra bits added to the base: symbol 266 has base 13 and one
// extra bit, so it means 13 or 14.
constexpr uint16_t length_base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                      33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                      1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385,
                                      24577};
constexpr uint8_t distance_extra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

inline bool inflate_codes(bit_reader& r, std::vector<uint8_t>& out, const huffman& lit,
                          const huffman& dist) {
  for (;;) {
    int s = decode(r, lit);
    if (s < 0) return false;
    if (s < 256) {
      out.push_back(static_cast<uint8_t>(s));
    } else if (s == 256) {
      return true;
    } else {
      s -= 257;
      if (s >= 29) return false;
      const size_t length = length_base[s] + r.need(length_extra[s]);
      const int d = decode(r, dist);
      if (d < 0 || d >= 30) return false;
      const size_t distance = distance_base[d] + r.need(distance_extra[d]);
      // This one check also covers the extra bits of the length, since failed is never cleared. A
      // distance beyond the output so far would index before its start.
      if (r.failed || distance > out.size()) return false;
      // Copied byte by byte because source and destination may overlap: distance 1 and length 5
      // repeat the last byte five times.
      for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
    }
  }
}

// Inflates a zlib stream (its 2-byte header skipped, its checksum not checked).
inline bool inflate(const std::vector<uint8_t>& zlib, std::vector<uint8_t>& out) {
  if (zlib.size() < 2) return false;
  bit_reader r{zlib};
  r.pos = 2;
  for (;;) {
    const uint32_t last = r.need(1);
    const uint32_t type = r.need(2);
    if (r.failed) return false;
    if (type == 0) {
      // A stored block starts on a byte boundary. The bits left over all belong to the byte before
      // pos, so dropping them is enough to align.
      r.bits = 0;
      r.count = 0;
      if (r.pos + 4 > zlib.size()) return false;
      const size_t n = zlib[r.pos] | zlib[r.pos + 1] << 8;
      // Steps over the length and its complement, which is not compared.
      r.pos += 4;
      if (r.pos + n > zlib.size()) return false;
      out.insert(out.end(), zlib.begin() + static_cast<ptrdiff_t>(r.pos),
                 zlib.begin() + static_cast<ptrdiff_t>(r.pos + n));
      r.pos += n;
    } else if (type == 1) {
      uint8_t lengths[320];
      for (int s = 0; s < 144; ++s) lengths[s] = 8;
      for (int s = 144; s < 256; ++s) lengths[s] = 9;
      for (int s = 256; s < 280; ++s) lengths[s] = 7;
      for (int s = 280; s < 288; ++s) lengths[s] = 8;
      // The distance lengths follow the 288 literal and length ones in the same array.
      for (int s = 288; s < 318; ++s) lengths[s] = 5;
      if (!inflate_codes(r, out, make_huffman(lengths, 288), make_huffman(lengths + 288, 30)))
        return false;
    } else if (type == 2) {
      const int nlen = static_cast<int>(r.need(5)) + 257;
      const int ndist = static_cast<int>(r.need(5)) + 1;
      const int ncode = static_cast<int>(r.need(4)) + 4;
      constexpr int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
      // Big enough for the largest counts the header can state, 288 + 32. It first holds the 19
      // code-length lengths; these can be overwritten below because make_huffman has already taken
      // what it needs.
      uint8_t lengths[320] = {};
      for (int i = 0; i < ncode; ++i) lengths[order[i]] = static_cast<uint8_t>(r.need(3));
      const huffman code = make_huffman(lengths, 19);
      int i = 0;
      // Both tables are read as one sequence, so a repeat may run from the literal lengths into
      // the distance lengths.
      while (i < nlen + ndist) {
        int s = decode(r, code);
        if (s < 0) return false;
        if (s < 16) {
          lengths[i++] = static_cast<uint8_t>(s);
          continue;
        }
        uint8_t value = 0;
        int repeat;
        if (s == 16) {
          if (i == 0) return false;
          value = lengths[i - 1];
          repeat = 3 + static_cast<int>(r.need(2));
        } else if (s == 17) {
          repeat = 3 + static_cast<int>(r.need(3));
        } else {
          repeat = 11 + static_cast<int>(r.need(7));
        }
        if (i + repeat > nlen + ndist) return false;
        while (repeat-- > 0) lengths[i++] = value;
      }
      if (r.failed) return false;
      if (!inflate_codes(r, out, make_huffman(lengths, nlen), make_huffman(lengths + nlen, ndist)))
        return false;
    } else {
      return false;
    }
    if (last) return true;
  }
}

// The caller must make sure that four bytes exist at this offset.
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// The order of the comparisons settles ties: a before b before c. For a = 12, b = 6, c = 10 the
// estimate is 8, b and c are both 2 away, and b is chosen.
inline int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace detail

// Reads a PNG file's bytes. Returns false (with why) for anything it does not read.
inline bool read_png(const std::vector<uint8_t>& file, image& img, std::string& why) {
  using namespace detail;
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || !std::equal(signature, signature + 8, file.begin())) {
    why = "not a PNG";
    return false;
  }
  std::vector<uint8_t> zlib;
  // Stays -1 if no IHDR is met, so such a file is refused by the colour check after the loop.
  int colour = -1;
  // 12 bytes is a chunk without data: length, type and CRC. The CRC is skipped, not checked.
  for (size_t p = 8; p + 12 <= file.size();) {
    const uint32_t length = be32(file, p);
    const std::string type(file.begin() + static_cast<ptrdiff_t>(p + 4),
                           file.begin() + static_cast<ptrdiff_t>(p + 8));
    if (p + 12 + length > file.size()) break;
    const size_t data = p + 8;
    if (type == "IHDR") {
      img.width = be32(file, data);
      img.height = be32(file, data + 4);
      if (file[data + 8] != 8 || file[data + 12] != 0) {
        why = "not 8-bit or interlaced";
        return false;
      }
      colour = file[data + 9];
    } else if (type == "IDAT") {
      // One zlib stream may be split anywhere between IDAT chunks, so the parts are joined before
      // inflating.
      zlib.insert(zlib.end(), file.begin() + static_cast<ptrdiff_t>(data),
                  file.begin() + static_cast<ptrdiff_t>(data + length));
    } else if (type == "IEND") {
      break;
    }
    p += 12 + length;
  }
  if (colour != 6 && colour != 2) {
    why = "not RGB or RGBA";
    return false;
  }
  std::vector<uint8_t> raw;
  if (!inflate(zlib, raw)) {
    why = "bad zlib data";
    return false;
  }
  const size_t bpp = colour == 6 ? 4 : 3;
  const size_t stride = img.width * bpp;
  // Each row has a filter byte before its pixels: 10 RGB pixels take 31 bytes.
  if (raw.size() < (stride + 1) * img.height) {
    why = "short image data";
    return false;
  }
  // The filters take the row above the first one as zeros.
  std::vector<uint8_t> previous(stride, 0), row(stride);
  img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* line = raw.data() + y * (stride + 1);
    const uint8_t filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      // a is the same channel of the pixel to the left, b of the one above, c of the one above
      // left; left of the edge counts as 0.
      const int a = i >= bpp ? row[i - bpp] : 0, b = previous[i],
                c = i >= bpp ? previous[i - bpp] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        // By now img has its size and the rows before this one, so its contents mean nothing after
        // a false return.
        default: why = "bad filter"; return false;
      }
      // The sum wraps modulo 256, as the filters require: 200 + 100 gives 44.
      row[i] = static_cast<uint8_t>(line[1 + i] + predicted);
    }
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* to = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
      to[0] = row[x * bpp];
      to[1] = row[x * bpp + 1];
      to[2] = row[x * bpp + 2];
      to[3] = bpp == 4 ? row[x * bpp + 3] : 255;
    }
    // The finished row becomes the one above. The old bytes now in row do no harm, as each is
    // overwritten before it is read as a left neighbour.
    previous.swap(row);
  }
  return true;
}

}  // namespace png_reader
