/*
 * Checks the S-record formatter, writer, appender and loader against expected text and bytes
 * written out in full, so a wrong checksum, line end or record split shows as a mismatch. Most
 * tests create files by relative name after declaring a scoped_temp_dir, call one function and
 * compare both its result and the bytes left behind. Tables of cases drive the larger tests, and
 * the why text of a row is printed on failure to identify it. Loading tests pass through
 * load_text, whose 0xEE fill separates bytes the loader stored from bytes it left alone.
 */
#include "srecord/srecord.hpp"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace test_support;

std::vector<uint8_t> bytes_from(uint8_t first, size_t count) {
  // Values wrap after 0xFF: bytes_from(0, 300) runs 0 to 255 and then 0 to 43.
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// The lines of a file, each with its CR LF.
std::string crlf(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

struct load_result {
  int32_t length;
  int32_t lowest;
  std::vector<uint8_t> image;
};

// Loads text as an S-record file into an image of capacity bytes, each first set to 0xEE.
load_result load_text(const std::string& text, bool verify, size_t capacity = 0x100000) {
  write_text("in.s19", text);
  // The loader never yields a negative lowest address, so -1 still there after the call means none
  // was set.
  load_result r{0, -1, std::vector<uint8_t>(capacity, 0xEE)};
  r.length = srec_load("in.s19", r.image, r.lowest, verify);
  return r;
}

TEST(HexByteValue, EitherCaseAndNothingElse) {
  EXPECT_EQ(0x00, hex_byte_value('0', '0'));
  EXPECT_EQ(0x9A, hex_byte_value('9', 'A'));
  EXPECT_EQ(0xAF, hex_byte_value('a', 'f'));
  EXPECT_EQ(0xFF, hex_byte_value('F', 'f'));
  // '/', ':', '@', 'G', '`' and 'g' are the direct neighbours of the three digit ranges in ASCII,
  // so a bound off by one would show here.
  for (char bad : {'G', 'g', '/', ':', '@', '`', ' ', '\0', '\r'}) {
    // Each bad character is tried in both positions, since one valid digit must not hide the
    // other; int{bad} prints its code, as some of these are unprintable.
    EXPECT_EQ(-1, hex_byte_value(bad, '0')) << int{bad};
    EXPECT_EQ(-1, hex_byte_value('0', bad)) << int{bad};
  }
}

struct create_case {
  const char* why;
  std::vector<uint8_t> data;
  uint32_t address;
  std::string file;
};
// First row worked through: count is 2 address bytes + 1 data byte + 1 = 04; 04+06+00+41 = 4B,
// whose complement is B4. The end address 0x0601 gives 03+06+01 = 0A, hence F5. The type follows
// the end address, not the start: a byte at 0xFFFF would still fit S1, but the end 0x10000 needs
// three address bytes.
const create_case create_cases[] = {
    {"one byte", {0x41}, 0x0600, crlf({"S104060041B4", "S9030601F5"})},
    {"seventeen bytes: a full record and a short one",
     bytes_from(0x20, 17),
     0x0600,
     crlf({"S1130600202122232425262728292A2B2C2D2E2F6E", "S104061030B5", "S9030611E5"})},
    {"last byte at 0xFFFF: end 0x10000 needs S2", {0x41}, 0xFFFF,
     crlf({"S20500FFFF41BB", "S804010000FA"})},
    {"end above 0xFFFFFF needs S3", {0x41}, 0x01000000,
     crlf({"S3060100000041B7", "S70501000001F8"})},
};

// All rows reuse one file name, so the shorter third file also shows that the longer second one
// was truncated.
TEST(SrecCreate, WritesExactLines) {
  scoped_temp_dir dir;
  for (const create_case& c : create_cases) {
    EXPECT_EQ(static_cast<int32_t>(c.data.size()), srec_create("out.s19", c.data, c.address))
        << c.why;
    EXPECT_EQ(c.file, read_text("out.s19")) << c.why;
  }
}

TEST(SrecCreate, FailedWriteIsReported) {
  // /dev/full opens for writing but every write fails: a full disk must not pass for success.
  EXPECT_EQ(-1, srec_create("/dev/full", std::vector<uint8_t>{0x41}, 0x0600));
  scoped_temp_dir dir;
  // O_CREAT makes a file but no directories, so this fails at the open, whereas the call above
  // fails at the write.
  EXPECT_EQ(-1, srec_create("no/such/dir", std::vector<uint8_t>{0x41}, 0x0600));
}

// The caller passes the data type digit and empty data; the formatter then picks 9, 8 or 7 itself
// and keeps the address width of that type.
TEST(SrecFormatRecord, TerminatorMatchesDataType) {
  std::string line;
  srec_format_record(line, {}, 0x0000, '1');
  EXPECT_EQ("S9030000FC\r\n", line);
  srec_format_record(line, {}, 0x010000, '2');
  EXPECT_EQ("S804010000FA\r\n", line);
  srec_format_record(line, {}, 0x01000001, '3');
  EXPECT_EQ("S70501000001F8\r\n", line);
}

TEST(SrecAppend, ReplacesTheTerminator) {
  scoped_temp_dir dir;
  // 256 bytes make 16 full records and a terminator for 0x0700. The append starts at 0x0800, so
  // the ranges need not touch.
  ASSERT_EQ(256, srec_create("a.s19", std::vector<uint8_t>(256, 0x07), 0x0600));
  std::string before = read_text("a.s19");
  EXPECT_EQ(0, srec_append("a.s19", std::vector<uint8_t>(16, 0x01), 0x0800));
  // 12 is the length of the old S9 line, ten characters and CR LF; everything before it must
  // survive unchanged.
  std::string expected = before.substr(0, before.size() - 12) +
                         crlf({"S113080001010101010101010101010101010101D4", "S9030810E4"});
  EXPECT_EQ(expected, read_text("a.s19"));
}

TEST(SrecAppend, AbsentFileIsCreated) {
  scoped_temp_dir dir;
  // The result is the data length, 1, and not the 0 an append to a non-empty file gives.
  EXPECT_EQ(1, srec_append("a.s19", std::vector<uint8_t>{0x41}, 0x0600));
  EXPECT_EQ(crlf({"S104060041B4", "S9030601F5"}), read_text("a.s19"));
}

struct append_case {
  const char* why;
  std::string file;  // before the append
  std::vector<uint8_t> data;
  uint32_t address;
  std::string expected;
};
// Terminators of 11, 12, 14 and 16 bytes are covered because the appender finds the last line by
// the line end before it, not by a fixed length. In the first row the end 0x10000 is written with
// two address bytes as 0000, so the sum is 03 and the checksum FC. Old records keep their own line
// ends, which is why the lone LF row expects a mixed file.
const append_case append_cases[] = {
    {"the file's type is kept: the terminator keeps the low 16 bits of 0x10000",
     crlf({"S104060041B4", "S9030601F5"}), {0x42}, 0xFFFF,
     crlf({"S104060041B4", "S104FFFF42BB", "S9030000FC"})},
    {"S9 ended by a lone LF (11 bytes)", "S104060041B4\nS9030601F5\n", {0x42}, 0x0700,
     "S104060041B4\n" + crlf({"S104070042B2", "S9030701F4"})},
    {"S8 terminator (14 bytes)", crlf({"S20500FFFF41BB", "S804010000FA"}), {0x42}, 0x010000,
     crlf({"S20500FFFF41BB", "S20501000042B7", "S804010001F9"})},
    {"S7 terminator (16 bytes)", crlf({"S3060100000041B7", "S70501000001F8"}), {0x42},
     0x01000001, crlf({"S3060100000041B7", "S3060100000142B5", "S70501000002F7"})},
    {"no terminator: the last record is kept", crlf({"S104060041B4"}), {0x42}, 0x0700,
     crlf({"S104060041B4", "S104070042B2", "S9030701F4"})},
};

TEST(SrecAppend, FindsTheLastLine) {
  scoped_temp_dir dir;
  for (const append_case& c : append_cases) {
    write_text("a.s19", c.file);
    EXPECT_EQ(0, srec_append("a.s19", c.data, c.address)) << c.why;
    EXPECT_EQ(c.expected, read_text("a.s19")) << c.why;
  }
}

TEST(SrecAppend, ForeignFileIsLeftAlone) {
  scoped_temp_dir dir;
  write_text("notes.txt", "Dear diary\r\n");
  // The first two characters are checked before anything is written, so a refusal leaves the file
  // intact.
  EXPECT_EQ(-1, srec_append("notes.txt", std::vector<uint8_t>{0x41}, 0x0600));
  EXPECT_EQ("Dear diary\r\n", read_text("notes.txt"));
}

// The writers of the files taken from a tape never write through a link of the file's name:
// srec_replace puts a file of its own in the link's place, srec_append refuses it; what the link
// points to keeps its bytes.
TEST(SrecReplaceAndAppend, NeverWriteThroughALink) {
  scoped_temp_dir dir;
  const std::string target = crlf({"S104060041B4", "S9030601F5"});
  write_text("target.s19", target);
  ASSERT_EQ(0, ::symlink("target.s19", "a.s19"));
  // The order matters: the append must meet the link before srec_replace removes it, and the
  // append after that succeeds because the name is by then a regular file.
  EXPECT_EQ(-1, srec_append("a.s19", std::vector<uint8_t>{0x42}, 0x0700));
  EXPECT_EQ(1, srec_replace("a.s19", std::vector<uint8_t>{0x42}, 0x0700));
  EXPECT_EQ(crlf({"S104070042B2", "S9030701F4"}), read_text("a.s19"));
  EXPECT_EQ(0, srec_append("a.s19", std::vector<uint8_t>{0x43}, 0x0701));
  EXPECT_EQ(crlf({"S104070042B2", "S104070143B0", "S9030702F3"}), read_text("a.s19"));
  EXPECT_EQ(target, read_text("target.s19"));

  // A dangling link must not be taken for an absent file: following it would create the file it
  // points to.
  ASSERT_EQ(0, ::symlink("absent.s19", "dangling.s19"));
  EXPECT_EQ(-1, srec_append("dangling.s19", std::vector<uint8_t>{0x42}, 0x0700));
  EXPECT_FALSE(file_exists("absent.s19"));
}

TEST(SrecLoad, ReadsWhatCreateWrote) {
  scoped_temp_dir dir;
  std::vector<uint8_t> data = bytes_from(0, 300);
  // 300 bytes give 18 full records and one of 12, so the round trip includes a short last record.
  ASSERT_EQ(300, srec_create("a.s19", data, 0x1234));
  std::vector<uint8_t> image(0x100000);
  int32_t lowest = -1;
  ASSERT_EQ(300, srec_load("a.s19", image, lowest, true));
  EXPECT_EQ(0x1234, lowest);
  EXPECT_EQ(data, std::vector<uint8_t>(image.begin(), image.begin() + 300));
}

struct good_case {
  const char* why;
  std::string file;
  bool verify;
  int32_t length;
  int32_t lowest;
  std::vector<uint8_t> head;  // the first bytes of the image; 0xEE where nothing was stored
};

TEST(SrecLoad, AcceptedFiles) {
  scoped_temp_dir dir;
  // Row one is the only one expected to fail. In the gap row the length is highest end minus
  // lowest address, 0x0604 - 0x0600 = 4, although only two bytes are stored. The image is indexed
  // from the lowest address, so even 0x7FFFFFFD lands at index 0. In "\x1Agarbage" the escape
  // stops at 1A only because g is no hex digit; a letter from a to f there would become part of
  // it.
  const good_case cases[] = {
      {"lower-case mark is no record", "s104060041B4\n", true, -1, 0, {}},
      {"lower-case hex digits", "S10406004aab\nS9030601F5\n", true, 1, 0x0600, {0x4A}},
      {"CR LF lines", crlf({"S0030000FC", "S1050600414271", "S9030602F4"}), true, 2, 0x0600,
       {0x41, 0x42}},
      {"LF lines", "S0030000FC\nS1050600414271\nS9030602F4\n", true, 2, 0x0600, {0x41, 0x42}},
      {"no line end after the last record", "S1050600414271", true, 2, 0x0600, {0x41, 0x42}},
      {"S0 S5 S7 S8 S9 skipped whatever follows", "S0zz\nS1050600414271\nS5!\nS7\nS8..\nS9\n",
       true, 2, 0x0600, {0x41, 0x42}},
      {"characters after the checksum ignored", "S1050600414271 trailing words\n", true, 2,
       0x0600, {0x41, 0x42}},
      {"wrong checksum loads without the test", "S105060041420000\n", false, 2, 0x0600,
       {0x41, 0x42}},
      {"records in any order, gap bytes kept", "S104060343AF\nS104060041B4\n", true, 4, 0x0600,
       {0x41, 0xEE, 0xEE, 0x43}},
      {"0x1A ends the input", "S104060041B4\n\x1Agarbage\n", true, 1, 0x0600, {0x41}},
      {"S2 and S3 addresses", "S20501000042B7\nS3060001000243B3\n", true, 3, 0x010000, {0x42, 0xEE, 0x43}},
      {"S3 record ending right at 0x7FFFFFFF", "S3077FFFFFFD4141FC\n", true, 2, 0x7FFFFFFD,
       {0x41, 0x41}},
  };
  for (const good_case& c : cases) {
    load_result r = load_text(c.file, c.verify);
    EXPECT_EQ(c.length, r.length) << c.why;
    if (c.length < 0) continue;
    EXPECT_EQ(c.lowest, r.lowest) << c.why;
    EXPECT_EQ(c.head, std::vector<uint8_t>(r.image.begin(), r.image.begin() + c.head.size()))
        << c.why;
  }
}

TEST(SrecLoad, RejectedFiles) {
  scoped_temp_dir dir;
  // Joined to a bad line, this shows that one malformed line rejects the whole file even when
  // valid data stands beside it. Nearly all rows leave checksum testing off, so the structure of
  // the line alone must cause the failure.
  const std::string good = "S104060041B4\n";
  const struct {
    const char* why;
    std::string file;
    bool verify;
  } cases[] = {
      {"empty file", "", false},
      {"blank line", good + "\n" + good, false},
      {"blank CR LF line", good + "\r\n", false},
      {"leading space", " " + good, false},
      {"S without a digit", "SX\n" + good, false},
      {"no data records", "S0030000FC\nS9030000FC\n", false},
      {"only record has no data (count 3)", "S1030600F6\n", false},
      {"bad hex in the data", "S1040600G1B4\n", false},
      {"bad hex in the address", "S104060Z41B4\n", false},
      {"count shorter than the address", "S1020600F7\n", false},
      {"data runs past the end of the line", "S10806004142\n", false},
      {"checksum missing", "S1040600410\n", false},
      {"wrong checksum with the test", "S104060041B5\n", true},
      {"S3 address 0x7FFFFFFF", "S3067FFFFFFF413C\n", false},
      {"S3 address above 0x7FFFFFFF", "S306800000004138\n", false},
      {"S3 record reaching past 0x7FFFFFFF", "S3077FFFFFFE4141FB\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(-1, load_text(c.file, c.verify).length) << c.why;
  int32_t lowest = 0;
  std::vector<uint8_t> image(16);
  // Called directly because load_text would first create the file it loads.
  EXPECT_EQ(-1, srec_load("absent.s19", image, lowest, false));
}

TEST(SrecLoad, LinesUpTo255CharactersWithLineEnd) {
  scoped_temp_dir dir;
  // A good record padded after its checksum: 254 characters and the LF fit one 255-character
  // read; one more character leaves the LF for a second piece, which is not a record.
  std::string record = "S104060041B4";
  // The record has 12 characters, so 242 are added to reach 254.
  std::string fits = record + std::string(254 - record.size(), 'x');
  EXPECT_EQ(1, load_text(fits + "\n", true).length);
  EXPECT_EQ(1, load_text(fits + "\r\n", true).length);  // the CR is gone before counting
  EXPECT_EQ(-1, load_text(fits + "x\n", true).length);
  // The second piece starts with x, which fails the load; the good record on the next line cannot
  // rescue it.
  EXPECT_EQ(-1, load_text(fits + std::string(300, 'x') + "\n" + record + "\n", true).length);
}

TEST(SrecLoad, CapacityCutsTheImage) {
  scoped_temp_dir dir;
  const std::string file = "S1050600414271\nS104061043A2\n";
  // Only address 0x0600 fits. The loader stores 0x41, stops at the limit and reads 42 as the
  // checksum, which passes because testing is off.
  load_result r = load_text(file, false, 1);
  EXPECT_EQ(1, r.length);
  EXPECT_EQ(0x0600, r.lowest);
  EXPECT_EQ(0x41, r.image[0]);
  r = load_text(file, false, 0x10);  // the record at 0x0610 lies wholly beyond
  // The limit is 0x0600 + 0x10 = 0x0610, so the second record adds nothing to the length; with
  // room for it the length would be 0x11.
  EXPECT_EQ(2, r.length);
  // A record cut by the capacity takes its next digits for the checksum, which then fails.
  EXPECT_EQ(-1, load_text(file, true, 1).length);
  // The first pass finds data, but with no room the second stores none, and a length of 0 is
  // reported as failure.
  EXPECT_EQ(-1, load_text(file, false, 0).length);
}

}  // namespace
