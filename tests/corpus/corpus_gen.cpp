// Writes the byte-level inputs of the output-comparison corpus (tests/corpus/generate.sh runs it):
// S-record programs, texts and tape images to compose, WAV files of odd layouts built around the
// samples of a real recording, a worn-tape treatment of a recording, and byte patches. Every
// random choice comes from a seeded mt19937 whose raw output is used directly (no standard
// distributions, which differ between standard libraries), so the same bytes come out on every
// run and every machine. It depends on nothing but the standard library, so that the corpus
// script can build it with any C++20 compiler when no build tree is at hand.
//
//   fsktape_corpus_gen files DIR          programs, texts and tape images into DIR
//   fsktape_corpus_gen wavs BASE.wav DIR  odd WAV layouts of BASE's samples into DIR
//   fsktape_corpus_gen worn IN.wav OUT.wav SEED
//                                         wow, flutter, dropouts and level changes (16-bit mono)
//   fsktape_corpus_gen check WAV...        fails unless each WAV is as long as its header says
//   fsktape_corpus_gen patch IN OUT OFFSET=BYTE|OFFSET^MASK...
//                                         a copy of IN with the given bytes replaced or flipped
//                                         (numbers in C notation: 0x1f, 31)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fsktape_corpus_gen: %s\n", what.c_str());
  std::exit(2);
}

bytes read_all(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) die("cannot read " + path);
  bytes b;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

void write_all(const std::string& path, const bytes& b) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot write " + path);
  if (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size()) die("cannot write " + path);
  if (std::fclose(f) != 0) die("cannot write " + path);
}

void write_text(const std::string& path, const std::string& s) { write_all(path, bytes(s.begin(), s.end())); }

struct rng {
  std::mt19937 gen;
  explicit rng(uint32_t seed) : gen(seed) {}
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(gen() % n); }
  uint8_t byte() { return static_cast<uint8_t>(gen() >> 24); }
  double uniform() { return gen() / 4294967296.0; }
  bytes fill(size_t n) {
    bytes b(n);
    for (uint8_t& x : b) x = byte();
    return b;
  }
};

