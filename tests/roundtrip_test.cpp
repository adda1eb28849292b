// Files to tape and back through the built fsktape: every kind of file is composed into a tape
// image and a WAV, the WAV is decoded again, and what comes back must be what went in: the same
// memory contents (loaded and compared as bytes, not as S-record text), the same text, and a
// decoded tape image holding exactly the blocks or the record the WAV was made from. Resampled
// copies (sox) and an independent modem (minimodem) check the audio itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "srecord/srecord.hpp"
#include "tapeformat/compose.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

struct memory_image {
  int32_t lowest = -1;
  std::vector<uint8_t> bytes;
  bool operator==(const memory_image&) const = default;
};

std::ostream& operator<<(std::ostream& os, const memory_image& m) {
  return os << "image of " << m.bytes.size() << " bytes at " << std::hex << m.lowest << std::dec;
}

memory_image load(const std::string& path) {
  memory_image m;
  std::vector<uint8_t> buffer(1 << 20, 0);
  int32_t lowest = -1;
  int32_t n = srec_load(path, buffer, lowest, true);
  if (n <= 0) return m;
  m.lowest = lowest;
  m.bytes.assign(buffer.begin(), buffer.begin() + n);
  return m;
}

void write_program(const std::string& path, const memory_image& m) {
  ASSERT_EQ(static_cast<int32_t>(m.bytes.size()),
            srec_create(path, m.bytes, static_cast<uint32_t>(m.lowest)));
}

// Bytes that look like what a decoder hunts for (sync bytes, leader bytes, the end mark) among
// ordinary ones, so that a block found in the wrong place shows.
std::vector<uint8_t> awkward_bytes(size_t n, int seed) {
  const uint8_t specials[] = {0x01, 0xFF, 0x55, 0xAA, 0xF0, 0x00, 0x10};
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = i % 5 == 0 ? specials[(i / 5 + static_cast<size_t>(seed)) % 7]
                      : static_cast<uint8_t>(i * 13 + static_cast<size_t>(seed) * 29);
  return v;
}

// A BASIC program image from 0x70: the work area, a variable range 0x00A0..0x00AF (words at
// 0x72 and 0x76) and a program range 0x0100..0x0190 (word at 0x74, and at 0x78 its end minus 1),
// laid out as the machine's own work area has them.
memory_image basic_program() {
  memory_image m{0x70, std::vector<uint8_t>(0x0191 - 0x70, 0)};
  const uint8_t work_area[16] = {0x50, 0x0B, 0x00, 0xA0, 0x01, 0x00, 0x00, 0xAF,
                                 0x01, 0x8F, 0xAF, 0xFF, 0x01, 0x8F, 0x04, 0x55};
  std::copy(std::begin(work_area), std::end(work_area), m.bytes.begin());
  std::vector<uint8_t> vars = awkward_bytes(16, 3);
  std::copy(vars.begin(), vars.end(), m.bytes.begin() + (0xA0 - 0x70));
  std::vector<uint8_t> program = awkward_bytes(0x91, 4);
  std::copy(program.begin(), program.end(), m.bytes.begin() + (0x100 - 0x70));
  return m;
}

// Text with an empty line, CR LF and LF line ends, lines no chunk holds, and at its end a line
// whose cut must not leave its line end alone in a chunk.
std::string sample_text() {
  std::string s = "FIRST LINE\r\n\r\nTHIRD LINE, AFTER AN EMPTY ONE\n";
  for (int i = 0; i < 8; ++i)
    s += "LINE " + std::to_string(i) + " OF SOME LENGTH TO FILL A CHUNK\n";
  s += std::string(300, 'L') + "\n";
  s += "A SHORT LINE\n";
  s += std::string(255, 'E') + "\n";
  return s;
}

// The text as extraction writes it: every line end stored as CR LF.
std::string with_crlf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (s[i] == '\n') out += '\r';
    out += s[i];
  }
  return out;
}

// One block or record of a composed tape image: its leader length and its bytes from the sync
// byte on.
struct tape_unit {
  size_t leader;
  std::vector<uint8_t> tail;
};

