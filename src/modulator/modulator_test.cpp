#include "modulator/modulator.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wavfile/wavfile.hpp"
#include "test_support.hpp"

namespace {

using bytes = std::vector<uint8_t>;
using namespace test_support;

struct run { uint8_t level; size_t length; };

std::vector<run> runs_of(const bytes& samples) {
  std::vector<run> runs;
  for (uint8_t s : samples) {
    if (runs.empty() || runs.back().level != s) runs.push_back({s, 0});
    ++runs.back().length;
  }
  return runs;
}

// The sample stream as letters, one per run: 'h'/'l' for a 9- or 10-sample run high or low
// (half a 2400 Hz cycle), 'H'/'L' for an 18- or 19-sample run (half a 1200 Hz cycle), '?' else.
std::string shape_of(const bytes& samples) {
  std::string shape;
  for (const run& r : runs_of(samples)) {
    bool high = r.level == 255, low = r.level == 0;
    if ((r.length == 9 || r.length == 10) && (high || low)) shape += high ? 'h' : 'l';
    else if ((r.length == 18 || r.length == 19) && (high || low)) shape += high ? 'H' : 'L';
    else shape += '?';
  }
  return shape;
}

// The shape of bit cells written as '0'/'1' characters, `slots` slots to a cell.
std::string shape_of_cells(const std::string& cells, int slots) {
  std::string shape;
  for (char c : cells)
    for (int s = 0; s < slots; ++s) shape += c == '1' ? "hlhl" : "HL";
  return shape;
}

bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  bytes b(n);
  for (uint8_t& x : b) x = uint8_t(gen());
  return b;
}

bytes samples_of_wav(const std::string& path) {
  bytes file = read_file(path);
  return file.size() < 44 ? bytes{} : bytes(file.begin() + 44, file.end());
}

// Runs f in a child process, which starts from this process's accumulator as it is now, and
// returns the bytes f made. This is how one test sees two runs of the program side by side.
template <typename F>
bytes in_child(F f) {
  char name[] = "/tmp/fsktape-child-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    bytes made = f();
    const uint8_t* p = made.data();
    size_t left = made.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w <= 0) std::_Exit(1);
      p += w;
      left -= size_t(w);
    }
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  bytes made = read_file(name);
  ::unlink(name);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return made;
}

// ---- half-cycles and bit cells ----

TEST(EmitHalfCycle, LengthsFollowTheRunPattern) {
  // Six of 9 and one of 10 from start-up, then the period of 16 for ever.
  const int expected[] = {9, 9, 9, 9, 9, 9, 10,
                          9, 9, 9, 9, 10, 9, 9, 9, 9, 10, 9, 9, 9, 9, 9, 10,
                          9, 9, 9, 9, 10, 9, 9, 9, 9, 10, 9, 9, 9, 9, 9, 10};
  bytes out;
  int first_sixteen = 0;
  for (size_t i = 0; i < std::size(expected); ++i) {
    uint8_t level = i % 2 ? 0 : 255;
    size_t before = out.size();
    int32_t length = emit_half_cycle(out, level);
    EXPECT_EQ(expected[i], length) << "half-cycle " << i;
    ASSERT_EQ(before + size_t(length), out.size());
    EXPECT_TRUE(std::all_of(out.begin() + long(before), out.end(), [&](uint8_t s) { return s == level; }));
    if (i < 16) first_sixteen += length;
  }
  EXPECT_EQ(146, first_sixteen);
}

TEST(ModulateBit, CellsAt300BaudAre146Then147) {
  bytes out;
  EXPECT_EQ(146, modulate_bit(out, 300, 1));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(147, modulate_bit(out, 300, i % 3 == 0)) << "cell " << i + 1;
}

// At 600 and 1200 baud a cell is 2 and 1 slots: the lengths vary, but every 16 half-cycles
// after the first sixteen still make 147 samples.
struct cell_case { int32_t baud; int32_t shortest; int cells_per_147; };
const cell_case cell_cases[] = {{600, 73, 2}, {1200, 36, 4}};

TEST(ModulateBit, CellsAtFasterRatesAverageOutTo147) {
  for (const cell_case& c : cell_cases) {
    bytes out;
    std::vector<int32_t> lengths;
    for (int i = 0; i < 48; ++i) lengths.push_back(modulate_bit(out, c.baud, i % 2));
    // Skip the first sixteen half-cycles of the process (146 samples).
    for (size_t i = size_t(c.cells_per_147); i + size_t(c.cells_per_147) <= lengths.size();
         i += size_t(c.cells_per_147)) {
      int32_t sum = 0;
      for (int k = 0; k < c.cells_per_147; ++k) {
        int32_t n = lengths[i + size_t(k)];
        EXPECT_TRUE(n == c.shortest || n == c.shortest + 1) << c.baud << " cell " << i + size_t(k);
        sum += n;
      }
      EXPECT_EQ(147, sum) << c.baud << " from cell " << i;
    }
  }
}