void put_le16(bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(bytes& b, uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}
void put_be16(bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void put(bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }

// --- S-record files -------------------------------------------------------------------------

// S1 records of 16 data bytes (S2 or S3 when asked), CR LF line ends, an S9 terminator.
std::string srecords(uint32_t address, const bytes& data, int kind = 1) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  auto byte_out = [&](uint8_t v, unsigned& sum) {
    out += hex[v >> 4];
    out += hex[v & 15];
    sum += v;
  };
  const int address_bytes = kind + 1;
  for (size_t i = 0; i < data.size(); i += 16) {
    const size_t n = std::min<size_t>(16, data.size() - i);
    const uint32_t a = address + static_cast<uint32_t>(i);
    unsigned sum = 0;
    out += 'S';
    out += static_cast<char>('0' + kind);
    byte_out(static_cast<uint8_t>(n + address_bytes + 1), sum);
    for (int k = address_bytes - 1; k >= 0; --k) byte_out(static_cast<uint8_t>(a >> (8 * k)), sum);
    for (size_t k = 0; k < n; ++k) byte_out(data[i + k], sum);
    byte_out(static_cast<uint8_t>(~sum), sum);
    out += "\r\n";
  }
  unsigned sum = 0;
  out += "S9";
  byte_out(3, sum);
  byte_out(static_cast<uint8_t>(address >> 8), sum);
  byte_out(static_cast<uint8_t>(address), sum);
  byte_out(static_cast<uint8_t>(~sum), sum);
  out += "\r\n";
  return out;
}

// A BASIC program image from 0x70: the work area names the first range [first, first_end] and
// the second range [second, second_end + 1]; both ranges are filled with program-like bytes.
std::string basic_program(rng& r, uint16_t first, uint16_t first_end, uint16_t second,
                          uint16_t second_end) {
  const uint32_t top = std::max<uint32_t>(first_end, second_end + 1u) + 1;
  bytes image(top - 0x70, 0);
  const uint8_t area[16] = {0x50, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0xAF, 0xFF, 0, 0, 0x04, 0x55};
  std::memcpy(image.data(), area, 16);
  auto word = [&](uint32_t at, uint16_t v) {
    image[at - 0x70] = static_cast<uint8_t>(v >> 8);
    image[at - 0x70 + 1] = static_cast<uint8_t>(v);
  };
  word(0x72, first);
  word(0x74, second);
  word(0x76, first_end);
  word(0x78, second_end);
  word(0x7C, second_end);
  for (uint32_t a = first; a <= first_end; ++a) image[a - 0x70] = static_cast<uint8_t>(0x20 + r.below(0x5F));
  for (uint32_t a = second; a <= second_end + 1u; ++a) image[a - 0x70] = r.byte();
  return srecords(0x70, image);
}

// --- tape images ----------------------------------------------------------------------------

uint8_t negated_sum(const uint8_t* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(-s);
}

// One 300-baud block as the program lays it out; `length_byte` is stored as given, and the data
// may be shorter or longer than it says.
bytes block300(uint8_t type, uint8_t sequence, const char* name8, uint8_t number,
               uint8_t length_byte, uint16_t address, const bytes& data) {
  bytes b(65, 0xFF);
  b.push_back(0x01);
  const size_t header = b.size();
  b.push_back(type);
  b.push_back(sequence);
  b.insert(b.end(), name8, name8 + 8);
  b.push_back(number);
  b.push_back(length_byte);
  put_be16(b, address);
  b.push_back(negated_sum(b.data() + header, 14));
  put(b, data);
  b.push_back(negated_sum(data.data(), data.size()));
  return b;
}

// One 1200-baud record with raw header fields.
bytes record1200(uint16_t main_start, uint16_t main_end, uint16_t extra_start, uint16_t extra_end,
                 const char* name8, const bytes& data) {
  bytes b(255, 0x55);
  b.push_back(0xAA);
  put_be16(b, main_start);
  put_be16(b, main_end);
  put_be16(b, extra_start);
  put_be16(b, extra_end);
  b.insert(b.end(), name8, name8 + 8);
  put(b, data);
  b.push_back(0xF0);
  return b;
}

// Random bytes without the sync bytes of either format, to lie between blocks without
// swallowing them.
bytes filler(rng& r, size_t n) {
  bytes b = r.fill(n);
  for (uint8_t& x : b) {
    if (x == 0x01 || x == 0xAA) x = 0x02;
  }
  return b;
}

// Tape names that stress the mapping to host file names: separators, dots, control bytes,
// bytes from 0x7F up, all spaces.
// A name that makes an empty file name, "." or ".." ends the extraction, so the crafted tapes
// end with one of them.
const char* const odd_names[] = {
    "../ETC.B", "A/B\\C:.B", "     . B", "     ..B", "  ..  ..", "<>|*?\".B",
    "\x7f\x80\xff\xa0  .B", "HELLO\x01.B", "NUL\0AB.B", "SAME  .B", "SAME  .B",
};

bytes crafted_300(rng& r) {
  bytes image = filler(r, 40);
  uint8_t number = 1;
  for (const char* name : odd_names) {
    const size_t n = 1 + r.below(256);
    bytes data = r.fill(n);
    put(image, block300(1, 1, name, number++, static_cast<uint8_t>(n), 0x0400, data));
  }
  // Text blocks: one with CR line ends, a one-byte block, the end chunk, a block of another type.
  put(image, block300(0x10, 1, "TEXT  .S", 1, 12, 0x600, bytes{'L', 'I', 'N', 'E', ' ', '1', 13, 'T', 'W', 'O', 13, 'x'}));
  put(image, block300(0x10, 2, "TEXT  .S", 1, 1, 0x600, bytes{13}));
  put(image, block300(0, 2, "TEXT  .S", 1, 1, 0x600, bytes{'L'}));
  put(image, block300(0x10, 3, "TEXT  .S", 1, 2, 0x600, bytes{0xFF, 0xFF}));
  put(image, block300(0x42, 1, "OTHER .B", 1, 4, 0x700, bytes{1, 2, 3, 4}));
  // A wrong header sum, a wrong data sum, a block whose data is shorter than its length byte.
  bytes bad = block300(1, 1, "SUMS  .B", 1, 8, 0x0800, r.fill(8));
  bad[70] ^= 0x20;
  put(image, bad);
  bad = block300(1, 1, "SUMS  .B", 2, 8, 0x0808, r.fill(8));
  bad[83] ^= 0x01;
  put(image, bad);
  put(image, block300(1, 1, "SHORT .B", 1, 200, 0x0900, r.fill(20)));
  put(image, filler(r, 30));
  // A block without data as the very last thing: read as 256 bytes, cut off by the end.
  put(image, block300(0, 1, "LAST  .B", 1, 0, 0x0A00, bytes{}));
  return image;
}

// A short tape whose last binary block has a name that cannot be a file name.
bytes unnamable_300(rng& r, const char* name8) {
  bytes image = block300(1, 1, "BEFORE.B", 1, 16, 0x0400, r.fill(16));
  put(image, block300(1, 1, name8, 1, 16, 0x0500, r.fill(16)));
  put(image, block300(1, 1, "AFTER .B", 1, 16, 0x0600, r.fill(16)));
  return image;
}

bytes crafted_1200(rng& r) {
  bytes image = filler(r, 30);
  put(image, record1200(0x0600, 0x0601, 0, 0, "HELLO .B", bytes{0x41, 0x42}));
  // BASIC-like: extra range 0x0400..0x04FF, main range 0x0500..0x0510.
  bytes both = r.fill(17);
  put(both, r.fill(256));
  put(image, record1200(0x0500, 0x0510, 0x03FF, 0x04FF, "HELLO .S", both));
  put(image, record1200(0x0700, 0x06FF, 0, 0, "EMPTY .B", bytes{}));        // v = 0
  put(image, record1200(0x0800, 0x07F0, 0, 0, "NEG   .B", r.fill(4)));      // v < 0
  put(image, record1200(0x0900, 0x0903, 0, 0x0002, "EXTRA1.S", r.fill(7)));  // extra from 1
  put(image, record1200(0x0A00, 0x0A03, 0, 0, "../UP .B", r.fill(4)));
  put(image, record1200(0x0B00, 0x0B03, 0, 0, "CTL\x02  .B", r.fill(4)));
  put(image, record1200(0x0C00, 0x0C03, 0, 0, "     ..B", r.fill(4)));
  put(image, record1200(0x0D00, 0x0D03, 0, 0, "SAME  .B", r.fill(4)));
  put(image, record1200(0x0E00, 0x0E07, 0, 0, "SAME  .B", r.fill(8)));
  put(image, record1200(0x0F00, 0x0F03, 0, 0, "      ..", r.fill(4)));
  put(image, record1200(0x0F10, 0x0F13, 0, 0, "        ", r.fill(4)));
  put(image, record1200(0x0F20, 0x0F23, 0x0F1F, 0x0F20, "       .", r.fill(6)));
  put(image, filler(r, 25));
  // Declared data past the end of the image, with an extra range: listed, not written.
  bytes cut = record1200(0x1000, 0x1FFF, 0x0FFF, 0x0FFF, "CUT   .S", r.fill(100));
  cut.pop_back();
  put(image, cut);
  return image;
}

// Random bytes in which the sync, leader and end bytes of both formats are common, so that
// stray headers of every kind turn up.
bytes biased_random(rng& r, size_t n) {
  static const uint8_t common[] = {0xFF, 0x01, 0x10, 0x55, 0xAA, 0xF0, 0x00, 0x0D, 0x20, 0x2E};
  bytes b(n);
  for (uint8_t& x : b) x = r.below(3) == 0 ? common[r.below(sizeof common)] : r.byte();
  return b;
}

// --- texts ----------------------------------------------------------------------------------

std::string words_text(rng& r, int lines, const char* eol) {
  static const char* words[] = {"tape", "cassette", "leader", "block", "CHECKSUM", "the",
                                "of",   "PRINT",    "10",     "GOTO",  "a",        "motor",
                                "head", "azimuth",  "hiss",   "wow",   "flutter",  "dropout"};
  std::string s;
  for (int i = 0; i < lines; ++i) {
    const int n = static_cast<int>(r.below(14));
    for (int k = 0; k < n; ++k) {
      if (k) s += ' ';
      s += words[r.below(sizeof words / sizeof *words)];
    }
    s += eol;
  }
  return s;
}

void write_files(const std::string& dir) {
  rng r(0x5EED0001u);
  auto path = [&](const char* name) { return dir + "/" + name; };

  // Binary programs of the sizes that matter to the block layout.
  write_text(path("p1.s19"), srecords(0x0400, bytes{0x39}));
  bytes counting(256);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  write_text(path("p256.s19"), srecords(0x1000, counting));
  write_text(path("p257.s19"), srecords(0x2000, r.fill(257)));
  write_text(path("p3k.s19"), srecords(0x3000, r.fill(3000)));
  write_text(path("p4k.s19"), srecords(0x8000, r.fill(4096)));
  // Address forms and layouts the loader accepts: S2 and S3 records, two ranges with a gap,
  // data up to 0xFFFF, records out of order.
  write_text(path("ps2.s19"), srecords(0x001200, r.fill(40), 2));
  write_text(path("ps3.s19"), srecords(0x00001300, r.fill(40), 3));
  {
    std::string a = srecords(0x0500, r.fill(20));
    std::string b = srecords(0x0580, r.fill(20));
    write_text(path("pgap.s19"), a.substr(0, a.rfind("S9")) + b);
  }
  write_text(path("ptop.s19"), srecords(0xFFE0, r.fill(32)));
  {
    std::string a = srecords(0x0640, r.fill(16));
    std::string b = srecords(0x0600, r.fill(16));
    write_text(path("porder.s19"), a.substr(0, a.rfind("S9")) + b);
  }
  // Wrong record checksums (the program does not verify them) and LF-only line ends.
  {
    std::string s = srecords(0x0700, r.fill(48));
    for (size_t at = 0; (at = s.find("\r\n", at)) != std::string::npos; at += 2) s[at - 1] = s[at - 1] == '0' ? '1' : '0';
    write_text(path("pcksum.s19"), s);
    std::string lf = srecords(0x0720, r.fill(20));
    for (size_t at; (at = lf.find('\r')) != std::string::npos;) lf.erase(at, 1);
    write_text(path("plf.s19"), lf);
  }
  // A blank line first: no loadable S-record data, so it goes as text.
  write_text(path("pblank.s19"), "\r\n" + srecords(0x0600, r.fill(8)));
  // BASIC programs: a small one, and one whose first range is longer than a block.
  write_text(path("bas_small.s19"), basic_program(r, 0x00A0, 0x00AF, 0x0100, 0x014C));
  write_text(path("bas_long.s19"), basic_program(r, 0x0100, 0x022B, 0x0300, 0x0340));

  // Work areas alone: all words 0 (a one-byte first range at address 0, below the image), and
  // words that point far past the loaded bytes.
  {
    bytes area = {0x50, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0xAF, 0xFF, 0, 0, 0x04, 0x55};
    write_text(path("bas_area.s19"), srecords(0x70, area));
    area[2] = 0xFF, area[3] = 0x00, area[4] = 0xF0, area[5] = 0x00;
    area[6] = 0xFF, area[7] = 0x40, area[8] = 0xF1, area[9] = 0x20;
    write_text(path("bas_wild.s19"), srecords(0x70, area));
  }
  // S-record lines of every kind in one file: a header record, lower-case hex, a record shorter
  // than its count, a count of 0, S5 and S7 records, a line of junk, a line without a line end.
  {
    std::string s = "S00600004844521B\r\n" + srecords(0x0900, r.fill(20));
    s = s.substr(0, s.rfind("S9"));
    s += "s1130920" + std::string(32, 'a') + "00\r\n";
    s += "S1130940AABBCC\r\n";
    s += "S100\r\n";
    s += "S5030003F9\r\n";
    s += "S70500000900F1\r\n";
    s += "S1zz0960GARBAGE\r\n";
    s += "S1050980DEAD";
    write_text(path("pmixed.s19"), s);
  }
  // Texts: several chunks; a line longer than a block; lines of exactly 254, 255 and 256 bytes
  // with their line ends; no line end at the end; CR-only, NUL and 0x1A bytes; bytes above 0x7F.
  write_text(path("t_multi.txt"), words_text(r, 120, "\r\n"));
  write_text(path("t_long.txt"), "short\n" + std::string(600, 'L') + "\nafter\n" +
                                     std::string(300, 'M') + "\n");
  write_text(path("t_edges.txt"), std::string(253, 'a') + "\n" + std::string(254, 'b') + "\n" +
                                      std::string(255, 'c') + "\n" + "end\n");
  write_text(path("t_noeol.txt"), words_text(r, 5, "\n") + "no line end here");
  {
    std::string s = "cr only\rlines\r\rlf cr\n\rnul";
    s += '\0';
    s += "line\nbefore eof\n\x1a" "after eof\n";
    write_text(path("t_odd.txt"), s);
  }
  {
    bytes high;
    for (int i = 0; i < 400; ++i) high.push_back(static_cast<uint8_t>(0x80 + r.below(128)));
    high.push_back('\n');
    write_all(path("t_high.txt"), high);
  }
  write_text(path("t_one.txt"), "x");

  // Tape images: pure random, random with the format bytes common, crafted blocks and records.
  write_all(path("rnd_plain.bin"), r.fill(3000));
  for (int i = 1; i <= 4; ++i) {
    write_all(path(("rnd_small" + std::to_string(i) + ".bin").c_str()), biased_random(r, 300 + r.below(700)));
  }
  write_all(path("rnd_text.dat"), biased_random(r, 2500));
  write_all(path("rnd_biased.bin"), biased_random(r, 3000));
  write_all(path("craft300.bin"), crafted_300(r));
  write_all(path("craft1200.bin"), crafted_1200(r));
  write_all(path("craft300_empty.bin"), unnamable_300(r, "        "));
  write_all(path("craft300_dot.bin"), unnamable_300(r, "   .    "));
  write_all(path("craft300_dotdot.bin"), unnamable_300(r, "  ..    "));
}

// --- WAV layouts ----------------------------------------------------------------------------

struct pcm {
  uint16_t channels = 1, bits = 8;
  uint32_t rate = 44100;
  bytes data;
};

// The fmt and data chunks of a plain PCM file, as this program's own writers make them.
pcm read_pcm(const std::string& path) {
  const bytes b = read_all(path);
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) die(path + " is not a WAV");
  pcm p;
  bool have_fmt = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | static_cast<uint32_t>(b[at + 7]) << 24;
    const uint8_t* body = b.data() + at + 8;
    if (!std::memcmp(b.data() + at, "fmt ", 4) && size >= 16 && at + 8 + size <= b.size()) {
      p.channels = static_cast<uint16_t>(body[2] | body[3] << 8);
      p.rate = body[4] | body[5] << 8 | body[6] << 16 | static_cast<uint32_t>(body[7]) << 24;
      p.bits = static_cast<uint16_t>(body[14] | body[15] << 8);
      have_fmt = true;
    } else if (!std::memcmp(b.data() + at, "data", 4)) {
      const size_t n = std::min<size_t>(size, b.size() - at - 8);
      p.data.assign(body, body + n);
      if (!have_fmt) die(path + ": data before fmt");
      return p;
    }
    at += 8 + size + (size & 1);
  }
  die(path + ": no data chunk");
}

