/*
 * Exercises the WAV writer and reader, raw and text file access, and the little-endian field
 * helpers on real files, comparing both the returned counts and the stored bytes. Small builders
 * assemble the expected bytes from literal values, so a mistake in the code's own header or field
 * writing cannot also slip into the expectation. Many tests walk a table whose rows carry a `why`
 * text, printed when a check on that row fails. Those tables are built before any test runs, from
 * builders and constants defined above them. The file-size limit, the SIGXFSZ handler and the
 * umask belong to the whole process, so the tests that change them put them back.
 */
#include "wavfile/wavfile.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using bytes = std::vector<uint8_t>;
using namespace test_support;

// Each cast keeps the low 8 bits of the shifted value, so larger arguments are cut silently:
// le16(0x12345) gives 45 23.
bytes le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Joins the parts in the order given. Nothing is put between them, so offsets in a built file are
// plain sums of the part lengths.
bytes cat(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Copies exactly four characters and no terminating NUL; the name must have all four, which is why
// "fmt " is written with its space.
bytes id(const char* four) { return bytes(four, four + 4); }

// The size field is the body's true length and an odd body gets no pad byte, so the next chunk
// starts right after it. A 3-byte body makes an 11-byte chunk.
bytes chunk(const char* name, const bytes& body) {
  return cat({id(name), le32(uint32_t(body.size())), body});
}

// A chunk whose size field says something other than its body's length.
bytes chunk_claiming(const char* name, uint32_t size, const bytes& body) {
  // The body is stored whole whatever `size` says, which lets a row claim more than the file
  // holds.
  return cat({id(name), le32(size), body});
}

// The 16 bytes of a plain "fmt " body, with the derived fields computed consistently. For 2
// channels of 16 bits at 44100 Hz, align is 4 and the byte rate 176400; for 1 channel of 12 bits
// the integer division gives align 1.
bytes fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
  uint32_t align = channels * bits / 8;
  return cat({le16(tag), le16(channels), le32(rate), le32(rate * align), le16(align), le16(bits)});
}

// The size counts "WAVE" and the chunks but not "RIFF" and the size field itself, hence the + 4.
bytes riff(const bytes& chunks) {
  return cat({id("RIFF"), le32(uint32_t(chunks.size() + 4)), id("WAVE"), chunks});
}

// The header this program writes, spelt out byte by byte rather than built by the code under test.
bytes own_header(uint32_t samples) {
  // 36 is the 44-byte header less its first 8 bytes; 5 samples give a RIFF size of 41 and a data
  // size of 5.
  return cat({id("RIFF"), le32(samples + 36), id("WAVE"), id("fmt "), le32(16), le16(1), le16(1),
              le32(44100), le32(44100), le16(1), le16(8), id("data"), le32(samples)});
}

// Samples are given as signed numbers and stored as two's complement, low byte first.
bytes pcm16(std::initializer_list<int> values) {
  bytes b;
  for (int v : values) {
    // The step through uint16_t stops the sign from spreading into the upper half: -1 becomes
    // 0xFFFF and is stored as FF FF.
    bytes pair = le16(uint32_t(uint16_t(int16_t(v))));
    b.insert(b.end(), pair.begin(), pair.end());
  }
  return b;
}

// n must not exceed b.size(), or the end iterator would lie outside the vector.
bytes prefix(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); }