// ---- byte frames ----

// Frames written as their cells: start bit, d0 .. d7, two stop bits.
struct frame_case { uint8_t value; const char* cells; };
const frame_case frame_cases[] = {
  {0x00, "00000000011"},  // nine cells of 1200 Hz, then two of 2400 Hz
  {0xFF, "01111111111"},  // one cell of 1200 Hz, then ten of 2400 Hz
  {0x01, "01000000011"},  // least significant bit first
  {0x80, "00000000111"},
  {0xA5, "01010010111"},
};

TEST(ModulateByte, FramesHaveTheirCellsInOrder) {
  const int32_t bauds[] = {300, 600, 1200};
  for (int32_t baud : bauds) {
    bytes warm;
    modulate_byte(warm, baud, 0x55);  // past the shorter first frame of the run
    for (const frame_case& c : frame_cases) {
      bytes out;
      int32_t n = modulate_byte(out, baud, c.value);
      ASSERT_EQ(size_t(n), out.size());
      EXPECT_EQ(shape_of_cells(c.cells, 1200 / baud), shape_of(out))
          << "byte " << int(c.value) << " at " << baud;
      if (baud == 300) {
        EXPECT_EQ(1617, n) << "byte " << int(c.value);
      }
    }
  }
}

TEST(ModulateByte, FirstFrameOfTheRunIs1616At300Baud) {
  bytes out;
  EXPECT_EQ(1616, modulate_byte(out, 300, 0x00));
  EXPECT_EQ(1617, modulate_byte(out, 300, 0x00));
}

TEST(ModulateBytes, AppendsFramesOneAfterAnother) {
  bytes out = {7};  // what the caller holds already stays in front
  EXPECT_EQ(0, modulate_bytes(out, 1200, {}));
  ASSERT_EQ(bytes{7}, out);
  const bytes data = {0x00, 0xFF};
  int32_t n = modulate_bytes(out, 1200, data);
  ASSERT_EQ(size_t(n) + 1, out.size());
  EXPECT_EQ(7, out[0]);
  EXPECT_EQ(shape_of_cells("0000000001101111111111", 1), shape_of(bytes(out.begin() + 1, out.end())));
}

TEST(Modulator, UnsupportedBaudTouchesNothing) {
  scoped_temp_dir dir;
  const int32_t bad[] = {0, 150, 2400, -300};
  for (int32_t baud : bad) {
    bytes out = {1, 2};
    const bytes data = {0x41};
    EXPECT_EQ(-1, modulate_bit(out, baud, 1)) << baud;
    EXPECT_EQ(-1, modulate_byte(out, baud, 0x41)) << baud;
    EXPECT_EQ(-1, modulate_bytes(out, baud, data)) << baud;
    EXPECT_EQ(-1, modulated_size(baud, 1)) << baud;
    EXPECT_EQ(-1, bin_to_wav("x.wav", baud, data)) << baud;
    EXPECT_EQ((bytes{1, 2}), out) << baud;
    EXPECT_FALSE(file_exists("x.wav")) << baud;
  }
  // Nothing above moved the accumulator: the run still starts with its 146-sample cell.
  bytes out;
  EXPECT_EQ(146, modulate_bit(out, 300, 0));
}

// ---- sizes and silence ----

struct size_case { int32_t baud; int64_t count; int64_t size; };
const size_case size_cases[] = {
  {300, 1, 1760}, {600, 1, 880}, {1200, 1, 440},
  {300, 0, 0},    {600, 0, 0},   {1200, 0, 0},
  {300, 1048576, 1845493760},  // a full 1 MiB tape image
  {300, 2000000, 3520000000},  // beyond 32 bits: no overflow
};

TEST(ModulatedSize, IsTheWorstCaseOfTenSamplesAHalfCycle) {
  for (const size_case& c : size_cases)
    EXPECT_EQ(c.size, modulated_size(c.baud, c.count)) << c.baud << " baud, " << c.count;
  EXPECT_EQ(44100, seconds_to_samples(1));
  EXPECT_EQ(0, seconds_to_samples(0));
  EXPECT_EQ(441000, seconds_to_samples(10));
  EXPECT_EQ(2147449500, seconds_to_samples(48695));  // the most that fits 32 bits
  EXPECT_EQ(-1, seconds_to_samples(48696));
  bytes out;
  EXPECT_EQ(-1, modulate_silence(out, 100000));
  EXPECT_TRUE(out.empty());
}