// Cuts a composed tape image into its blocks (300 baud) or records (1200 baud). A type-0 block
// with data length 0 is the block without data; composition writes no other.
std::vector<tape_unit> split_units(const std::vector<uint8_t>& image, int32_t baud) {
  std::vector<tape_unit> units;
  size_t p = 0;
  while (p < image.size()) {
    size_t leader = baud == 300 ? 65 : 255;
    size_t s = p + leader;
    if (s + 17 > image.size()) {
      ADD_FAILURE() << "unit at " << p << " cut short";
      break;
    }
    size_t size;
    if (baud == 300) {
      size_t n = image[s + 12] != 0 ? image[s + 12] : (image[s + 1] == 0 ? 0 : 256);
      size = 17 + n;
    } else {
      auto word = [&](size_t at) { return int(image[s + at]) << 8 | image[s + at + 1]; };
      int v = std::max(0, word(3) - word(1) + 1);
      int first = word(5) != 0 ? word(5) + 1 : 0;
      int m = word(7) != 0 ? std::max(0, word(7) - first + 1) : 0;
      size = 18 + static_cast<size_t>(v + m);
    }
    units.push_back({leader, {image.begin() + static_cast<std::ptrdiff_t>(s),
                              image.begin() + static_cast<std::ptrdiff_t>(s + size)}});
    p = s + size;
  }
  return units;
}

// Up to 8 bytes from offset at, in hex, for failure messages.
std::string hex_bytes(const std::vector<uint8_t>& bytes, size_t at) {
  std::string s;
  char buf[4];
  for (size_t i = at; i < bytes.size() && i < at + 8; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", bytes[i]);
    s += buf;
  }
  return s.empty() ? "(none)" : s;
}

// The decoded image must be the composed one, but for leader bytes lost at the start of a
// leader while the decoder locks on after a silence.
void expect_same_units(const std::vector<uint8_t>& composed, const std::vector<uint8_t>& decoded,
                       int32_t baud, const std::string& what) {
  uint8_t leader_byte = baud == 300 ? 0xFF : 0x55;
  size_t p = 0;
  for (const tape_unit& u : split_units(composed, baud)) {
    size_t k = 0;
    while (p < decoded.size() && decoded[p] == leader_byte && k < u.leader) ++p, ++k;
    ASSERT_LE(p + u.tail.size(), decoded.size()) << what << ": decoded image ends early";
    ASSERT_TRUE(std::equal(u.tail.begin(), u.tail.end(),
                           decoded.begin() + static_cast<std::ptrdiff_t>(p)))
        << what << ": block or record at decoded offset " << p << " differs; decoded "
        << hex_bytes(decoded, p) << ", composed " << hex_bytes(u.tail, 0);
    p += u.tail.size();
  }
  EXPECT_EQ(decoded.size(), p) << what << ": bytes after the last block";
}

// The tape image compose_binary makes of a memory image: what image_to_wav sends.
std::vector<uint8_t> binary_tape(const memory_image& m, int32_t baud, const tape_name& name) {
  std::vector<uint8_t> out;
  EXPECT_GE(compose_binary(out, baud, name, m.lowest, m.bytes), 0);
  return out;
}

// File to tape: fsktape [-1200] inputs...; the outputs are named after the first input.
void to_tape(int32_t baud, const std::vector<std::string>& inputs) {
  std::vector<std::string> args;
  if (baud != 300) args.push_back("-" + std::to_string(baud));
  args.insert(args.end(), inputs.begin(), inputs.end());
  run_result r = run_cli(args);
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_TRUE(file_exists(inputs[0] + ".bin"));
  ASSERT_TRUE(file_exists(inputs[0] + ".wav"));
}

// Tape to files: removes what an earlier decoding left (so nothing stale can pass), decodes the
// WAV at baud and returns the decoded tape image.
std::vector<uint8_t> from_tape(const std::string& wav, int32_t baud,
                               const std::vector<std::string>& files) {
  for (const std::string& f : files) std::filesystem::remove(f);
  std::filesystem::remove(wav + ".bin");
  run_result r = run_cli({"-" + std::to_string(baud), wav});
  EXPECT_EQ(0, r.status) << wav << " at " << baud << ": " << r.err;
  return read_file(wav + ".bin");
}