// The first n bytes of a file, without reading the rest (which may be gigabytes).
bytes head_of(const std::string& path, size_t n) {
  // A file that cannot be opened or read gives an empty vector, and a shorter file a shorter one,
  // so a comparison fails cleanly instead of looking at filler zeros.
  bytes b(n);
  int fd = ::open(path.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : ::read(fd, b.data(), n);
  if (fd >= 0) ::close(fd);
  b.resize(got < 0 ? 0 : size_t(got));
  return b;
}

// Neighbouring bytes differ, so lost, repeated or shifted data shows up in a comparison. Values
// wrap at 256: ramp(300, 0) starts again from 0 at index 256.
bytes ramp(size_t n, uint8_t first) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

// ---- writing WAVs ----

TEST(WavAppend, AbsentFileGetsTheOwnHeaderAndSamples) {
  scoped_temp_dir dir;
  // With nothing to open for reading, wav_append hands the whole job to wav_create.
  EXPECT_GE(wav_append("a.wav", ramp(5, 1)), 0);
  EXPECT_EQ(cat({own_header(5), ramp(5, 1)}), read_file("a.wav"));
}

// With an empty span wav_create returns 0 straight after the header, so success here is 0 and not
// a positive count.
TEST(WavCreate, NoSamplesGiveTheBareHeader) {
  scoped_temp_dir dir;
  EXPECT_GE(wav_create("a.wav", {}), 0);
  EXPECT_EQ(own_header(0), read_file("a.wav"));
}

// Counts appended in turn; odd ones check that no pad byte creeps in between appends.
struct append_case { const char* why; std::vector<size_t> counts; };
// The counts 3, 5, 1, 7 give totals 3, 8, 9 and 16, so the last header must say 16 samples and a
// RIFF size of 52. In the row that starts with 0, the first call leaves a 44-byte file, so the
// second one really appends rather than creating.
const append_case append_cases[] = {
  {"one append after the creating one", {4, 6}},
  {"odd counts follow each other directly", {3, 5, 1, 7}},
  {"empty appends change nothing", {2, 0, 0, 3}},
  {"starts from an empty WAV", {0, 9}},
};

// The whole file is compared after each step, because a wrong size in the middle could be hidden
// by a later append.
TEST(WavAppend, SizesAreTheTotalsAfterEveryAppend) {
  for (const append_case& c : append_cases) {
    scoped_temp_dir dir;
    bytes all;
    for (size_t count : c.counts) {
      // The first value depends on the length so far, so the pieces differ from one another: after
      // 4 samples the next piece starts at 29.
      bytes more = ramp(count, uint8_t(all.size() * 7 + 1));
      ASSERT_GE(wav_append("t.wav", more), 0) << c.why;
      all.insert(all.end(), more.begin(), more.end());
      EXPECT_EQ(cat({own_header(uint32_t(all.size())), all}), read_file("t.wav")) << c.why;
    }
  }
}

// A file of size 0 has no header to check; wav_append must take it as absent instead of refusing
// it as foreign.
TEST(WavAppend, ExistingEmptyFileIsCreatedAfresh) {
  scoped_temp_dir dir;
  write_file("e.wav", {});
  EXPECT_GE(wav_append("e.wav", ramp(3, 9)), 0);
  EXPECT_EQ(cat({own_header(3), ramp(3, 9)}), read_file("e.wav"));
}

// Files that are not exactly this program's own WAV form; each must be refused untouched.
struct foreign_case { const char* why; bytes file; };
// Appending would be wrong for all of these, since the writer relies on "data" at offset 36, its
// size at 40 and samples of one byte. With the 18-byte fmt chunk the fmt size at offset 16 already
// differs; with the extra chunk, "LIST" stands where "data" is expected.
const foreign_case foreign_cases[] = {
  {"22050 Hz", riff(cat({chunk("fmt ", fmt_body(1, 1, 22050, 8)), chunk("data", {1, 2})}))},
  {"16-bit", riff(cat({chunk("fmt ", fmt_body(1, 1, 44100, 16)), chunk("data", {1, 2})}))},
  {"stereo", riff(cat({chunk("fmt ", fmt_body(1, 2, 44100, 8)), chunk("data", {1, 2})}))},
  {"18-byte fmt chunk",
   riff(cat({chunk("fmt ", cat({fmt_body(1, 1, 44100, 8), le16(0)})), chunk("data", {1})}))},
  {"a chunk between fmt and data",
   riff(cat({chunk("fmt ", fmt_body(1, 1, 44100, 8)), chunk("LIST", {}), chunk("data", {1})}))},
  {"text", bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
  {"own header cut short", prefix(own_header(0), 43)},
};

TEST(WavAppend, RefusesForeignFilesAndLeavesThemUnchanged) {
  for (const foreign_case& c : foreign_cases) {
    scoped_temp_dir dir;
    write_file("f.wav", c.file);
    EXPECT_EQ(-1, wav_append("f.wav", ramp(4, 1))) << c.why;
    // The return value alone would not show a file that was changed before it was refused.
    EXPECT_EQ(c.file, read_file("f.wav")) << c.why;
  }
}

// The size fields are 32-bit: a WAV may reach 2^31 - 1 bytes and no further. The file is made
// sparse so that the test costs no disk space.
TEST(WavAppend, RefusesToGrowPastTwoGigabytes) {
  scoped_temp_dir dir;
  const int64_t limit = 2147483647;
  ASSERT_GE(wav_create("big.wav", {}), 0);
  // Extends the 44-byte file with a hole. Its header still says 0 samples, which wav_append
  // accepts because it compares the form and not the two sizes.
  ASSERT_EQ(0, ::truncate("big.wav", limit - 10));
  // The room left is 10 bytes, so 11 must be refused before anything is written, while the 10
  // below fill the file exactly to the limit.
  EXPECT_EQ(-1, wav_append("big.wav", ramp(11, 0)));
  EXPECT_EQ(limit - 10, file_size("big.wav"));
  EXPECT_EQ(own_header(0), head_of("big.wav", 44));
  EXPECT_GE(wav_append("big.wav", ramp(10, 0)), 0);
  EXPECT_EQ(limit, file_size("big.wav"));
  EXPECT_EQ(own_header(10), head_of("big.wav", 44));  // sizes move by the count only
}

// ---- write failures ----

// /dev/full accepts the open and fails every write, as a full disk does.
TEST(WriteFailure, EveryWriterReportsMinusOne) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // The line feed makes the text writers go through their translation as well.
  const bytes some = {'a', '\n', 'b'};
  EXPECT_EQ(-1, file_create("/dev/full", some));
  EXPECT_EQ(-1, text_file_create("/dev/full", some));
  EXPECT_EQ(-1, file_append("/dev/full", some));
  EXPECT_EQ(-1, text_file_append("/dev/full", some));
  EXPECT_EQ(-1, wav_create("/dev/full", some));
  // The device reports a size of 0, so wav_append goes on to wav_create, and it is the header
  // write that fails.
  EXPECT_EQ(-1, wav_append("/dev/full", some));
}

// A file-size limit lets the first bytes of a write through and fails the rest, as a disk that
// fills up halfway does. The limit is lifted again at the end of scope.
struct scoped_file_size_limit {
  // Holds the previous limit and handler for the destructor. The limit covers every file the
  // process writes, so an object should live only around the calls under test.
  rlimit old{};
  void (*old_handler)(int);
  explicit scoped_file_size_limit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Set before the limit is lowered, so the signal is already ignored when the first write can
    // exceed it.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
    rlimit lower = old;
    // Only the soft limit moves. The hard limit stays, so the destructor may raise the soft one
    // again without privileges.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Undoes the constructor in the reverse order: the limit goes back first, while SIGXFSZ is still
  // ignored.
  ~scoped_file_size_limit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
};

// Each append starts at byte 100, stores 20 bytes, then fails, and must cut the file back to 100.
TEST(WriteFailure, AppendCutShortLeavesTheFileAsItWas) {
  scoped_temp_dir dir;
  const bytes wav = cat({own_header(56), ramp(56, 0)});  // 100 bytes
  const bytes raw = ramp(100, 3);
  write_file("a.wav", wav);
  write_file("a.bin", raw);
  write_file("a.txt", raw);
  {
    scoped_file_size_limit limit(120);  // 20 of the 50 bytes would fit
    // The samples fail before the size fields are touched, so cutting the length is enough to
    // restore this WAV.
    EXPECT_EQ(-1, wav_append("a.wav", ramp(50, 9)));
    EXPECT_EQ(-1, file_append("a.bin", ramp(50, 9)));
    EXPECT_EQ(-1, text_file_append("a.txt", ramp(50, 9)));
    // Only the result is checked: file_create does not cut back what it wrote before the failure.
    EXPECT_EQ(-1, file_create("new.bin", ramp(150, 9)));
  }
  // The files are compared after the limit has been lifted.
  EXPECT_EQ(wav, read_file("a.wav"));
  EXPECT_EQ(raw, read_file("a.bin"));
  EXPECT_EQ(raw, read_file("a.txt"));
}

// A new WAV cut short by the limit is left as an empty WAV: its header never claims samples the
// file does not hold.
TEST(WriteFailure, CreateCutShortLeavesAnEmptyWav) {
  scoped_temp_dir dir;
  {
    scoped_file_size_limit limit(120);  // the header and 76 of the 150 samples would fit
    // 44 + 76 = 120 bytes go out before the failure; the file is then cut to 44 bytes and its
    // header written again with sizes 0.
    EXPECT_EQ(-1, wav_create("new.wav", ramp(150, 9)));
    // An absent file reaches wav_create through wav_append and must end the same way.
    EXPECT_EQ(-1, wav_append("absent.wav", ramp(150, 9)));
  }
  EXPECT_EQ(own_header(0), read_file("new.wav"));
  EXPECT_EQ(own_header(0), read_file("absent.wav"));
  {
    // 20 bytes of the 44 would be left behind, so the file is cut to length 0 instead, a state
    // from which wav_append can still start afresh.
    scoped_file_size_limit limit(20);  // not even the header fits
    EXPECT_EQ(-1, wav_create("tiny.wav", ramp(5, 9)));
  }
  EXPECT_EQ(bytes{}, read_file("tiny.wav"));
}

// The appending calls fall back to creating the file, and that fails too because the directory is
// missing.
TEST(WriteFailure, UnopenablePathsGiveMinusOne) {
  scoped_temp_dir dir;
  const bytes some = {1, 2, 3};
  EXPECT_EQ(-1, file_create("no/such/dir/x", some));
  EXPECT_EQ(-1, file_append("no/such/dir/x", some));
  EXPECT_EQ(-1, wav_append("no/such/dir/x.wav", some));
  uint8_t room[4];
  EXPECT_EQ(-1, file_read("absent", room));
  // The error must be returned before translation, where a count of -1 turned into size_t would be
  // a huge length.
  EXPECT_EQ(-1, text_file_read("absent", room));
}

TEST(FileCreate, PermissionBitsAre0664) {
  scoped_temp_dir dir;
  // A usual mask such as 022 would turn 0664 into 0644 and hide what the code asked for.
  mode_t old = ::umask(0);
  int32_t raw = file_create("raw", bytes{1});
  int32_t wav = wav_append("w.wav", bytes{1});
  ::umask(old);
  // The results are kept and checked only here, after the umask is restored: a failing ASSERT
  // returns from the test at once and would leave the mask at 0.
  ASSERT_GE(raw, 0);
  ASSERT_GE(wav, 0);
  struct stat st;
  ASSERT_EQ(0, ::stat("raw", &st));
  // st_mode also holds the file type, which the mask 0777 removes.
  EXPECT_EQ(0664u, st.st_mode & 0777u);
  ASSERT_EQ(0, ::stat("w.wav", &st));
  EXPECT_EQ(0664u, st.st_mode & 0777u);
}

// ---- raw and text access ----

TEST(FileAppend, ResultIsTheOldSizePlusTheCount) {
  scoped_temp_dir dir;
  EXPECT_EQ(3, file_append("t.bin", bytes{1, 2, 3}));  // absent: created, size 0 before
  EXPECT_EQ(5, file_append("t.bin", bytes{4, 5}));
  // An append of nothing still reports the file's size and leaves the content alone.
  EXPECT_EQ(5, file_append("t.bin", bytes{}));
  EXPECT_EQ((bytes{1, 2, 3, 4, 5}), read_file("t.bin"));
}

TEST(FileRead, DeliversAtMostTheCapacity) {
  scoped_temp_dir dir;
  write_file("t.bin", ramp(10, 0));
  // Filled with 0xEE, a value ramp(4, 0) does not contain, so bytes that were never delivered
  // cannot pass for data.
  bytes room(4, 0xEE);
  EXPECT_EQ(4, file_read("t.bin", room));
  EXPECT_EQ(ramp(4, 0), room);
  bytes big(20, 0xEE);
  EXPECT_EQ(10, file_read("t.bin", big));
  write_file("empty", {});
  // An empty file gives 0, to be told apart from the -1 of a file that cannot be read.
  EXPECT_EQ(0, file_read("empty", big));
}

// `given` is what the caller passes and `stored` what must be on disk; the two lengths differ by
// one for each LF.
struct text_write_case { const char* why; bytes given; bytes stored; };
const text_write_case text_write_cases[] = {
  {"LF becomes CR LF", {0x41, 0x0A, 0x42}, {0x41, 0x0D, 0x0A, 0x42}},
  {"a CR before an LF is kept as it is", {0x41, 0x0D, 0x0A, 0x42}, {0x41, 0x0D, 0x0D, 0x0A, 0x42}},
  {"lone CR and 0x1A are written unchanged", {0x0D, 0x1A, 0x0A}, {0x0D, 0x1A, 0x0D, 0x0A}},
  {"nothing", {}, {}},
};

TEST(TextFile, WritingTurnsLfIntoCrLf) {
  for (const text_write_case& c : text_write_cases) {
    scoped_temp_dir dir;
    // The result counts the bytes given: the first row returns 3 although 4 are stored.
    EXPECT_EQ(int32_t(c.given.size()), text_file_create("c.txt", c.given)) << c.why;
    EXPECT_EQ(c.stored, read_file("c.txt")) << c.why;
    // The file must exist beforehand, since text_file_append creates an absent one without
    // translation.
    write_file("a.txt", {'x'});
    // The result is the old size 1 plus the bytes given, so it can be less than the new size: the
    // first row returns 4 for a file of 5 bytes.
    EXPECT_EQ(int32_t(1 + c.given.size()), text_file_append("a.txt", c.given)) << c.why;
    EXPECT_EQ(cat({{'x'}, c.stored}), read_file("a.txt")) << c.why;
  }
}

// Long input crosses the translation's internal chunks; every LF must still get its CR.
TEST(TextFile, WritingLongInputTranslatesEveryLine) {
  scoped_temp_dir dir;
  bytes given, stored;
  // 150000 bytes given become 200000 stored: three chunks of 65536 and a last one of 3392, which
  // is written only by the call after the loop.
  for (int i = 0; i < 50000; ++i) {
    given.insert(given.end(), {'a', 'b', '\n'});
    stored.insert(stored.end(), {'a', 'b', '\r', '\n'});
  }
  ASSERT_EQ(int32_t(given.size()), text_file_create("long.txt", given));
  EXPECT_EQ(stored, read_file("long.txt"));
}

TEST(TextFile, AppendToAbsentFileIsRaw) {
  scoped_temp_dir dir;
  EXPECT_EQ(3, text_file_append("new.txt", bytes{'a', '\n', 'b'}));
  // The LF stands without a CR, so the 3 bytes returned are here also the 3 bytes stored.
  EXPECT_EQ((bytes{'a', '\n', 'b'}), read_file("new.txt"));
}

// The text writers of the files taken from a tape never write through a link of the file's
// name, nor wait on a FIFO: text_file_replace puts a file of its own in their place,
// text_file_append refuses them.
TEST(TextFile, ReplaceAndAppendNeverWriteThroughALink) {
  scoped_temp_dir dir;
  write_file("target.txt", {'k', 'e', 'e', 'p'});
  ASSERT_EQ(0, ::symlink("target.txt", "link.txt"));
  ASSERT_EQ(0, ::mkfifo("fifo.txt", 0644));
  for (const char* name : {"link.txt", "fifo.txt"}) {
    SCOPED_TRACE(name);
    // Must come before the replace, which turns the name into a regular file. The link fails
    // because it is not followed, the FIFO because a non-blocking open for writing fails without a
    // reader; neither error means "absent", so no file is created.
    EXPECT_EQ(-1, text_file_append(name, bytes{'a', '\n'}));
    // From here on the name stands for a regular file of 3 bytes, a CR LF having taken the place
    // of the LF.
    EXPECT_EQ(2, text_file_replace(name, bytes{'a', '\n'}));
    EXPECT_EQ(5, text_file_append(name, bytes{'b', '\n'}));  // 3 stored before, 2 given
    EXPECT_EQ((bytes{'a', '\r', '\n', 'b', '\r', '\n'}), read_file(name));
  }
  // Shows that the replace removed the link itself and did not write to the file it pointed at.
  EXPECT_EQ((bytes{'k', 'e', 'e', 'p'}), read_file("target.txt"));
}

// `capacity` limits the bytes read from the file, before translation shortens them. In the last
// row 4 bytes, CR LF CR LF, are read and 2 delivered; the 0x41 after them is never reached.
struct text_read_case { const char* why; bytes stored; size_t capacity; bytes delivered; };
const text_read_case text_read_cases[] = {
  {"CR LF becomes LF; 0x1A ends the data", {0x41, 0x0D, 0x0A, 0x42, 0x1A, 0x43}, 16, {0x41, 0x0A, 0x42}},
  {"lone CR stays", {0x41, 0x0D, 0x42}, 16, {0x41, 0x0D, 0x42}},
  {"CR CR LF keeps the first CR", {0x0D, 0x0D, 0x0A}, 16, {0x0D, 0x0A}},
  {"CR at the end of the file stays", {0x41, 0x0D}, 16, {0x41, 0x0D}},
  {"CR at the end of the capacity stays", {0x41, 0x0D, 0x0A}, 2, {0x41, 0x0D}},
  {"0x1A first delivers nothing", {0x1A, 0x41}, 16, {}},
  {"capacity counts bytes before translation", {0x0D, 0x0A, 0x0D, 0x0A, 0x41}, 4, {0x0A, 0x0A}},
};

TEST(TextFile, ReadingTurnsCrLfIntoLfAndStopsAt1A) {
  for (const text_read_case& c : text_read_cases) {
    scoped_temp_dir dir;
    write_file("r.txt", c.stored);
    bytes room(c.capacity, 0xEE);
    int32_t got = text_file_read("r.txt", room);
    // An ASSERT, because `got` bounds the range built next and -1 would make that range invalid.
    ASSERT_EQ(int32_t(c.delivered.size()), got) << c.why;
    // Only the first `got` bytes count; translation works in place, so what lies behind them is
    // left over from the raw read.
    EXPECT_EQ(c.delivered, bytes(room.begin(), room.begin() + got)) << c.why;
  }
}

// ---- field helpers ----

TEST(FieldHelpers, LittleEndianBothWays) {
  scoped_temp_dir dir;
  {
    int fd = ::open("f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(2, write_le16(fd, 0x12345));  // only the low 16 bits go out
    EXPECT_EQ(4, write_le32(fd, 0x80000001u));
    ::close(fd);
  }
  // The first two bytes are 0x2345, the other four 0x80000001, each low byte first.
  EXPECT_EQ((bytes{0x45, 0x23, 0x01, 0x00, 0x00, 0x80}), read_file("f"));
  int fd = ::open("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  uint32_t v = 0;
  // The reads share the descriptor's position, so they must follow the order and widths of the
  // writes.
  EXPECT_EQ(2, read_le16(fd, v));
  EXPECT_EQ(0x2345u, v);
  // The top bit is set to check that the fourth byte arrives as an unsigned value.
  EXPECT_EQ(4, read_le32(fd, v));
  EXPECT_EQ(0x80000001u, v);
  // Returns 0 and not -1, which is how a caller tells the end of the file from an error.
  EXPECT_EQ(0, read_le16(fd, v));  // end of file
  ::close(fd);
}

// ---- reading WAVs ----

struct load_result { std::vector<uint8_t> samples; int32_t rate; };

load_result load(const bytes& file) {
  write_file("in.wav", file);
  // -7 is a rate no row stores in a file, so finding it afterwards proves that wav_load left the
  // rate untouched.
  load_result r{{}, -7};
  r.samples = wav_load("in.wav", r.rate);
  return r;
}

// Must stay above the tables that use it: objects at namespace scope are initialised in the order
// of their definitions, and a table built earlier would copy an empty vector.
const bytes fmt8 = chunk("fmt ", fmt_body(1, 1, 44100, 8));

TEST(WavLoad, OwnWavComesBackUnchanged) {
  scoped_temp_dir dir;
  // 300 samples run through all 256 byte values, so any change to a value on the way would be
  // seen.
  ASSERT_GE(wav_append("own.wav", ramp(300, 0)), 0);
  int32_t rate = 0;
  EXPECT_EQ(ramp(300, 0), wav_load("own.wav", rate));
  EXPECT_EQ(44100, rate);
}

struct load16_case { int16_t in; uint8_t out; };
// Worked with (v + 32767) / 256: 0 gives 32767 / 256 = 127, 1 gives 32768 / 256 = 128, and 32767
// gives 65534 / 256 = 255. For -32768 the numerator is -1, which truncation toward zero turns into
// 0; an arithmetic shift would give -1, stored as 255.
const load16_case load16_cases[] = {
  {-32768, 0}, {-32767, 0},  // -32768 is the one negative numerator; it must still give 0
  {-1, 127},   {0, 127},     // the offset is 32767, not 32768, so -1 and 0 meet
  {1, 128},    {32767, 255},
};

TEST(WavLoad, SixteenBitSamplesBecomeEightBit) {
  scoped_temp_dir dir;
  bytes data;
  for (const load16_case& c : load16_cases) {
    bytes b = pcm16({c.in});
    data.insert(data.end(), b.begin(), b.end());
  }
  load_result r = load(riff(cat({chunk("fmt ", fmt_body(1, 1, 48000, 16)), chunk("data", data)})));
  // The lengths must agree before the loop uses one index for both.
  ASSERT_EQ(std::size(load16_cases), r.samples.size());
  for (size_t i = 0; i < r.samples.size(); ++i)
    EXPECT_EQ(load16_cases[i].out, r.samples[i]) << "input " << load16_cases[i].in;
  EXPECT_EQ(48000, r.rate);
}

// Layouts the loader must read; each row has the samples it must give.
struct layout_case { const char* why; bytes file; bytes samples; int32_t rate; };
// In the first row (10 + 20) / 2 = 15, and 255 with 254 gives 254.5, rounded down to 254. In the
// 16-bit stereo row 0 and 32767 become 127 and 255, whose mean is 191. Where data comes before
// fmt, reading stops at the data chunk, so the later stereo 16-bit format has no effect and the
// rate stays at -7.
const layout_case layout_cases[] = {
  {"8-bit stereo frames are averaged, rounding down",
   riff(cat({chunk("fmt ", fmt_body(1, 2, 22050, 8)), chunk("data", {10, 20, 255, 254})})),
   {15, 254}, 22050},
  {"16-bit stereo is reduced to 8 bits first, then averaged",
   riff(cat({chunk("fmt ", fmt_body(1, 2, 44100, 16)), chunk("data", pcm16({0, 32767}))})),
   {191}, 44100},
  {"stereo: a trailing odd sample is dropped",
   riff(cat({chunk("fmt ", fmt_body(1, 2, 44100, 8)), chunk("data", {10, 20, 30})})), {15}, 44100},
  {"LIST before fmt and between fmt and data",
   riff(cat({chunk("LIST", {1, 2, 3, 4}), fmt8, chunk("LIST", {5, 6}), chunk("data", {7, 8})})),
   {7, 8}, 44100},
  {"odd chunk: exactly its size is skipped, no pad byte",
   riff(cat({fmt8, chunk("LIST", {1, 2, 3}), chunk("data", {9})})), {9}, 44100},
  {"an 18-byte fmt chunk's extension is skipped",
   riff(cat({chunk("fmt ", cat({fmt_body(1, 1, 11025, 8), le16(0)})), chunk("data", {1, 2})})),
   {1, 2}, 11025},
  {"a later fmt chunk overrides an earlier one",
   riff(cat({chunk("fmt ", fmt_body(1, 1, 8000, 16)), fmt8, chunk("data", {3, 4})})), {3, 4}, 44100},
  {"data before fmt: 8-bit mono, no rate stored",
   riff(cat({chunk("data", {1, 2, 3}), chunk("fmt ", fmt_body(1, 2, 44100, 16))})), {1, 2, 3}, -7},
  {"a data chunk longer than the file gives what is there",
   riff(cat({fmt8, chunk_claiming("data", 1000, {5, 6, 7})})), {5, 6, 7}, 44100},
  {"a data size of 0xFFFFFFFF (streamed) gives what is there",
   riff(cat({fmt8, chunk_claiming("data", 0xFFFFFFFFu, {5, 6})})), {5, 6}, 44100},
  {"16-bit data of odd length drops the trailing byte",
   riff(cat({chunk("fmt ", fmt_body(1, 1, 44100, 16)), chunk("data", cat({pcm16({32767}), {9}}))})),
   {255}, 44100},
  {"other widths are taken as 8-bit bytes",
   riff(cat({chunk("fmt ", fmt_body(1, 1, 44100, 12)), chunk("data", {1, 2, 3})})), {1, 2, 3}, 44100},
  {"chunks after data are never read",
   riff(cat({fmt8, chunk("data", {4}), chunk("fmt ", fmt_body(3, 1, 1, 8))})), {4}, 44100},
};

TEST(WavLoad, ReadsCommonLayouts) {
  for (const layout_case& c : layout_cases) {
    scoped_temp_dir dir;
    load_result r = load(c.file);
    EXPECT_EQ(c.samples, r.samples) << c.why;
    // The rate is checked as well because the samples alone would not show which fmt chunk was
    // used.
    EXPECT_EQ(c.rate, r.rate) << c.why;
  }
}

// Files the loader must refuse (an empty result), without looping or reading outside the file.
struct refused_case { const char* why; bytes file; };
// The large chunk sizes guard the arithmetic of the skip. Read as signed, 0xFFFFFFF8 is -8, just
// the length of a chunk header, so a signed skip would land on the same header again and again.
// Read as unsigned, each of them leads past the end of the file, and the data chunk behind is not
// found. The fmt chunk of 14 bytes lacks its last field, the bits.
const refused_case refused_cases[] = {
  {"format tag 3 (float) of 16 bits",
   riff(cat({chunk("fmt ", fmt_body(3, 1, 44100, 16)), chunk("data", {1, 2})}))},
  {"format tag 6 (A-law)", riff(cat({chunk("fmt ", fmt_body(6, 1, 44100, 8)), chunk("data", {1})}))},
  {"format tag 0xFFFE (extensible)",
   riff(cat({chunk("fmt ", fmt_body(0xFFFE, 1, 44100, 8)), chunk("data", {1})}))},
  {"an empty data chunk", riff(cat({fmt8, chunk("data", {})}))},
  {"no data chunk", riff(fmt8)},
  {"not RIFF", cat({id("RIFX"), le32(4), id("WAVE"), fmt8, chunk("data", {1})})},
  {"not WAVE", cat({id("RIFF"), le32(4), id("AVI "), fmt8, chunk("data", {1})})},
  {"shorter than the RIFF header", {'R', 'I', 'F', 'F'}},
  {"a chunk header cut short", cat({riff(fmt8), {'d', 'a', 't'}})},
  {"a chunk size of 0xFFFFFFFF must not loop",
   riff(cat({fmt8, chunk_claiming("LIST", 0xFFFFFFFFu, {}), chunk("data", {1})}))},
  {"a chunk size of 2^31 must not seek backwards",
   riff(cat({fmt8, chunk_claiming("LIST", 0x80000000u, {}), chunk("data", {1})}))},
  {"a chunk size of -8 as signed must not revisit its own header",
   riff(cat({fmt8, chunk_claiming("LIST", 0xFFFFFFF8u, {}), chunk("data", {1})}))},
  {"a fmt chunk smaller than its six fields",
   riff(cat({chunk("fmt ", prefix(fmt_body(1, 1, 44100, 8), 14)), chunk("data", {1, 2, 3, 4})}))},
  {"a fmt chunk cut short by the end of the file",
   riff(chunk_claiming("fmt ", 16, {1, 0, 1, 0}))},
};

TEST(WavLoad, RefusesWhatItCannotRead) {
  for (const refused_case& c : refused_cases) {
    scoped_temp_dir dir;
    EXPECT_TRUE(load(c.file).samples.empty()) << c.why;
  }
  int32_t rate = 0;
  // Checked apart from the table because load() writes the file before it reads it.
  EXPECT_TRUE(wav_load("absent.wav", rate).empty());
}

// `head` is the whole file. The first row is 12 bytes with a RIFF size of 0 and no chunks, which
// is enough for true.
struct is_wave_case { const char* why; bytes head; bool wave; };
const is_wave_case is_wave_cases[] = {
  {"RIFF and WAVE, nothing else looked at", cat({id("RIFF"), le32(0), id("WAVE")}), true},
  {"eleven bytes", cat({id("RIFF"), le32(0), {'W', 'A', 'V'}}), false},
  {"another form type", cat({id("RIFF"), le32(0), id("AVI ")}), false},
  {"lower case", cat({id("riff"), le32(0), id("WAVE")}), false},
  {"empty", {}, false},
};

TEST(WavIsWave, LooksAtTheFirstTwelveBytesOnly) {
  for (const is_wave_case& c : is_wave_cases) {
    scoped_temp_dir dir;
    write_file("x", c.head);
    EXPECT_EQ(c.wave, wav_is_wave("x")) << c.why;
  }
  // A file that cannot be opened counts as no WAVE; the function has no separate result for an
  // error.
  EXPECT_FALSE(wav_is_wave("absent"));
}

}  // namespace