// 1220338 bytes at 300 baud have a worst case of 2147794880 samples, past a 32-bit count.
TEST(ModulateBytes, RefusesInputWhoseCountCouldOverflow) {
  const bytes huge(1220338, 0x00);
  bytes out = {5};
  EXPECT_EQ(-1, modulate_bytes(out, 300, huge));
  EXPECT_EQ(bytes{5}, out);
  EXPECT_EQ(146, modulate_bit(out, 300, 0));  // and the accumulator did not move
}

TEST(ModulatedSize, BoundsWhatModulateBytesWrites) {
  const bytes all_ones(64, 0xFF);  // the most half-cycles a frame can have
  for (int32_t baud : {300, 600, 1200}) {
    bytes out;
    int32_t n = modulate_bytes(out, baud, all_ones);
    EXPECT_LE(n, modulated_size(baud, 64)) << baud;
  }
}

// The exact count, from wherever the accumulator stands (the first half-cycles of the process
// included), without moving it.
TEST(ModulatedSamples, IsWhatModulateBytesAppendsNext) {
  for (size_t n : {0, 1, 2, 7, 33}) {
    for (int32_t baud : {300, 600, 1200}) {
      const int64_t expected = modulated_samples(baud, int64_t(n));
      EXPECT_EQ(expected, modulated_samples(baud, int64_t(n)));  // nothing moved
      bytes out;
      EXPECT_EQ(expected, modulate_bytes(out, baud, random_bytes(n, uint32_t(n))))
          << n << " bytes at " << baud;
    }
    bytes odd;
    modulate_bit(odd, 1200, 1);  // two half-cycles of four: the pattern's phase moves on
  }
  EXPECT_EQ(-1, modulated_samples(2400, 1));
  EXPECT_EQ(-1, modulated_samples(300, -1));
}

TEST(ModulateSilence, WritesLowSamplesAndLeavesThePatternAlone) {
  bytes with_silence;
  EXPECT_EQ(0, modulate_silence(with_silence, 0));
  EXPECT_TRUE(with_silence.empty());
  EXPECT_EQ(0, modulate_silence(with_silence, -1));
  EXPECT_TRUE(with_silence.empty());

  const bytes before = {0x12, 0x34, 0x56};
  const bytes after = {0x9A};
  bytes plain = in_child([&] {
    bytes out;
    modulate_bytes(out, 1200, before);
    modulate_bytes(out, 1200, after);
    return out;
  });
  modulate_bytes(with_silence, 1200, before);
  size_t cut = with_silence.size();
  EXPECT_EQ(44100, modulate_silence(with_silence, 1));
  ASSERT_EQ(cut + 44100, with_silence.size());
  EXPECT_TRUE(std::all_of(with_silence.begin() + long(cut), with_silence.end(), [](uint8_t s) { return s == 0; }));
  modulate_bytes(with_silence, 1200, after);
  with_silence.erase(with_silence.begin() + long(cut), with_silence.begin() + long(cut) + 44100);
  EXPECT_EQ(plain, with_silence);  // the silence did not move the accumulator
}

// ---- bin_to_wav ----

TEST(BinToWav, EmptyInputMakesAnEmptyWav) {
  scoped_temp_dir dir;
  EXPECT_EQ(0, bin_to_wav("e.wav", 300, {}));
  int32_t rate = 0;
  EXPECT_EQ(44u, read_file("e.wav").size());
  EXPECT_TRUE(wav_load("e.wav", rate).empty());
}

TEST(BinToWav, ForeignFileIsRefusedUnchanged) {
  scoped_temp_dir dir;
  const bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'};
  write_file("t.wav", text);
  const bytes data = {1, 2, 3};
  EXPECT_EQ(-1, bin_to_wav("t.wav", 300, data));
  EXPECT_EQ(text, read_file("t.wav"));
}