// Resamples a WAV with sox; returns the new name. The filter is minimum-phase, as a tape deck's
// and a sound card's are: a linear-phase one rings before the first edge that follows a second of
// digital silence, which no recording holds and which can mislead the edge choice at 22050 Hz.
// No dither (the output is the same on every run) and headroom against clipping.
std::string resampled(const std::string& wav, int rate) {
  std::string out = "r" + std::to_string(rate) + "_" + wav;
  run_result r = run_command({"sox", "-D", "-G", wav, out, "rate", "-M", std::to_string(rate)});
  EXPECT_EQ(0, r.status) << r.err;
  return out;
}

const int32_t program_bauds[] = {300, 1200};

// The binary program round trip at one baud, from the WAVs given (the original and resampled).
void binary_round_trip(int32_t baud, bool resample) {
  memory_image prog{0x1000, awkward_bytes(600, 1)};  // three blocks at 300 baud
  write_program("prog.s19", prog);
  to_tape(baud, {"prog.s19"});
  std::vector<uint8_t> tape = read_file("prog.s19.bin");
  EXPECT_EQ(binary_tape(prog, baud, name_of("PROG  .B")), tape);
  std::vector<std::string> wavs = {"prog.s19.wav"};
  if (resample) wavs = {resampled("prog.s19.wav", 48000), resampled("prog.s19.wav", 22050)};
  for (const std::string& wav : wavs) {
    std::string what = wav + " at " + std::to_string(baud);
    std::vector<uint8_t> decoded = from_tape(wav, baud, {"PROG.B"});
    EXPECT_EQ(prog, load("PROG.B")) << what;
    expect_same_units(tape, decoded, baud, what);
  }
}

TEST(RoundTrip, BinaryProgram) {
  scoped_temp_dir dir;
  for (int32_t baud : program_bauds) binary_round_trip(baud, false);
}

TEST(RoundTrip, BinaryProgramResampled) {
  REQUIRE_PEER("sox");
  scoped_temp_dir dir;
  for (int32_t baud : program_bauds) binary_round_trip(baud, true);
}

// The BASIC round trip: the tape image holds the BASIC blocks (or record), while the WAV holds the
// memory image from 0x70 as a binary program, which is what comes back.
void basic_round_trip(int32_t baud, bool resample) {
  memory_image prog = basic_program();
  write_program("game.s19", prog);
  to_tape(baud, {"game.s19"});
  tape_name name = baud == 300 ? name_of("GAME  .B") : name_of("GAME  .S");
  std::vector<uint8_t> basic_tape;
  ASSERT_GE(compose_basic(basic_tape, baud, name, prog.lowest, prog.bytes), 0);
  EXPECT_EQ(basic_tape, read_file("game.s19.bin")) << "the tape image holds the BASIC blocks";
  std::vector<std::string> wavs = {"game.s19.wav"};
  if (resample) wavs = {resampled("game.s19.wav", 48000), resampled("game.s19.wav", 22050)};
  std::string file = baud == 300 ? "GAME.B" : "GAME.S";
  for (const std::string& wav : wavs) {
    std::string what = wav + " at " + std::to_string(baud);
    std::vector<uint8_t> decoded = from_tape(wav, baud, {file});
    EXPECT_EQ(prog, load(file)) << what;
    expect_same_units(binary_tape(prog, baud, name), decoded, baud, what);
  }
}

TEST(RoundTrip, BasicProgram) {
  scoped_temp_dir dir;
  for (int32_t baud : program_bauds) basic_round_trip(baud, false);
}

TEST(RoundTrip, BasicProgramResampled) {
  REQUIRE_PEER("sox");
  scoped_temp_dir dir;
  for (int32_t baud : program_bauds) basic_round_trip(baud, true);
}

// The sample text, and one whose last empty line follows a chunk filled to the last byte: a
// chunk of that empty line alone would not be written back.
void text_round_trip(bool resample) {
  std::string text = sample_text();
  std::string full = std::string(99, 'A') + "\n" + std::string(154, 'B') + "\n\n";
  write_text("notes.txt", text);
  write_text("full.txt", full);
  to_tape(300, {"notes.txt", "full.txt"});
  std::vector<uint8_t> tape = read_file("notes.txt.bin");
  std::vector<std::string> wavs = {"notes.txt.wav"};
  if (resample) wavs = {resampled("notes.txt.wav", 48000), resampled("notes.txt.wav", 22050)};
  for (const std::string& wav : wavs) {
    std::vector<uint8_t> decoded = from_tape(wav, 300, {"NOTES.S", "FULL.S"});
    EXPECT_EQ(with_crlf(text), read_text("NOTES.S")) << wav;
    EXPECT_EQ(with_crlf(full), read_text("FULL.S")) << wav;
    expect_same_units(tape, decoded, 300, wav);
  }
}

