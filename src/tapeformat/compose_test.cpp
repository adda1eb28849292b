#include "tapeformat/compose.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "wavfile/wavfile.hpp"

namespace {

const tape_name hello_b = {'H', 'E', 'L', 'L', 'O', ' ', '.', 'B'};

// One 300-baud block as read back from a composed tape image.
struct block_fields {
  int type;
  int sequence;
  int number;
  int address;
  std::vector<uint8_t> data;
};

// Walks a composed image block by block, checking the leader, the sync byte, the tape name and
// both sums on the way. The data length byte 0 stands for 256 bytes, except in a type-0 block,
// where composition only ever writes it for the block without data.
std::vector<block_fields> read_blocks(const std::vector<uint8_t>& image, const tape_name& name) {
  std::vector<block_fields> blocks;
  size_t p = 0;
  while (p < image.size()) {
    EXPECT_LE(p + 82, image.size()) << "block at " << p << " cut short";
    if (p + 82 > image.size()) break;
    for (size_t i = 0; i < 65; ++i) EXPECT_EQ(0xFF, image[p + i]) << "leader at " << p;
    const uint8_t* s = &image[p + 65];
    EXPECT_EQ(0x01, s[0]) << "sync at " << p;
    EXPECT_EQ(0, std::memcmp(s + 3, name.data(), 8)) << "name at " << p;
    int sum = 0;
    for (int i = 1; i <= 15; ++i) sum += s[i];
    EXPECT_EQ(0, sum & 0xFF) << "header sum at " << p;
    size_t n = s[12] != 0 ? s[12] : (s[1] == 0 ? 0 : 256);
    EXPECT_LE(p + 82 + n, image.size());
    if (p + 82 + n > image.size()) break;
    block_fields b{s[1], s[2], s[11], (s[13] << 8) | s[14], {s + 16, s + 16 + n}};
    int data_sum = s[16 + n];
    for (uint8_t v : b.data) data_sum += v;
    EXPECT_EQ(0, data_sum & 0xFF) << "data sum at " << p;
    blocks.push_back(std::move(b));
    p += 82 + n;
  }
  return blocks;
}

std::vector<uint8_t> counting_bytes(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

// The head of a block: {type, sequence, number, address, data size}.
struct block_head {
  int type, sequence, number, address;
  size_t size;
};

void expect_heads(const std::vector<block_head>& want, const std::vector<block_fields>& got,
                  const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].type, got[i].type) << what << ", block " << i;
    EXPECT_EQ(want[i].sequence, got[i].sequence) << what << ", block " << i;
    EXPECT_EQ(want[i].number, got[i].number) << what << ", block " << i;
    EXPECT_EQ(want[i].address, got[i].address) << what << ", block " << i;
    EXPECT_EQ(want[i].size, got[i].data.size()) << what << ", block " << i;
  }
}

struct binary_case {
  size_t count;
  std::vector<block_head> blocks;
};
const binary_case binary_cases[] = {
    // an empty image: the block without data alone
    {0, {{0, 1, 1, 0x0600, 0}}},
    {1, {{1, 1, 1, 0x0600, 1}, {0, 1, 1, 0x0600, 0}}},
    // exactly one full block: the block without data repeats its number and address
    {256, {{1, 1, 1, 0x0600, 256}, {0, 1, 1, 0x0600, 0}}},
    // one byte more: a second data block, and the block without data takes its number
    {257, {{1, 1, 1, 0x0600, 256}, {1, 1, 2, 0x0700, 1}, {0, 1, 2, 0x0700, 0}}},
    {512, {{1, 1, 1, 0x0600, 256}, {1, 1, 2, 0x0700, 256}, {0, 1, 2, 0x0700, 0}}},
};

