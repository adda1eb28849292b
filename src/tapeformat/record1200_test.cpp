#include "tapeformat/record1200.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "srecord/srecord.hpp"
#include "tapeformat/test_tapes.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;
using namespace test_tapes;

const tape_name hello_b = name_of("HELLO .B");
const tape_name hello_s = name_of("HELLO .S");

std::vector<uint8_t> record(const tape_name& name, int32_t start, int32_t end,
                            const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  build_record1200(out, name, start, end, data, 0, 0, std::nullopt);
  return out;
}

std::vector<uint8_t> basic_record(const tape_name& name, int32_t start, int32_t end,
                                  const std::vector<uint8_t>& data, int32_t first, int32_t last,
                                  const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> out;
  build_record1200(out, name, start, end, data, first, last, std::span<const uint8_t>(extra));
  return out;
}

extracted extract(const std::vector<uint8_t>& image) {
  return extract_exact([](std::span<const uint8_t> exact) { return extract_1200(exact); }, image);
}

std::vector<std::string> directory() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<uint8_t> basic_work_area = {0x50, 0x0B, 0x04, 0x00, 0x05, 0x00, 0x04, 0xFF,
                                              0x05, 0x0F, 0xAF, 0xFF, 0x05, 0x0F, 0x04, 0x55};

TEST(BuildRecord1200, BinaryProgram) {
  std::vector<uint8_t> out{0x99};  // the record goes after what is there
  EXPECT_EQ(275, build_record1200(out, hello_b, 0x0600, 0x0601, std::vector<uint8_t>{0x41, 0x42},
                                  0x1234, 0x5678, std::nullopt));
  ASSERT_EQ(276u, out.size());
  EXPECT_EQ(0x99, out[0]);
  EXPECT_EQ(std::vector<uint8_t>(255, 0x55), std::vector<uint8_t>(out.begin() + 1, out.begin() + 256));
  // Without extra data the extra fields are 0 whatever extra first and last say.
  EXPECT_EQ("AA 06 00 06 01 00 00 00 00 48 45 4C 4C 4F 20 2E 42 41 42 F0",
            hex(std::span<const uint8_t>(out).subspan(256)));
}

TEST(BuildRecord1200, BasicProgram) {
  std::vector<uint8_t> main = counting(17, 0xA0);
  std::vector<uint8_t> extra = counting(256);
  std::vector<uint8_t> out = basic_record(hello_s, 0x0500, 0x0510, main, 0x0400, 0x04FF, extra);
  ASSERT_EQ(273u + 17 + 256, out.size());
  EXPECT_EQ("AA 05 00 05 10 03 FF 04 FF 48 45 4C 4C 4F 20 2E 53",
            hex(std::span<const uint8_t>(out).subspan(255, 17)));
  EXPECT_EQ(main, std::vector<uint8_t>(out.begin() + 272, out.begin() + 289));
  EXPECT_EQ(extra, std::vector<uint8_t>(out.begin() + 289, out.begin() + 545));
  EXPECT_EQ(0xF0, out.back());
}

TEST(BuildRecord1200, EmptyAndShortRanges) {
  std::vector<uint8_t> out;
  // End below start: no main bytes; data shorter than its range: zeros.
  EXPECT_EQ(273, build_record1200(out, hello_b, 0x0600, 0x05FE, {}, 0, 0, std::nullopt));
  EXPECT_EQ("06 00 05 FE", hex(std::span<const uint8_t>(out).subspan(256, 4)));
  out.clear();
  EXPECT_EQ(276, build_record1200(out, hello_b, 0x0600, 0x0601, std::vector<uint8_t>{0x41}, 0x10,
                                  0x10, std::vector<uint8_t>{}));
  EXPECT_EQ("41 00 00 F0", hex(std::span<const uint8_t>(out).subspan(272)));
}

