// Hostile inputs for every reader, kept as ordinary tests so that they run on every build (and
// under the sanitizers) and not only while fuzzing: each row is an exact input of the kind that
// breaks a naive reader (a chunk size that walks backwards, a header cut by the end of the
// image, an address at the end of the signed range, settings that overflow), with the result
// the reader must give. Inputs the fuzzers have found to crash or hang are added here too, with
// the bytes they found.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "standard/standard.hpp"
#include "matched/matched.hpp"
#include "srecord/srecord.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/compose.hpp"
#include "tapeformat/record1200.hpp"
#include "wavfile/wavfile.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

using bytes = std::vector<uint8_t>;

// Every test runs under an alarm: a reader that loops for ever fails the test by being killed,
// instead of holding up the run.
class FuzzRegression : public ::testing::Test {
 protected:
  void SetUp() override { ::alarm(20); }
  void TearDown() override { ::alarm(0); }
};

bytes riff_header() {
  bytes out;
  put_tag(out, "RIFF");
  put_le(out, 0, 4);
  put_tag(out, "WAVE");
  return out;
}

bytes fmt_chunk(uint32_t size, uint32_t channels, uint32_t rate, uint32_t bits) {
  bytes out;
  put_tag(out, "fmt ");
  put_le(out, size, 4);
  put_le(out, 1, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate, 4);
  put_le(out, 1, 2);
  put_le(out, bits, 2);
  return out;
}