TEST(RoundTrip, Text) {
  scoped_temp_dir dir;
  text_round_trip(false);
}

TEST(RoundTrip, TextResampled) {
  REQUIRE_PEER("sox");
  scoped_temp_dir dir;
  text_round_trip(true);
}

// Two binary programs and a text on one tape: each file comes back on its own, and the block
// without data that ends a binary file does not hide the first block of the next one. The text's
// last line has no line end; it comes back with one rather than being lost.
void several_files_round_trip(bool resample) {
  memory_image one{0x0600, awkward_bytes(300, 5)};
  memory_image two{0x2000, awkward_bytes(40, 6)};
  std::string text = "A SHORT NOTE\nON TWO LINES";
  write_program("one.s19", one);
  write_program("two.s19", two);
  write_text("readme.txt", text);
  to_tape(300, {"one.s19", "two.s19", "readme.txt"});
  std::vector<uint8_t> tape = read_file("one.s19.bin");
  std::vector<std::string> wavs = {"one.s19.wav"};
  if (resample) wavs = {resampled("one.s19.wav", 48000), resampled("one.s19.wav", 22050)};
  for (const std::string& wav : wavs) {
    std::vector<uint8_t> decoded = from_tape(wav, 300, {"ONE.B", "TWO.B", "README.S"});
    EXPECT_EQ(one, load("ONE.B")) << wav;
    EXPECT_EQ(two, load("TWO.B")) << wav;
    EXPECT_EQ(with_crlf(text + "\n"), read_text("README.S")) << wav;
    expect_same_units(tape, decoded, 300, wav);
  }
}

TEST(RoundTrip, SeveralFilesOnOneTape) {
  scoped_temp_dir dir;
  several_files_round_trip(false);
}

TEST(RoundTrip, SeveralFilesOnOneTapeResampled) {
  REQUIRE_PEER("sox");
  scoped_temp_dir dir;
  several_files_round_trip(true);
}

// What minimodem hears in a WAV: each block's or record's bytes from its sync byte on must come
// out exactly and in order; only the leader bytes between them may be lost or garbled while the
// modem locks on after a silence.
void expect_peer_hears(const std::string& wav, int32_t baud, const std::vector<uint8_t>& tape) {
  run_result r = run_command({"sh", "-c",
                              "minimodem --rx -q -f " + wav + " " + std::to_string(baud) +
                                  " -M 2400 -S 1200 --startbits 1 --stopbits 2 -8 > heard.bin"});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<uint8_t> heard = read_file("heard.bin");
  size_t p = 0;
  for (const tape_unit& u : split_units(tape, baud)) {
    auto found = std::search(heard.begin() + static_cast<std::ptrdiff_t>(p), heard.end(),
                             u.tail.begin(), u.tail.end());
    ASSERT_NE(heard.end(), found) << wav << ": block or record after heard offset " << p;
    size_t at = static_cast<size_t>(found - heard.begin());
    EXPECT_LE(at - p, u.leader) << wav << ": more than a leader before offset " << at;
    p = at + u.tail.size();
  }
}

TEST(RoundTrip, MinimodemHearsTheTapeImage) {
  REQUIRE_PEER("minimodem");
  scoped_temp_dir dir;
  memory_image prog{0x0600, awkward_bytes(300, 7)};
  write_program("prog.s19", prog);
  write_text("notes.txt", sample_text());
  for (int32_t baud : program_bauds) {
    to_tape(baud, {"prog.s19"});
    expect_peer_hears("prog.s19.wav", baud, read_file("prog.s19.bin"));
  }
  to_tape(300, {"notes.txt"});
  expect_peer_hears("notes.txt.wav", 300, read_file("notes.txt.bin"));
}

}  // namespace