// What parse_1200 reports for each record of a tape, without writing anything.
TEST(Parse1200, RecordsAsValues) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = record(hello_b, 0x0600, 0x0601, {0x41, 0x42});         // 275 bytes
  append(tape, basic_record(hello_s, 0x0500, 0x0510, counting(17), 0x0400, 0x04FF,
                            counting(256)));                                          // 546
  append(tape, {0xAA, 0x06, 0x00, 0x06, 0xFF, 0, 0, 0, 0, 'B', 'A', 'D', 0x07, ' ', ' ', '.', 'B'});
  append(tape, {0xAA, 0x06, 0x00, 0x05, 0x00, 0, 0, 0, 0, 'B', 'A', 'D', ' ', ' ', ' ', '.', 'B'});
  append(tape, record(name_of("OTHER .B"), 0x0700, 0x07FF, counting(256)));           // 529
  tape.resize(tape.size() - 100);
  const parsed1200 found = parse_1200(tape);
  struct expected_record {
    size_t at, end;
    int32_t v, l, m;
    size_t main_size, extra_size;
    bool valid, cut;
  };
  const expected_record expected[] = {
      {255, 275, 2, 0, 0, 2, 0, true, false},
      {275 + 255, 275 + 546, 17, 0x0400, 256, 17, 256, true, false},
      // Passed over for the name, then for the length: each searched from its data on.
      {821, 821 + 17, 256, 0, 0, 256, 0, true, false},
      {838, 838 + 17, -255, 0, 0, 0, 0, false, false},
      {855 + 255, 1284, 256, 0, 0, 0, 0, true, true},
  };
  ASSERT_EQ(std::size(expected), found.records.size());
  for (size_t i = 0; i < found.records.size(); ++i) {
    const record1200& r = found.records[i];
    const expected_record& e = expected[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.at, r.at);
    EXPECT_EQ(e.end, r.end);
    EXPECT_EQ(e.v, r.main_length);
    EXPECT_EQ(e.l, r.extra_first);
    EXPECT_EQ(e.m, r.extra_length);
    EXPECT_EQ(e.main_size, r.main_data.size());
    EXPECT_EQ(e.extra_size, r.extra_data.size());
    EXPECT_EQ(e.valid, r.lengths_valid());
    EXPECT_EQ(e.cut, r.cut_short());
  }
  EXPECT_EQ(hello_s, found.records[1].name);
  EXPECT_EQ(0x03FF, found.records[1].extra_start_field);
  EXPECT_EQ(0x04FF, found.records[1].extra_end);
  EXPECT_EQ(&tape[530 + 17 + 17], found.records[1].extra_data.data());  // after the main bytes
  EXPECT_EQ(1127u + 256, found.end);  // past the image: the cut record's data is skipped
  EXPECT_EQ(std::vector<std::string>{}, directory());
}

TEST(Extract1200, BinaryProgram) {
  scoped_temp_dir dir;
  extracted r = extract(record(hello_b, 0x0600, 0x0601, {0x41, 0x42}));
  EXPECT_LE(0, r.result);
  EXPECT_EQ("HELLO .B\t0600 2 0000 0\n", r.err);
  EXPECT_EQ("S1050600414271\r\nS9030602F4\r\n", read_text("HELLO.B"));
}

TEST(Extract1200, ListingOf256Bytes) {
  scoped_temp_dir dir;
  std::vector<uint8_t> data = counting(256, 9);
  extracted r = extract(record(hello_b, 0x0600, 0x06FF, data));
  EXPECT_EQ("HELLO .B\t0600 256 0000 0\n", r.err);
  EXPECT_EQ(srecord_file({{0x0600, data}}), read_text("HELLO.B"));
}

TEST(Extract1200, BasicProgramGetsItsWorkArea) {
  scoped_temp_dir dir;
  std::vector<uint8_t> main = counting(17, 0xA0);
  std::vector<uint8_t> extra = counting(256);
  extracted r = extract(basic_record(hello_s, 0x0500, 0x0510, main, 0x0400, 0x04FF, extra));
  EXPECT_EQ("HELLO .S\t0500 17 0400 256\n", r.err);
  std::string file = read_text("HELLO.S");
  EXPECT_EQ(srecord_file({{0x0400, extra}, {0x0500, main}, {0x0070, basic_work_area}}), file);
  EXPECT_TRUE(file.ends_with("S1130070500B0400050004FF050FAFFF050F0455E6\r\nS90300807C\r\n"));
}