TEST(ComposeBinary, BlocksAt300Baud) {
  for (const binary_case& c : binary_cases) {
    std::vector<uint8_t> image = counting_bytes(c.count, 3);
    std::vector<uint8_t> out = {0xAB};  // composition appends; what was there stays
    int32_t n = compose_binary(out, 300, hello_b, 0x0600, image);
    ASSERT_EQ(static_cast<int32_t>(out.size() - 1), n) << c.count << " bytes";
    ASSERT_EQ(0xAB, out[0]);
    std::vector<uint8_t> tape(out.begin() + 1, out.end());
    std::vector<block_fields> blocks = read_blocks(tape, hello_b);
    expect_heads(c.blocks, blocks, std::to_string(c.count) + " bytes");
    std::vector<uint8_t> joined;
    for (const block_fields& b : blocks) joined.insert(joined.end(), b.data.begin(), b.data.end());
    EXPECT_EQ(image, joined) << c.count << " bytes";
  }
}

TEST(ComposeBinary, EmptyImageIsTheBlockWithoutDataByteForByte) {
  std::vector<uint8_t> out;
  ASSERT_EQ(82, compose_binary(out, 300, hello_b, 0x0600, {}));
  std::vector<uint8_t> want(65, 0xFF);
  const uint8_t tail[] = {0x01, 0x00, 0x01, 'H', 'E', 'L', 'L', 'O', ' ', '.', 'B',
                          0x01, 0x00, 0x06, 0x00, 0xF4, 0x00};
  want.insert(want.end(), std::begin(tail), std::end(tail));
  EXPECT_EQ(want, out);
}

// The 255 leader bytes 0x55 of a record, then the sync byte 0xAA.
std::vector<uint8_t> record_prefix() {
  std::vector<uint8_t> v(255, 0x55);
  v.push_back(0xAA);
  return v;
}

TEST(ComposeBinary, OneRecordAt1200Baud) {
  std::vector<uint8_t> out;
  const uint8_t image[] = {0x41, 0x42};
  ASSERT_EQ(275, compose_binary(out, 1200, hello_b, 0x0600, image));
  std::vector<uint8_t> want = record_prefix();
  const uint8_t rest[] = {0x06, 0x00, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 'H', 'E',
                          'L',  'L',  'O',  ' ',  '.',  'B',  0x41, 0x42, 0xF0};
  want.insert(want.end(), std::begin(rest), std::end(rest));
  EXPECT_EQ(want, out);

  // An empty image: the main end lies one below its start, and no data follows.
  out.clear();
  ASSERT_EQ(273, compose_binary(out, 1200, hello_b, 0x0600, {}));
  EXPECT_EQ(0x05, out[258]);
  EXPECT_EQ(0xFF, out[259]);
  EXPECT_EQ(0xF0, out[272]);
}

// A BASIC image from 0x70 whose work area names the two ranges; every other byte counts up, so
// any byte taken from the wrong address shows.
std::vector<uint8_t> basic_image(size_t size, int w72, int w74, int w76, int w78) {
  std::vector<uint8_t> image = counting_bytes(size, 1);
  auto put = [&](int at, int word) {
    image[at - 0x70] = static_cast<uint8_t>(word >> 8);  // big-endian
    image[at - 0x70 + 1] = static_cast<uint8_t>(word);
  };
  put(0x72, w72);
  put(0x74, w74);
  put(0x76, w76);
  put(0x78, w78);
  return image;
}

// The byte at target address a of an image from 0x70, 0 outside it.
uint8_t at(const std::vector<uint8_t>& image, int a) {
  size_t i = static_cast<size_t>(a - 0x70);
  return a >= 0x70 && i < image.size() ? image[i] : 0;
}

std::vector<uint8_t> range(const std::vector<uint8_t>& image, int first, size_t n) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(at(image, first + static_cast<int>(i)));
  return v;
}