// Two inputs of one run go into one WAV, and the 9/10 pattern runs on across the seam exactly
// as if they had been one input. The odd lengths put the seam in the middle of a period.
TEST(BinToWav, TwoInputsAccumulateAsOne) {
  for (int32_t baud : {300, 600, 1200}) {
    scoped_temp_dir dir;
    const bytes first = random_bytes(5, 1), second = random_bytes(7, 2);
    bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    bytes one_call = in_child([&] {
      return bin_to_wav("one.wav", baud, both) < 0 ? bytes{} : read_file("one.wav");
    });
    ASSERT_GE(bin_to_wav("two.wav", baud, first), 0);
    ASSERT_GE(bin_to_wav("two.wav", baud, second), 0);
    ASSERT_FALSE(one_call.empty()) << baud;
    EXPECT_EQ(one_call, read_file("two.wav")) << baud;
  }
}

// bin_to_wav modulates and appends in pieces; the WAV must hold exactly the samples that one
// modulate_bytes call makes for the whole input.
TEST(BinToWav, PiecesGiveTheSamplesOfOneCall) {
  for (int32_t baud : {300, 1200}) {
    scoped_temp_dir dir;
    const bytes data = random_bytes(5001, unsigned(baud));
    bytes whole = in_child([&] {
      bytes out;
      modulate_bytes(out, baud, data);
      return out;
    });
    int32_t n = bin_to_wav("p.wav", baud, data);
    ASSERT_EQ(int32_t(whole.size()), n) << baud;
    bytes file = read_file("p.wav");
    ASSERT_EQ(whole.size() + 44, file.size()) << baud;
    EXPECT_EQ(whole, samples_of_wav("p.wav")) << baud;
    EXPECT_EQ(uint32_t(whole.size()), le32_at(file, 40));
  }
}

// An input whose samples would take the WAV past 2^31 - 1 bytes is refused before anything is
// appended, although its first pieces would still fit; one that exactly fills the room goes in.
// The WAV is made sparse to cost no disk.
TEST(BinToWav, InputMustFitTheWavsSizeFields) {
  scoped_temp_dir dir;
  const bytes data = random_bytes(4099, 3);  // three pieces, the last one short
  const size_t count = in_child([&] {
    bytes out;
    modulate_bytes(out, 600, data);
    return out;
  }).size();
  ASSERT_GT(count, 0u);
  ASSERT_GE(wav_append("big.wav", {}), 0);
  const off_t exact = off_t(2147483647 - int64_t(count));
  ASSERT_EQ(0, ::truncate("big.wav", exact + 1));
  EXPECT_EQ(-1, bin_to_wav("big.wav", 600, data));
  EXPECT_EQ(int64_t(exact + 1), file_size("big.wav"));
  ASSERT_EQ(0, ::truncate("big.wav", exact));
  EXPECT_EQ(int32_t(count), bin_to_wav("big.wav", 600, data));  // the refusal moved nothing
  EXPECT_EQ(2147483647, file_size("big.wav"));
}

// ---- peers ----

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(ModulatorPeer, SoxReadsTheWavAs44100HzEightBitMono) {
  REQUIRE_PEER("sox");
  scoped_temp_dir dir;
  const bytes data = random_bytes(100, 4);
  int32_t n = bin_to_wav("s.wav", 300, data);
  ASSERT_GT(n, 0);
  EXPECT_EQ("44100", trimmed(run_command({"sox", "--i", "-r", "s.wav"}).out));
  EXPECT_EQ("8", trimmed(run_command({"sox", "--i", "-b", "s.wav"}).out));
  EXPECT_EQ("1", trimmed(run_command({"sox", "--i", "-c", "s.wav"}).out));
  EXPECT_EQ(std::to_string(n), trimmed(run_command({"sox", "--i", "-s", "s.wav"}).out));
}

// minimodem locks on during the 0xFF leader and may drop its first bytes, so the payload is
// looked for in what it decodes rather than compared from the start.
TEST(ModulatorPeer, MinimodemDecodesTheWavBackToTheBytes) {
  REQUIRE_PEER("minimodem");
  for (const char* baud : {"300", "1200"}) {
    scoped_temp_dir dir;
    bytes tape(32, 0xFF);
    const bytes payload = random_bytes(512, 5);
    tape.insert(tape.end(), payload.begin(), payload.end());
    ASSERT_GE(bin_to_wav("m.wav", std::stoi(baud), tape), 0);
    run_result r = run_command({"minimodem", "--rx", "-q", "-f", "m.wav", baud, "-M",
                                              "2400", "-S", "1200", "--startbits", "1",
                                              "--stopbits", "2", "-8"});
    ASSERT_EQ(0, r.status) << baud << ": " << r.err;
    const std::string want(payload.begin(), payload.end());
    EXPECT_NE(std::string::npos, r.out.find(want))
        << baud << " baud: decoded " << r.out.size() << " bytes, payload not among them";
  }
}

}  // namespace