bytes fmt_chunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t size = 16,
                uint16_t block_align = 0) {
  bytes c;
  put(c, "fmt ");
  put_le32(c, size);
  put_le16(c, tag);
  put_le16(c, channels);
  put_le32(c, rate);
  if (!block_align) block_align = static_cast<uint16_t>(channels * ((bits + 7) / 8));
  put_le32(c, rate * block_align);
  put_le16(c, block_align);
  put_le16(c, bits);
  for (uint32_t i = 16; i < size; ++i) c.push_back(0);
  return c;
}

bytes chunk(const char* id, const bytes& body, bool pad = true, int64_t size = -1) {
  bytes c;
  put(c, id);
  put_le32(c, size < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(size));
  put(c, body);
  if (pad && (body.size() & 1)) c.push_back(0);
  return c;
}

bytes riff(const bytes& chunks, int64_t size = -1) {
  bytes b;
  put(b, "RIFF");
  put_le32(b, size < 0 ? static_cast<uint32_t>(chunks.size() + 4) : static_cast<uint32_t>(size));
  put(b, "WAVE");
  put(b, chunks);
  return b;
}

void write_wavs(const std::string& base_path, const std::string& dir) {
  const pcm p = read_pcm(base_path);
  if (p.bits != 8 || p.channels != 1) die(base_path + ": expected 8-bit mono");
  const bytes& d = p.data;
  auto out = [&](const char* name, const bytes& b) { write_all(dir + "/" + name, b); };
  const bytes fmt = fmt_chunk(1, 1, p.rate, 8);
  const bytes data = chunk("data", d);
  const bytes list = chunk("LIST", bytes{'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 6, 0, 0, 0, 'c', 'o', 'r', 'p', 'u', 0});

  out("w_list_before.wav", riff([&] { bytes c = list; put(c, fmt); put(c, data); return c; }()));
  out("w_list_between.wav", riff([&] { bytes c = fmt; put(c, list); put(c, data); return c; }()));
  // An odd-sized chunk stored without its pad byte, then the rest.
  out("w_odd_unpadded.wav", riff([&] { bytes c = fmt; put(c, chunk("junk", bytes{1, 2, 3}, false)); put(c, data); return c; }()));
  out("w_odd_padded.wav", riff([&] { bytes c = fmt; put(c, chunk("junk", bytes{1, 2, 3}, true)); put(c, data); return c; }()));
  out("w_fmt18.wav", riff([&] { bytes c = fmt_chunk(1, 1, p.rate, 8, 18); put(c, data); return c; }()));
  out("w_fmt40.wav", riff([&] { bytes c = fmt_chunk(1, 1, p.rate, 8, 40); put(c, data); return c; }()));
  out("w_fmt14.wav", riff([&] { bytes c = fmt_chunk(1, 1, p.rate, 8); c[4] = 14; put(c, data); return c; }()));
  out("w_data_first.wav", riff([&] { bytes c = data; put(c, fmt); return c; }()));
  out("w_two_fmt.wav", riff([&] { bytes c = fmt_chunk(1, 2, 8000, 16); put(c, fmt); put(c, data); return c; }()));
  out("w_no_data.wav", riff(fmt));
  out("w_empty_data.wav", riff([&] { bytes c = fmt; put(c, chunk("data", bytes{})); return c; }()));
  out("w_header_cut.wav", [&] { bytes b = riff([&] { bytes c = fmt; put(c, data); return c; }()); b.resize(30); return b; }());
  out("w_size_past_end.wav", riff([&] { bytes c = fmt; put(c, chunk("data", d, false, static_cast<int64_t>(d.size()) + 100000)); return c; }()));
  out("w_sizes_ffff.wav", riff([&] { bytes c = fmt; put(c, chunk("data", d, false, 0xFFFFFFFF)); return c; }(), 0xFFFFFFFF));
  out("w_riff_size_0.wav", riff([&] { bytes c = fmt; put(c, data); return c; }(), 0));
  out("w_huge_chunk.wav", riff([&] { bytes c = fmt; put(c, chunk("junk", bytes{0, 0, 0, 0}, false, 0x80000000)); put(c, data); return c; }()));
  out("w_chunk_ffffffff.wav", riff([&] { bytes c = fmt; put(c, chunk("junk", bytes{0, 0, 0, 0}, false, 0xFFFFFFF8)); put(c, data); return c; }()));
  out("w_data_after.wav", riff([&] { bytes c = fmt; put(c, data); put(c, list); return c; }()));
  // Floating point (tag 3) with real float samples, extensible (0xFFFE) with PCM inside.
  {
    bytes f;
    for (uint8_t s : d) {
      float v = (s - 128) / 128.0f;
      uint32_t u;
      std::memcpy(&u, &v, 4);
      put_le32(f, u);
    }
    out("w_float.wav", riff([&] { bytes c = fmt_chunk(3, 1, p.rate, 32); put(c, chunk("data", f)); return c; }()));
    bytes ext = fmt_chunk(0xFFFE, 1, p.rate, 8, 40);
    ext[8 + 16] = 22;
    ext[8 + 18] = 8;
    ext[8 + 24] = 1;  // KSDATAFORMAT_SUBTYPE_PCM starts 01 00 00 00
    out("w_extensible.wav", riff([&] { bytes c = ext; put(c, data); return c; }()));
  }
  // Layouts the reader does not convert: 24 bits, 3 channels, 4-bit; degenerate fields.
  {
    bytes d24, d3;
    for (uint8_t s : d) {
      const int16_t v = static_cast<int16_t>((s - 128) << 8);
      d24.push_back(0);
      put_le16(d24, static_cast<uint16_t>(v));
      for (int k = 0; k < 3; ++k) d3.push_back(s);
    }
    out("w_24bit.wav", riff([&] { bytes c = fmt_chunk(1, 1, p.rate, 24); put(c, chunk("data", d24)); return c; }()));
    out("w_3ch.wav", riff([&] { bytes c = fmt_chunk(1, 3, p.rate, 8); put(c, chunk("data", d3)); return c; }()));
    out("w_zero_channels.wav", riff([&] { bytes c = fmt_chunk(1, 0, p.rate, 8, 16, 1); put(c, data); return c; }()));
    out("w_zero_bits.wav", riff([&] { bytes c = fmt_chunk(1, 1, p.rate, 0, 16, 1); put(c, data); return c; }()));
    out("w_4bit.wav", riff([&] { bytes c = fmt_chunk(1, 1, p.rate, 4, 16, 1); put(c, data); return c; }()));
  }
  // 16-bit data of odd length.
  {
    bytes d16;
    for (uint8_t s : d) put_le16(d16, static_cast<uint16_t>(static_cast<int16_t>((s - 128) * 256)));
    d16.push_back(0x7F);
    out("w_16bit_odd.wav", riff([&] { bytes c = fmt_chunk(1, 1, p.rate, 16); put(c, chunk("data", d16)); return c; }()));
  }
  // The same samples declared at other rates: below and at the calibration's floor, the matched
  // decoder's floor, a zero rate, a very high rate.
  for (uint32_t rate : {0u, 1000u, 1799u, 1800u, 7999u, 8000u, 11025u, 192000u, 768000u, 1000000u}) {
    const std::string name = "w_rate_" + std::to_string(rate) + ".wav";
    write_all(dir + "/" + name, riff([&] { bytes c = fmt_chunk(1, 1, rate, 8); put(c, data); return c; }()));
  }
  // Not a WAV after all: RIFF with another form, and a bare RIFF/WAVE header.
  {
    bytes b = riff([&] { bytes c = fmt; put(c, data); return c; }());
    std::memcpy(b.data() + 8, "AVI ", 4);
    b.resize(300);  // it is sent as a text, so keep it small
    out("w_riff_avi.wav", b);
    out("w_bare_header.wav", riff(bytes{}));
  }
}

// --- worn-tape treatment --------------------------------------------------------------------

// Reads a mono WAV (8 or 16 bits) as samples in -1..1, plays it through slow wow and faster
// flutter (a time-varying resampling), a level that drifts, and short dropouts, and writes it as
// 16-bit mono at the same rate. Band limiting and hiss are left to sox.
void worn(const std::string& in, const std::string& out, uint32_t seed) {
  const pcm p = read_pcm(in);
  if (p.channels != 1 || (p.bits != 8 && p.bits != 16)) die(in + ": expected 8- or 16-bit mono");
  std::vector<double> x;
  if (p.bits == 8) {
    for (uint8_t s : p.data) x.push_back((s - 127.5) / 127.5);
  } else {
    for (size_t i = 0; i + 1 < p.data.size(); i += 2) x.push_back(static_cast<int16_t>(p.data[i] | p.data[i + 1] << 8) / 32768.0);
  }
  rng r(seed);
  const double rate = p.rate, two_pi = 2 * std::numbers::pi;
  const double wow_hz = 0.5 + r.uniform(), flutter_hz = 8 + 4 * r.uniform();
  const double wow = 0.004, flutter = 0.0015;
  const double phase_w = two_pi * r.uniform(), phase_f = two_pi * r.uniform();
  bytes data;
  double pos = 0, level = 0.8, level_target = 0.8;
  size_t dropout_left = 0;
  double dropout_depth = 1;
  for (size_t i = 0; pos + 1 < x.size(); ++i) {
    const double t = i / rate;
    const size_t k = static_cast<size_t>(pos);
    const double frac = pos - k;
    double v = x[k] * (1 - frac) + x[k + 1] * frac;
    if (i % static_cast<size_t>(rate / 4) == 0) level_target = 0.45 + 0.5 * r.uniform();
    level += (level_target - level) / (rate * 0.2);
    if (dropout_left == 0 && r.below(static_cast<uint32_t>(rate * 3)) == 0) {
      dropout_left = static_cast<size_t>(rate * (0.002 + 0.02 * r.uniform()));
      dropout_depth = 0.05 + 0.3 * r.uniform();
    }
    double gain = level;
    if (dropout_left > 0) {
      gain *= dropout_depth;
      --dropout_left;
    }
    v *= gain;
    const int s = static_cast<int>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    put_le16(data, static_cast<uint16_t>(static_cast<int16_t>(s)));
    pos += 1 + wow * std::sin(two_pi * wow_hz * t + phase_w) + flutter * std::sin(two_pi * flutter_hz * t + phase_f);
  }
  write_all(out, riff([&] { bytes c = fmt_chunk(1, 1, p.rate, 16); put(c, chunk("data", data)); return c; }()));
}

// A file made by sox or by this program must hold what its RIFF header declares: a short file
// means a write failed (a full disk), and the corpus would silently differ from run to run.
bool complete_wav(const std::string& path) {
  const bytes b = read_all(path);
  auto le32 = [&](size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || le32(4) + 8ull != b.size()) return false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint64_t end = at + 8ull + le32(at + 4);
    if (end > b.size()) return false;
    if (!std::memcmp(b.data() + at, "data", 4)) return true;
    at = static_cast<size_t>(end + (end & 1));
  }
  return false;
}

void patch(const std::string& in, const std::string& out, int argc, char** argv) {
  bytes b = read_all(in);
  for (int i = 0; i < argc; ++i) {
    char* end;
    const long offset = std::strtol(argv[i], &end, 0);
    const char op = *end;
    const long value = std::strtol(end + 1, &end, 0);
    if ((op != '=' && op != '^') || *end || offset < 0 || static_cast<size_t>(offset) >= b.size() ||
        value < 0 || value > 255)
      die(std::string("bad patch ") + argv[i]);
    b[offset] = static_cast<uint8_t>(op == '=' ? value : b[offset] ^ value);
  }
  write_all(out, b);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "files" && argc == 3) {
    write_files(argv[2]);
  } else if (mode == "wavs" && argc == 4) {
    write_wavs(argv[2], argv[3]);
  } else if (mode == "worn" && argc == 5) {
    worn(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)));
  } else if (mode == "patch" && argc >= 4) {
    patch(argv[2], argv[3], argc - 4, argv + 4);
  } else if (mode == "check") {
    int bad = 0;
    for (int i = 2; i < argc; ++i) {
      if (!complete_wav(argv[i])) {
        std::fprintf(stderr, "fsktape_corpus_gen: %s is not a complete WAV\n", argv[i]);
        ++bad;
      }
    }
    return bad ? 1 : 0;
  } else {
    std::fprintf(stderr,
                 "usage: fsktape_corpus_gen files DIR | wavs BASE.wav DIR | worn IN.wav OUT.wav SEED"
                 " | check WAV... | patch IN OUT OFFSET=BYTE|OFFSET^MASK...\n");
    return 2;
  }
  return 0;
}