TEST(ComposeBasic, RangesThenWorkAreaAt300Baud) {
  // First range 0x0100..0x022B (300 bytes), second 0x0400..0x0410 (17 bytes: the word at 0x78
  // is its end minus 1). The image stops at 0x0408, so the second range's tail reads as 0.
  std::vector<uint8_t> image = basic_image(0x0408 - 0x70, 0x0100, 0x0400, 0x022B, 0x040F);
  std::vector<uint8_t> out;
  int32_t n = compose_basic(out, 300, hello_b, 0x70, image);
  ASSERT_EQ(static_cast<int32_t>(out.size()), n);
  std::vector<block_fields> blocks = read_blocks(out, hello_b);
  expect_heads({{1, 0x39, 1, 0x0100, 256},   // each block of a long range carries 256 bytes,
                {1, 0x39, 2, 0x0200, 256},   // the last one past the range's end
                {1, 0x39, 3, 0x0400, 17},    // block numbers run on over both ranges
                {1, 0x39, 1, 0x0070, 16},    // the work area
                {0, 0x39, 1, 0x0070, 1}},
               blocks, "basic");
  ASSERT_EQ(5u, blocks.size());
  EXPECT_EQ(range(image, 0x0100, 256), blocks[0].data);
  EXPECT_EQ(range(image, 0x0200, 256), blocks[1].data);
  EXPECT_EQ(range(image, 0x0400, 17), blocks[2].data);
  EXPECT_EQ(0, blocks[2].data[16]);  // past the image
  EXPECT_EQ(range(image, 0x70, 16), blocks[3].data);
  EXPECT_EQ(std::vector<uint8_t>{image[0]}, blocks[4].data);
}

TEST(ComposeBasic, RangeEndingBelowItsStartGivesNoBlock) {
  // First range 0x0300..0x02FF: empty. Second 0x0100..0x0101.
  std::vector<uint8_t> image = basic_image(0x0200, 0x0300, 0x0100, 0x02FF, 0x0100);
  std::vector<uint8_t> out;
  compose_basic(out, 300, hello_b, 0x70, image);
  expect_heads({{1, 0x39, 1, 0x0100, 2}, {1, 0x39, 1, 0x0070, 16}, {0, 0x39, 1, 0x0070, 1}},
               read_blocks(out, hello_b), "empty first range");
}

TEST(ComposeBasic, OneRecordWithMainAndExtraRangeAt1200Baud) {
  // Extra range 0x0100..0x0104 (5 bytes; its start is stored minus 1), main range
  // 0x0120..0x0123 (the word at 0x78 is 0x0122). Main data comes first.
  std::vector<uint8_t> image = basic_image(0x0200, 0x0100, 0x0120, 0x0104, 0x0122);
  std::vector<uint8_t> out;
  ASSERT_EQ(273 + 4 + 5, compose_basic(out, 1200, hello_b, 0x70, image));
  std::vector<uint8_t> want = record_prefix();
  const uint8_t header[] = {0x01, 0x20, 0x01, 0x23, 0x00, 0xFF, 0x01, 0x04};
  want.insert(want.end(), std::begin(header), std::end(header));
  want.insert(want.end(), hello_b.begin(), hello_b.end());
  std::vector<uint8_t> main_data = range(image, 0x0120, 4);
  std::vector<uint8_t> extra_data = range(image, 0x0100, 5);
  want.insert(want.end(), main_data.begin(), main_data.end());
  want.insert(want.end(), extra_data.begin(), extra_data.end());
  want.push_back(0xF0);
  EXPECT_EQ(want, out);
}

TEST(ComposeBasic, WordsAreBigEndian) {
  std::vector<uint8_t> image = basic_image(0x40, 0, 0, 0, 0);
  image[0x72 - 0x70] = 0x12;
  image[0x73 - 0x70] = 0x34;
  image[0x76 - 0x70] = 0x12;
  image[0x77 - 0x70] = 0x34;  // first range 0x1234..0x1234, outside the image: one zero byte
  std::vector<uint8_t> out;
  compose_basic(out, 300, hello_b, 0x70, image);
  std::vector<block_fields> blocks = read_blocks(out, hello_b);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(0x1234, blocks[0].address);
  EXPECT_EQ(std::vector<uint8_t>{0}, blocks[0].data);
}

TEST(ComposeBasic, ImageTooShortForTheWorkAreaReadsZeros) {
  const uint8_t image[] = {0x50, 0x0B};  // only 0x70 and 0x71
  std::vector<uint8_t> out;
  compose_basic(out, 300, hello_b, 0x70, image);
  std::vector<block_fields> blocks = read_blocks(out, hello_b);
  // All four words are 0: the first range 0..0 (one byte), the second 0..1 (two bytes).
  expect_heads({{1, 0x39, 1, 0, 1}, {1, 0x39, 2, 0, 2}, {1, 0x39, 1, 0x70, 16},
                {0, 0x39, 1, 0x70, 1}},
               blocks, "short image");
  ASSERT_EQ(4u, blocks.size());
  std::vector<uint8_t> work_area(16, 0);
  work_area[0] = 0x50;
  work_area[1] = 0x0B;
  EXPECT_EQ(work_area, blocks[2].data);
}