TEST(Extract1200, RecordsReplaceTheirFile) {
  scoped_temp_dir dir;
  // v = 0: listed, the old file removed, nothing written.
  write_text("HELLO.B", "old");
  extracted r = extract(record(hello_b, 0x0600, 0x05FF, {}));
  EXPECT_EQ("HELLO .B\t0600 0 0000 0\n", r.err);
  EXPECT_FALSE(file_exists("HELLO.B"));

  // The same tape name twice: the second record's ranges only.
  std::vector<uint8_t> tape = record(hello_b, 0x0600, 0x0601, {0x41, 0x42});
  append(tape, record(hello_b, 0x0700, 0x0700, {0x43}));
  r = extract(tape);
  EXPECT_EQ("HELLO .B\t0600 2 0000 0\nHELLO .B\t0700 1 0000 0\n", r.err);
  EXPECT_EQ(srecord_file({{0x0700, {0x43}}}), read_text("HELLO.B"));
}

// A record that cannot be read whole is reported, not listed, and leaves any old file of its
// name alone; the search goes on after it.
TEST(Extract1200, DataCutOffIsReportedAndNotWritten) {
  const struct {
    const char* why;
    size_t cut;  // bytes taken off the end of the record
    std::string err;
  } cases[] = {
      {"last main byte and the end mark", 2, "RECORD CUT SHORT AT HELLO .S 0500-0510 0400-04ff\n"},
      {"inside the extra range", 100, "RECORD CUT SHORT AT HELLO .S 0500-0510 0400-04ff\n"},
      {"inside the main range", 270, "RECORD CUT SHORT AT HELLO .S 0500-0510 0400-04ff\n"},
      {"the end mark alone: all data there, written", 1, "HELLO .S\t0500 17 0400 256\n"},
  };
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    write_text("HELLO.S", "old");
    std::vector<uint8_t> tape =
        basic_record(hello_s, 0x0500, 0x0510, counting(17), 0x0400, 0x04FF, counting(256));
    tape.resize(tape.size() - c.cut);
    extracted r = extract(tape);
    EXPECT_LE(0, r.result) << c.why;
    EXPECT_EQ(c.err, r.err) << c.why;
    EXPECT_EQ(c.cut != 1, read_text("HELLO.S") == "old") << c.why;
  }
  scoped_temp_dir dir;
  write_text("HELLO.B", "old");
  std::vector<uint8_t> tape = record(hello_b, 0x0600, 0x06FF, counting(256));
  tape.resize(tape.size() - 2);
  extracted r = extract(tape);
  EXPECT_EQ("RECORD CUT SHORT AT HELLO .B 0600-06ff\n", r.err);
  EXPECT_EQ("old", read_text("HELLO.B"));

  // An extra range of no bytes (extra end one below its first address) is not shown: what the
  // decoder makes of silence before a leader.
  tape = {0xAA, 0xAB, 0xAD, 0xB5, 0xD5};
  tape.resize(500, 0x55);
  r = extract(tape);
  EXPECT_EQ("RECORD CUT SHORT AT UUUUUUUU abad-b5d5\n", r.err);
}

// Noise before a leader reads as a false record that claims more bytes than the tape holds;
// the real record whose leader and sync byte lie inside that claim is still found and written.
// Stray sync bytes inside a cut record's data, without a leader before them, are not.
TEST(Extract1200, RecordInsideTheClaimOfARecordCutShortIsFound) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = {0xAA, 0xAB, 0xAD, 0xB5, 0xD5};
  tape.resize(300, 0x55);
  append(tape, {0x12, 0xAA, 0x34});  // a stray sync byte, no leader before it
  append(tape, record(hello_b, 0x0600, 0x0601, {0x41, 0x42}));
  extracted r = extract(tape);
  EXPECT_LE(0, r.result);
  EXPECT_EQ("RECORD CUT SHORT AT UUUUUUUU abad-b5d5\nHELLO .B\t0600 2 0000 0\n", r.err);
  EXPECT_EQ(srecord_file({{0x0600, {0x41, 0x42}}}), read_text("HELLO.B"));
}