bytes chunk(const char* id, uint32_t size, const bytes& body) {
  bytes out;
  put_tag(out, id);
  put_le(out, size, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes square_wave(size_t n, size_t half) {
  bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (i / half) % 2 ? 0 : 255;
  return out;
}

struct wav_case {
  const char* why;
  bytes file;
  size_t samples;  // what wav_load returns; 0 for none
};

const wav_case wav_cases[] = {
    // Sizes with bit 31 set: read as a signed seek they would step back onto the same chunk.
    {"LIST chunk of size 0xFFFFFFF8 (minus 8)",
     concat({riff_header(), chunk("LIST", 0xFFFFFFF8, {}), chunk("data", 4, {1, 2, 3, 4})}), 0},
    {"LIST chunk of size 0x80000000",
     concat({riff_header(), chunk("LIST", 0x80000000, {}), chunk("data", 4, {1, 2, 3, 4})}), 0},
    {"fmt chunk of size 0xFFFFFFFF",
     concat({riff_header(), fmt_chunk(0xFFFFFFFF, 1, 44100, 8), chunk("data", 2, {1, 2})}), 0},
    // A data chunk that claims 4 GiB: the samples that are there, no 4 GiB allocation.
    {"data chunk of size 0xFFFFFFFF",
     concat({riff_header(), fmt_chunk(16, 1, 44100, 8), chunk("data", 0xFFFFFFFF, {7, 8, 9})}), 3},
    {"16-bit stereo data of 3 bytes",
     concat({riff_header(), fmt_chunk(16, 2, 44100, 16), chunk("data", 3, {1, 2, 3})}), 0},
    {"file ends inside the fmt chunk", concat({riff_header(), bytes{'f', 'm', 't', ' ', 16, 0}}),
     0},
};

TEST_F(FuzzRegression, WavLoadEndsOnHostileChunkSizes) {
  scoped_temp_dir dir;
  for (const wav_case& c : wav_cases) {
    SCOPED_TRACE(c.why);
    write_file("hostile.wav", c.file);
    int32_t rate = 0;
    EXPECT_EQ(c.samples, wav_load("hostile.wav", rate).size());
  }
}

// Recordings too short or too slow for the windows, and settings no user should give but any
// user can: the decoder must end without reading outside its buffers, whatever it returns.
struct decode_case {
  const char* why;
  uint32_t rate;
  size_t n_samples;
  int32_t smoothing, mid, threshold;
};

constexpr int32_t big = std::numeric_limits<int32_t>::max();
constexpr int32_t small = std::numeric_limits<int32_t>::min();

const decode_case decode_cases[] = {
    {"three samples", 44100, 3, 3, 1400, -1},
    {"fewer samples than the baseline window", 44100, 30, 3, 1400, -1},
    {"smoothing longer than the recording", 44100, 2000, 100000, 1400, -1},
    {"largest smoothing", 44100, 2000, big, 1400, -1},
    {"negative smoothing", 44100, 2000, -5, 1400, -1},
    {"smallest smoothing", 44100, 2000, small, 1400, -1},
    {"negative mid", 44100, 2000, 3, -1400, -1},
    {"smallest mid", 44100, 2000, 3, small, -1},
    {"mid of 1 Hz: a window longer than the recording", 44100, 2000, 3, 1, -1},
    {"threshold above the rate", 44100, 2000, 3, 1400, 1000000},
    {"smallest threshold", 44100, 2000, 3, 1400, small},
    {"rate at the bottom of the calibration", 1800, 2000, 3, 1400, -1},
    {"rate of 2^24 - 1 Hz", 0xFFFFFF, 20000, 3, 1400, -1},
    {"rate of 2^31 Hz", 0x80000000u, 2000, 3, 1400, -1},
    {"rate of 4294967295 Hz", 0xFFFFFFFFu, 2000, 3, 1400, -1},
};

TEST_F(FuzzRegression, DecodersEndOnHostileRecordingsAndSettings) {
  scoped_temp_dir dir;
  for (const decode_case& c : decode_cases) {
    SCOPED_TRACE(c.why);
    write_file("r.wav", concat({riff_header(), fmt_chunk(16, 1, c.rate, 8),
                                chunk("data", static_cast<uint32_t>(c.n_samples),
                                      square_wave(c.n_samples, 9))}));
    for (int32_t baud : {300, 600, 1200}) {
      std::vector<uint8_t> out;
      const int32_t n = decode_wav(out, "r.wav", baud, c.smoothing, c.mid, c.threshold, false);
      EXPECT_GE(n, -1);
      if (n >= 0) {
        EXPECT_EQ(out.size(), static_cast<size_t>(n));
      }
      std::vector<uint8_t> matched_out;
      const int32_t m = decode_wav_matched(matched_out, "r.wav", baud);
      EXPECT_GE(m, -1);
      if (m >= 0) {
        EXPECT_EQ(matched_out.size(), static_cast<size_t>(m));
      }
    }
  }
}

// Blocks and records whose header or data runs past the end of the image. The images are
// vectors of exactly their size, so a read past the end is seen by AddressSanitizer.
struct image_case {
  const char* why;
  bytes image;
};

const image_case block300_cases[] = {
    {"sync byte as the last byte", {0xFF, 0xFF, 0x01}},
    {"header cut after the tape name", {0x01, 0x01, 0x01, 'C', 'U', 'T', ' ', ' ', ' ', '.', 'B'}},
    {"header whole, no data sum",
     {0x01, 0x01, 0x01, 'C', 'U', 'T', ' ', ' ', ' ', '.', 'B', 0x01, 0x02, 0x06, 0x00, 0x00, 0x41,
      0x42}},
    {"data length 0 (256 bytes) with 3 bytes after the header",
     {0x01, 0x01, 0x01, 'C', 'U', 'T', ' ', ' ', ' ', '.', 'B', 0x01, 0x00, 0x06, 0x00, 0x00, 1, 2,
      3}},
};

const image_case record1200_cases[] = {
    {"sync byte as the last byte", {0x55, 0x55, 0xAA}},
    {"header cut inside the tape name", {0xAA, 0x06, 0x00, 0x06, 0x01, 0, 0, 0, 0, 'C', 'U'}},
    {"main range of 65536 bytes with 2 present",
     {0xAA, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 'C', 'U', 'T', ' ', ' ', ' ', '.', 'B', 1, 2}},
    {"extra range past the end",
     {0xAA, 0x06, 0x00, 0x06, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 'C', 'U', 'T', ' ', ' ', ' ', '.', 'S',
      1}},
    {"main end below main start", {0xAA, 0x06, 0x01, 0x05, 0x00, 0, 0, 0, 0, 'C', 'U', 'T', ' ',
                                   ' ', ' ', '.', 'B', 1, 0xF0}},
};

TEST_F(FuzzRegression, ExtractorsStayInsideCutImages) {
  scoped_temp_dir dir;
  for (const image_case& c : block300_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_GE(extract_300(c.image), -1);
  }
  for (const image_case& c : record1200_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_GE(extract_1200(c.image), 0);
  }
}

// Tape names that are "." or ".." once their spaces are dropped must not write outside (or
// over) the working directory: their leading '.' becomes '_', and the empty name is not made.
TEST_F(FuzzRegression, TapeNamesOfDotsWriteNothingOutside) {
  scoped_temp_dir dir;
  ::mkdir("cwd", 0755);
  ASSERT_EQ(0, ::chdir("cwd"));
  for (const char* name : {"     ..", "      .", "        "}) {
    SCOPED_TRACE(name);
    tape_name tape{};
    for (size_t i = 0; i < tape.size(); ++i) tape[i] = name[i] ? uint8_t(name[i]) : ' ';
    bytes image;
    build_block300(image, tape, 1, 1, 1, 0x0600, bytes{0x41}, 1);
    bytes record;
    build_record1200(record, tape, 0x0600, 0x0600, bytes{0x41}, 0, 0, std::nullopt);
    // Dots become a name of their own; spaces alone name no file, which is lost and so fails.
    const bool spaces = std::string_view(name) == "        ";
    EXPECT_EQ(spaces, extract_300(image) < 0);
    EXPECT_EQ(spaces, extract_1200(record) < 0);
  }
  ASSERT_EQ(0, ::chdir(".."));
  // Only the working directory itself is beside it.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    entries += e.is_regular_file();
  EXPECT_EQ(0u, entries);
}

constexpr int32_t either = -2;  // an address the reader need not handle: -1 or a length

struct srec_case {
  const char* why;
  std::string text;
  int32_t length;  // srec_load's result
};

const srec_case srec_cases[] = {
    // Addresses where lowest + length no longer fits a signed 32-bit value.
    {"S3 record at 0x7FFFFFFF", "S3097FFFFFFF01020304FF\r\n", -1},
    {"S3 record at 0xFFFFFFF0", "S309FFFFFFF001020304FF\r\n", either},
    {"S3 record ending at 0x7FFFFFFF", "S3097FFFFFFB01020304FF\r\n", 4},
    {"count byte below the address size", "S1020600FF\r\n", -1},
    {"count byte of 255 on a short line", "S1FF060041\r\n", -1},
    {"line of 1000 characters", "S1" + std::string(998, '0') + "\r\n", -1},
};

TEST_F(FuzzRegression, SrecLoadOnAddressesAtTheEdges) {
  scoped_temp_dir dir;
  std::vector<uint8_t> image(1048576);
  for (const srec_case& c : srec_cases) {
    SCOPED_TRACE(c.why);
    write_text("edge.s19", c.text);
    int32_t lowest = 0;
    const int32_t n = srec_load("edge.s19", image, lowest, false);
    if (c.length == either) {
      EXPECT_TRUE(n == -1 || n >= 1) << n;
    } else {
      EXPECT_EQ(c.length, n);
    }
  }
}

// A text of one line far longer than a chunk: the chunks must take all of it, and the
// composition must end.
TEST_F(FuzzRegression, TextWithoutLineEndsIsChunkedToTheEnd) {
  const bytes text(100000, 'T');
  std::span<const uint8_t> rest(text);
  std::array<uint8_t, 256> chunk_buffer{};
  size_t taken = 0;
  while (!rest.empty()) {
    const size_t before = rest.size();
    const int32_t n = split_text_chunk(chunk_buffer, rest);
    ASSERT_LT(rest.size(), before);
    ASSERT_LE(n, 255);
    taken += before - rest.size();
  }
  EXPECT_EQ(text.size(), taken);
  std::vector<uint8_t> blocks;
  const tape_name name{'L', 'O', 'N', 'G', ' ', ' ', '.', 'S'};
  EXPECT_GT(compose_text(blocks, 300, name, text), 100000);
}

// Composed texts must come back line for line. The format cannot carry two kinds of chunk: a
// text block of a single byte and one whose data begins 0xFF 0xFF (the end chunk's mark) are
// never written back, so a text of one empty line, or one that begins with two 0xFF bytes, does
// not survive any tape. Everywhere else the chunks must be cut so that they do not come out so.
struct lost_line_case {
  const char* why;
  std::string text;
};

const lost_line_case lost_line_cases[] = {
    // The chunk before it is full, and the long line after it does not fit beside it: a chunk
    // of the empty line alone would be one byte.
    {"an empty line between a full chunk and a long line",
     std::string(254, 'A') + "\n" + "\n" + std::string(300, 'B') + "\n"},
    {"an empty line at the end, after a full chunk", std::string(254, 'A') + "\n" + "\n"},
    {"a line that begins with two 0xFF bytes after another line", "FIRST\n\xFF\xFF NEXT\n"},
    {"NUL line ends", std::string("ONE\0TWO\0", 8)},
};

// The file the extractor writes for a composed text: every line end one CR LF.
std::string crlf_lines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0' || c == '\n' || c == '\r') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(FuzzRegression, ComposedTextComesBackWithEveryLine) {
  for (const lost_line_case& c : lost_line_cases) {
    SCOPED_TRACE(c.why);
    scoped_temp_dir dir;
    const bytes text(c.text.begin(), c.text.end());
    bytes tape;
    const tape_name name{'L', 'I', 'N', 'E', 'S', ' ', '.', 'S'};
    ASSERT_GT(compose_text(tape, 300, name, text), 0);
    ASSERT_GE(extract_300(tape), 0);
    EXPECT_EQ(crlf_lines(c.text), read_text(dir.file("LINES.S")));
  }
}

}  // namespace