// Splits a whole text into chunks, rendered as strings; stops after 100 chunks so a splitter
// that stops advancing fails instead of hanging.
std::vector<std::string> split_all(const std::string& text) {
  std::vector<std::string> chunks;
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::array<uint8_t, 256> chunk{};
  while (!rest.empty() && chunks.size() < 100) {
    int32_t c = split_text_chunk(chunk, rest);
    EXPECT_GT(c, 0) << "no progress";
    EXPECT_LE(c, 255);
    if (c <= 0 || c > 255) break;
    chunks.emplace_back(chunk.begin(), chunk.begin() + c);
  }
  EXPECT_TRUE(rest.empty()) << "text left over";
  return chunks;
}

std::string line(size_t n, char c) { return std::string(n, c); }

struct split_case {
  const char* why;
  std::string text;
  std::vector<std::string> chunks;
};
const split_case split_cases[] = {
    {"CR LF is one line end; LF alone too", "AB\r\nC\n", {"AB\rC\r"}},
    {"every line end becomes CR", std::string("A\nB\rC\0D\r\n", 9), {"A\rB\rC\rD\r"}},
    {"LF CR is two line ends", "A\n\rB\r", {"A\r\rB\r"}},
    {"a last line without a line end gets a CR", "A\nlast", {"A\rlast\r"}},
    {"255 bytes fit one chunk", line(254, 'x') + "\n", {line(254, 'x') + "\r"}},
    {"cut between lines, never inside one",
     line(99, 'a') + "\n" + line(99, 'b') + "\n" + line(99, 'c') + "\n",
     {line(99, 'a') + "\r" + line(99, 'b') + "\r", line(99, 'c') + "\r"}},
    {"a line no chunk holds is cut after 255 bytes",
     line(300, 'a') + "\nB\n",
     {line(255, 'a'), line(45, 'a') + "\rB\r"}},
    // A chunk of one byte is not written back on extraction, so a bare line end is never left
    // alone in a chunk when anything else could go with it.
    {"a bare line end may start a chunk with more lines", line(255, 'a') + "\nB\n",
     {line(255, 'a'), "\rB\r"}},
    {"a cut leaves no bare line end at the end", line(255, 'a') + "\r\n",
     {line(254, 'a'), "a\r"}},
    {"nor for a last line without a line end", line(255, 'a'), {line(254, 'a'), "a\r"}},
    {"a full chunk gives its line end to a bare last one",
     line(99, 'a') + "\n" + line(154, 'b') + "\n\n",
     {line(99, 'a') + "\r" + line(154, 'b'), "\r\r"}},
    {"a line too long to join a bare line end is cut right after it",
     "\n" + line(300, 'c') + "\n", {"\r" + line(254, 'c'), line(46, 'c') + "\r"}},
    {"even one that would fit a chunk of its own", "\n" + line(254, 'd') + "\n",
     {"\r" + line(253, 'd'), "d\r"}},
    {"a cut bare line end before a long line", line(255, 'a') + "\n" + line(300, 'b') + "\n",
     {line(255, 'a'), "\r" + line(254, 'b'), line(46, 'b') + "\r"}},
    {"a text of one empty line has nothing else to go with", "\n", {"\r"}},
    {"a long last line without a line end", line(256, 'a'), {line(255, 'a'), "a\r"}},
    {"a line of 600 bytes takes three chunks", line(600, 'z') + "\n",
     {line(255, 'z'), line(255, 'z'), line(90, 'z') + "\r"}},
};

TEST(SplitTextChunk, WholeLinesEachEndingInCr) {
  for (const split_case& c : split_cases) EXPECT_EQ(c.chunks, split_all(c.text)) << c.why;
}