// A program that crosses 0x10000 keeps the low 16 bits of its end address, which then lies
// below its start: a negative length, reported; the old file stays.
TEST(Extract1200, EndBelowStartIsReported) {
  scoped_temp_dir dir;
  write_text("HELLO.B", "old");
  std::vector<uint8_t> tape = {0xAA, 0xFF, 0x00, 0x00, 0xFF, 0, 0, 0, 0};
  append(tape, {'H', 'E', 'L', 'L', 'O', ' ', '.', 'B'});
  // Its data is searched for the next sync byte: these 512 bytes hold none.
  append(tape, std::vector<uint8_t>(512, 0x11));
  append(tape, record(name_of("NEXT  .B"), 0x0700, 0x0700, {0x43}));
  extracted r = extract(tape);
  EXPECT_EQ("RECORD RANGE ERROR AT HELLO .B ff00-00ff\nNEXT  .B\t0700 1 0000 0\n", r.err);
  EXPECT_EQ("old", read_text("HELLO.B"));
  EXPECT_EQ(srecord_file({{0x0700, {0x43}}}), read_text("NEXT.B"));
}

// Every line that prints a name shows its control bytes, as the name report does.
TEST(Extract1200, NamesPrintedWithTheirControlBytesShown) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = {0xAA, 0xFF, 0x00, 0x00, 0xFF, 0, 0, 0, 0};
  append(tape, {'R', 'A', 'N', 'G', 0x9B, ' ', '.', 'B'});
  append(tape, record({'G', 0xC2, 0x9B, 0x7F, ' ', ' ', '.', 'B'}, 0x0700, 0x0700, {0x43}));
  append(tape, record({'C', 'U', 'T', 0x85, ' ', ' ', '.', 'B'}, 0x0800, 0x08FF, counting(256)));
  tape.resize(tape.size() - 10);
  extracted r = extract(tape);
  EXPECT_EQ(
      "RECORD RANGE ERROR AT RANG\\x9b .B ff00-00ff\n"
      "G\\xc2\\x9b^?  .B\t0700 1 0000 0\n"
      "RECORD CUT SHORT AT CUT\\x85  .B 0800-08ff\n",
      r.err);
}

TEST(Extract1200, ExtraRangeFromAddressOne) {
  scoped_temp_dir dir;
  // Stored as 0 in the extra start field, so read back from 0 with one byte more, which is
  // the end mark.
  std::vector<uint8_t> extra = counting(16, 0x30);
  extracted r = extract(basic_record(hello_s, 0x0500, 0x0500, {0x77}, 1, 0x10, extra));
  EXPECT_EQ("HELLO .S\t0500 1 0000 17\n", r.err);
  std::vector<uint8_t> read_back = extra;
  read_back.push_back(0xF0);
  std::vector<uint8_t> work_area = {0x50, 0x0B, 0x00, 0x00, 0x05, 0x00, 0x00, 0x10,
                                    0x04, 0xFF, 0xAF, 0xFF, 0x04, 0xFF, 0x04, 0x55};
  EXPECT_EQ(srecord_file({{0x0000, read_back}, {0x0500, {0x77}}, {0x0070, work_area}}),
            read_text("HELLO.S"));
}

// What the decoder yields when a second of silence comes before a leader: the first bytes read
// as a record whose data hides the real one.
TEST(Extract1200, SilenceBeforeTheLeader) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = {0xAA, 0xAB, 0xAD, 0xB5, 0xD5};
  tape.resize(5 + 300, 0x55);
  append(tape, record(hello_b, 0x0600, 0x0601, {0x41, 0x42}));
  tape.resize(17 + 2601 + 10, 0x55);
  extracted r = extract(tape);
  EXPECT_EQ("UUUUUUUU\tabad 2601 5556 0\n", r.err);
  EXPECT_EQ(std::vector<std::string>{"UUUUUUUU"}, directory());
}