TEST(SplitTextChunk, EmptyTextGivesNothing) {
  std::array<uint8_t, 256> chunk{};
  std::span<const uint8_t> rest;
  EXPECT_EQ(0, split_text_chunk(chunk, rest));
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ComposeText, ChunksAsTextAndTypeZeroBlocksThenTheEndChunk) {
  std::vector<uint8_t> text = bytes_of("AB\r\nC\n");
  std::vector<uint8_t> out;
  int32_t n = compose_text(out, 300, hello_b, text);
  ASSERT_EQ(static_cast<int32_t>(out.size()), n);
  std::vector<block_fields> blocks = read_blocks(out, hello_b);
  expect_heads({{0x10, 1, 1, 0x600, 5}, {0, 1, 1, 0x600, 1}, {0x10, 2, 1, 0x600, 2},
                {0, 2, 1, 0x600, 1}},
               blocks, "A B CR LF C LF");
  ASSERT_EQ(4u, blocks.size());
  EXPECT_EQ(bytes_of("AB\rC\r"), blocks[0].data);
  EXPECT_EQ(bytes_of("A"), blocks[1].data);
  EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF}), blocks[2].data);
  EXPECT_EQ(std::vector<uint8_t>{0xFF}, blocks[3].data);
}

TEST(ComposeText, LongTextCountsItsChunksInTheSequenceByte) {
  std::string s;
  for (int i = 0; i < 6; ++i) s += line(99, static_cast<char>('a' + i)) + "\n";
  std::vector<uint8_t> out;
  compose_text(out, 300, hello_b, bytes_of(s));
  expect_heads({{0x10, 1, 1, 0x600, 200}, {0, 1, 1, 0x600, 1},
                {0x10, 2, 1, 0x600, 200}, {0, 2, 1, 0x600, 1},
                {0x10, 3, 1, 0x600, 200}, {0, 3, 1, 0x600, 1},
                {0x10, 4, 1, 0x600, 2},   {0, 4, 1, 0x600, 1}},
               read_blocks(out, hello_b), "six lines of 100 bytes");
}

TEST(Compose, UnsupportedRatesGiveMinusOneAndTouchNothing) {
  test_support::scoped_temp_dir dir;
  const uint8_t bytes[] = {0x41, 0x0A};
  std::vector<uint8_t> basic = basic_image(0x40, 0x80, 0x80, 0x80, 0x80);
  for (int32_t baud : {600, 0, 2400}) {
    std::vector<uint8_t> out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, compose_binary(out, baud, hello_b, 0x600, bytes)) << baud;
    EXPECT_EQ(-1, compose_basic(out, baud, hello_b, 0x70, basic)) << baud;
    EXPECT_EQ(-1, compose_text(out, baud, hello_b, bytes)) << baud;
    EXPECT_EQ(-1, image_to_wav("t.wav", baud, hello_b, 0x600, bytes)) << baud;
    EXPECT_EQ(-1, text_to_wav("t.wav", baud, hello_b, bytes)) << baud;
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << baud;
    EXPECT_TRUE(out.empty()) << baud;
    EXPECT_FALSE(test_support::file_exists("t.wav")) << baud;
  }
}

TEST(Compose, TextAt1200BaudIsNotImplemented) {
  test_support::scoped_temp_dir dir;
  const uint8_t bytes[] = {0x41, 0x0A};
  std::vector<uint8_t> out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, compose_text(out, 1200, hello_b, bytes));
  EXPECT_EQ("Sorry. Not implemented.\n", testing::internal::GetCapturedStderr());
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, text_to_wav("t.wav", 1200, hello_b, bytes));
  EXPECT_EQ("Sorry. Not implemented.\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(test_support::file_exists("t.wav"));
}

// The samples of a WAV this program wrote (after its 44-byte header).
std::vector<uint8_t> wav_samples(const std::string& path) {
  std::vector<uint8_t> f = test_support::read_file(path);
  EXPECT_GE(f.size(), 44u);
  if (f.size() < 44) return {};
  return {f.begin() + 44, f.end()};
}

// At 300 baud a byte frame is exactly 1617 samples, 1616 for the first of the process; so the
// blocks of a tape image can be found in its WAV by counting. Checks that each one comes after
// exactly 44100 zero samples (the silence starts where the previous block ends, and the block
// starts high) and that the samples end with the last block.
void expect_silence_before_every_block(const std::vector<uint8_t>& samples,
                                       const std::vector<size_t>& block_sizes) {
  size_t p = 0;
  bool first = true;
  for (size_t i = 0; i < block_sizes.size(); ++i) {
    ASSERT_LE(p + 44100 + 1, samples.size()) << "block " << i;
    EXPECT_EQ(44100, std::count(samples.begin() + static_cast<std::ptrdiff_t>(p),
                                samples.begin() + static_cast<std::ptrdiff_t>(p + 44100), 0))
        << "silence before block " << i;
    EXPECT_EQ(255, samples[p + 44100]) << "block " << i << " starts high";
    p += 44100 + block_sizes[i] * 1617 - (first ? 1 : 0);
    first = false;
  }
  EXPECT_EQ(p, samples.size());
}

// The sizes of the blocks of a composed 300-baud image, from their data length bytes.
std::vector<size_t> block_sizes(const std::vector<uint8_t>& tape) {
  std::vector<size_t> sizes;
  for (const block_fields& b : read_blocks(tape, hello_b)) sizes.push_back(82 + b.data.size());
  return sizes;
}

TEST(ImageToWav, EmptyImageIsOneSecondOfSilenceAndTheBlockWithoutData) {
  test_support::scoped_temp_dir dir;
  ASSERT_EQ(1, image_to_wav("t.wav", 300, hello_b, 0x0600, {}));
  expect_silence_before_every_block(wav_samples("t.wav"), {82});
}

TEST(ImageToWav, SilenceBeforeEvery300BaudBlock) {
  test_support::scoped_temp_dir dir;
  std::vector<uint8_t> image = counting_bytes(257, 5);
  ASSERT_EQ(1, image_to_wav("t.wav", 300, hello_b, 0x0600, image));
  std::vector<uint8_t> tape;
  compose_binary(tape, 300, hello_b, 0x0600, image);
  std::vector<size_t> sizes = block_sizes(tape);
  EXPECT_EQ((std::vector<size_t>{338, 83, 82}), sizes);
  expect_silence_before_every_block(wav_samples("t.wav"), sizes);
}

TEST(TextToWav, SilenceBeforeEveryBlock) {
  test_support::scoped_temp_dir dir;
  std::vector<uint8_t> text = bytes_of("AB\r\nC\n");
  ASSERT_EQ(1, text_to_wav("t.wav", 300, hello_b, text));
  expect_silence_before_every_block(wav_samples("t.wav"), {87, 83, 84, 83});
}

TEST(ImageToWav, SilenceOnceBeforeThe1200BaudRecord) {
  test_support::scoped_temp_dir dir;
  std::vector<uint8_t> image = counting_bytes(600, 9);
  EXPECT_GE(image_to_wav("t.wav", 1200, hello_b, 0x0600, image), 0);
  std::vector<uint8_t> samples = wav_samples("t.wav");
  ASSERT_GT(samples.size(), 44100u);
  EXPECT_EQ(44100, std::count(samples.begin(), samples.begin() + 44100, 0));
  EXPECT_EQ(255, samples[44100]);
  // At 1200 baud a byte frame is 404 or 405 samples; the record is 873 bytes.
  size_t record = samples.size() - 44100;
  EXPECT_GE(record, 873u * 404);
  EXPECT_LE(record, 873u * 405);
  // No second silence: every low run in the record is one 1200 Hz half-wave at most.
  size_t run = 0, longest = 0;
  for (size_t i = 44100; i < samples.size(); ++i) {
    run = samples[i] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 19u);
}

TEST(ImageToWav, FailedAppendIsReported) {
  test_support::scoped_temp_dir dir;
  test_support::write_text("t.wav", "not a WAV of ours");  // wav_append refuses it
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(-1, image_to_wav("t.wav", 300, hello_b, 0x0600, bytes));
  EXPECT_EQ(-1, image_to_wav("t.wav", 1200, hello_b, 0x0600, bytes));
  EXPECT_EQ(-1, text_to_wav("t.wav", 300, hello_b, bytes));
  EXPECT_EQ("not a WAV of ours", test_support::read_text("t.wav"));
}