TEST(Extract1200, PassedOverRecordsResumeAtTheirData) {
  const struct {
    const char* why;
    std::vector<uint8_t> header;  // the 16 bytes after the sync byte
    std::string err;
  } cases[] = {
      {"control byte in the name: reported",
       {0x06, 0x00, 0x06, 0xFF, 0, 0, 0, 0, 'B', 'A', 'D', 0x07, ' ', ' ', '.', 'B'},
       "NAME ERROR AT BAD^G  .B 0600-06ff\n"},
      {"main end far below main start: reported",
       {0x06, 0x00, 0x05, 0x00, 0, 0, 0, 0, 'B', 'A', 'D', ' ', ' ', ' ', '.', 'B'},
       "RECORD RANGE ERROR AT BAD   .B 0600-0500\n"},
      {"extra end below extra first: reported",
       {0x06, 0x00, 0x06, 0xFF, 0x04, 0x00, 0x03, 0x00, 'B', 'A', 'D', ' ', ' ', ' ', '.', 'B'},
       "RECORD RANGE ERROR AT BAD   .B 0600-06ff 0401-0300\n"},
  };
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    std::vector<uint8_t> tape = {0xAA};
    append(tape, c.header);
    append(tape, record(hello_b, 0x0700, 0x0700, {0x43}));
    extracted r = extract(tape);
    EXPECT_EQ(c.err + "HELLO .B\t0700 1 0000 0\n", r.err) << c.why;
    EXPECT_EQ(std::vector<std::string>{"HELLO.B"}, directory()) << c.why;
  }
}

TEST(Extract1200, ShortHeaderAndNoSyncByte) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = record(hello_b, 0x0600, 0x0601, {0x41, 0x42});
  tape.resize(255 + 16);  // the sync byte and 15 header bytes
  extracted r = extract(tape);
  EXPECT_LE(0, r.result);
  EXPECT_EQ("", r.err);
  r = extract(std::vector<uint8_t>(500, 0x55));
  EXPECT_LE(0, r.result);
  EXPECT_EQ("", r.err);
  EXPECT_LE(0, extract({}).result);
  EXPECT_EQ(std::vector<std::string>{}, directory());
}

// A leading '.' of the file name becomes '_': no dot files, and no "." or "..".
TEST(Extract1200, NoDotFiles) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = record(name_of(".PROFI.B"), 0x0600, 0x0600, {0x41});
  append(tape, record(name_of("      . "), 0x0600, 0x0600, {0x42}));
  append(tape, record(name_of(" .    . "), 0x0600, 0x0600, {0x43}));
  extracted r = extract(tape);
  EXPECT_LE(0, r.result);
  EXPECT_EQ(".PROFI.B\t0600 1 0000 0\n      . \t0600 1 0000 0\n .    . \t0600 1 0000 0\n",
            r.err);
  EXPECT_EQ((std::vector<std::string>{"_", "_.", "_PROFI.B"}), directory());
  EXPECT_EQ(srecord_file({{0x0600, {0x43}}}), read_text("_."));
}

// A name of spaces alone names no file: reported, not written, and the record's data skipped;
// the lost file makes the result a failure once the rest is written.
TEST(Extract1200, NameOfSpacesIsReportedAndNotWritten) {
  scoped_temp_dir dir;
  std::vector<uint8_t> tape = record(name_of("        "), 0x0600, 0x0601, {0xAA, 0x41});
  append(tape, record(hello_b, 0x0700, 0x0700, {0x43}));
  extracted r = extract(tape);
  EXPECT_EQ(-1, r.result);
  EXPECT_EQ("NAME ERROR AT          0600-0601\nHELLO .B\t0700 1 0000 0\n", r.err);
  EXPECT_EQ(std::vector<std::string>{"HELLO.B"}, directory());
}

// Random bytes, and good tapes cut anywhere or with bytes changed, never read outside the image
// (each image is an exact-size allocation, so the sanitizers catch a read past its end).
TEST(Extract1200, RandomAndTruncatedImages) {
  scoped_temp_dir dir;
  std::vector<uint8_t> good = record(hello_b, 0x0600, 0x06FF, counting(256));
  append(good, basic_record(hello_s, 0x0500, 0x0510, counting(17), 0x0400, 0x04FF, counting(256)));
  // The noise holds many sync and leader bytes; short records, so few big files.
  const auto images = damaged_images(good, 1200, [](std::mt19937& random) {
    return static_cast<uint8_t>(random() % 4 == 0 ? (random() % 2 ? 0xAA : 0x55) : random());
  });
  for (size_t round = 0; round < images.size(); ++round)
    EXPECT_LE(0, extract(images[round]).result) << "round " << round;
}

}  // namespace