// The samples a WAV writer appends to a new WAV, measured in a child process so that this
// process's modulator pattern stays where it is and its next call writes the same count.
size_t samples_appended_in_child(const std::function<int32_t(const std::string&)>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(write("measure.wav") >= 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int64_t size = file_size("measure.wav");
  std::remove("measure.wav");
  return size > 44 ? static_cast<size_t>(size - 44) : 0;
}

struct room_case {
  const char* why;
  std::function<int32_t(const std::string&)> write;
};

// A program or text whose audio would take the WAV past 2^31 - 1 bytes is refused before
// anything is appended, although its first blocks would still fit; one that exactly fills the
// room goes in. The WAV is made sparse to cost no disk.
TEST(ImageToWav, AudioMustFitTheWavsSizeFields) {
  test_support::scoped_temp_dir dir;
  const std::vector<uint8_t> image = counting_bytes(700, 3);
  const std::vector<uint8_t> text = bytes_of(std::string(300, 'T') + "\nSHORT\n");
  const room_case cases[] = {
      {"program at 300 baud",
       [&](const std::string& wav) { return image_to_wav(wav, 300, hello_b, 0x0600, image); }},
      {"program at 1200 baud",
       [&](const std::string& wav) { return image_to_wav(wav, 1200, hello_b, 0x0600, image); }},
      {"text", [&](const std::string& wav) { return text_to_wav(wav, 300, hello_b, text); }},
  };
  for (const room_case& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t count = samples_appended_in_child(c.write);
    ASSERT_GT(count, 44100u);
    ASSERT_GE(wav_append("big.wav", {}), 0);
    const off_t exact = off_t(2147483647 - int64_t(count));
    ASSERT_EQ(0, ::truncate("big.wav", exact + 1));
    EXPECT_EQ(-1, c.write("big.wav"));
    EXPECT_EQ(int64_t(exact + 1), file_size("big.wav"));
    ASSERT_EQ(0, ::truncate("big.wav", exact));
    EXPECT_LE(0, c.write("big.wav"));
    EXPECT_EQ(2147483647, file_size("big.wav"));
    std::remove("big.wav");
  }
}

// block300_to_wav's in-and-out values after one call: {type, remaining in} and what follows.
struct advance_case {
  const char* why;
  int32_t type, remaining;
  int32_t sequence, number, address, remaining_after;
  size_t data_left;
  int32_t result;
};
const advance_case advance_cases[] = {
    {"binary blocks count the block number", 1, 300, 1, 2, 0x0700, 44, 44, 1},
    {"text blocks count the sequence byte", 0x10, 300, 2, 1, 0x0700, 44, 44, 1},
    {"the last data block leaves the rest at 0", 1, 100, 1, 1, 0x0600, 0, 300, 1},
    {"exactly 256 is a last block too", 1, 256, 1, 1, 0x0600, 0, 300, 1},
    {"the block without data changes nothing and ends", 1, 0, 1, 1, 0x0600, 0, 300, 0},
};

TEST(Block300ToWav, AdvancesToTheNextBlock) {
  test_support::scoped_temp_dir dir;
  std::vector<uint8_t> image = counting_bytes(300, 0);
  for (const advance_case& c : advance_cases) {
    int32_t sequence = 1, number = 1, address = 0x0600, remaining = c.remaining;
    std::span<const uint8_t> data = image;
    int32_t r = block300_to_wav("t.wav", hello_b, c.type, sequence, number, address, data,
                                remaining);
    EXPECT_EQ(c.result, r) << c.why;
    EXPECT_EQ(c.sequence, sequence) << c.why;
    EXPECT_EQ(c.number, number) << c.why;
    EXPECT_EQ(c.address, address) << c.why;
    EXPECT_EQ(c.remaining_after, remaining) << c.why;
    EXPECT_EQ(c.data_left, data.size()) << c.why;
    if (c.data_left < 300) {
      EXPECT_EQ(image.data() + 256, data.data()) << c.why;
    }
  }
}

}  // namespace
