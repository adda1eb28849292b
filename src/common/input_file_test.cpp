// Inputs opened once: a pipe is read once and served from memory at any offset, as often as
// asked, no further than its limit; a file is read where it lies.
#include "common/input_file.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// An input reading a pipe that a thread fills with `content` and then closes.
struct piped {
  input_file in;
  std::thread writer;
  explicit piped(const bytes& content, int64_t limit = input_hold_limit) {
    std::signal(SIGPIPE, SIG_IGN);  // a writer the reader left gets an error, not the signal
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    in = open_input("/dev/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    in.hold_limit = limit;
    writer = std::thread([fd = ends[1], content] {
      for (size_t done = 0; done < content.size();) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w <= 0) break;  // the reader stopped reading
        done += static_cast<size_t>(w);
      }
      ::close(fd);
    });
  }
  ~piped() {
    in = input_file{};  // the reader's end closes first, so a blocked writer ends
    writer.join();
  }
};

bytes read_at(input_file& in, int64_t offset, size_t n) {
  bytes b(n);
  int64_t got = input_read_at(in, offset, b.data(), n);
  b.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return got < 0 ? bytes{0xEE} : b;
}

TEST(InputFile, APipeIsReadOnceAndServedAtAnyOffset) {
  const bytes content = test_support::counting(3 * (1 << 20) + 12345, 1);
  piped p(content);
  EXPECT_TRUE(p.in.held);
  EXPECT_EQ(bytes(content.begin(), content.begin() + 12), read_at(p.in, 0, 12));
  // Far ahead, across a block boundary, then back to the start.
  const int64_t far = (1 << 20) - 5;
  EXPECT_EQ(bytes(content.begin() + far, content.begin() + far + 10), read_at(p.in, far, 10));
  EXPECT_EQ(bytes(content.begin(), content.begin() + 100), read_at(p.in, 0, 100));
  EXPECT_EQ(content.size() - 10, static_cast<size_t>(input_available(
                                     p.in, 10, static_cast<int64_t>(content.size()))));
  EXPECT_EQ(content, read_at(p.in, 0, content.size() + 99));  // fewer at the end
  EXPECT_EQ(bytes{}, read_at(p.in, static_cast<int64_t>(content.size()) + 1, 4));
  EXPECT_FALSE(p.in.too_big);
}

TEST(InputFile, APipeIsReadNoFurtherThanAsked) {
  const bytes content = test_support::counting(5 << 20);
  piped p(content);
  EXPECT_EQ(bytes(content.begin(), content.begin() + 4), read_at(p.in, 0, 4));
  EXPECT_LE(p.in.held_bytes, 2 << 20);
}

TEST(InputFile, APipeLongerThanItsLimitIsSaidToBe) {
  const bytes content = test_support::counting(5000);
  {
    piped exact(content, 5000);
    EXPECT_EQ(content, read_at(exact.in, 0, 6000));
    EXPECT_EQ(5000, input_available(exact.in, 0, 1 << 30));
    EXPECT_FALSE(exact.in.too_big);
  }
  piped over(content, 4999);
  EXPECT_EQ(bytes(content.begin(), content.begin() + 4999), read_at(over.in, 0, 4999));
  EXPECT_FALSE(over.in.too_big);
  EXPECT_EQ(bytes{0xEE}, read_at(over.in, 0, 5000));
  EXPECT_TRUE(over.in.too_big);
  EXPECT_EQ(-1, input_available(over.in, 0, 5000));
  EXPECT_EQ(bytes{0xEE}, read_at(over.in, 4990, 100));  // and stays so
  EXPECT_EQ(bytes(content.begin(), content.begin() + 8), read_at(over.in, 0, 8));
}

// A live capture lets the pipe's bytes go as it reads them: whole blocks behind the reading are
// freed, the bytes after them still served, the bytes before them refused rather than made up.
// A streaming input takes the bytes it is asked about for there without waiting for them.
TEST(InputFile, APipeReadOnceLetsGoOfWhatWasRead) {
  const int64_t block = input_file::held_block;
  const bytes content = test_support::counting(static_cast<size_t>(3 * block + 100), 3);
  piped p(content);
  p.in.streaming = true;
  EXPECT_EQ(int64_t{10} << 20, input_available(p.in, 0, int64_t{10} << 20));  // more than it has
  EXPECT_EQ(0, p.in.held_bytes);
  EXPECT_EQ(bytes(content.begin() + 2 * block, content.begin() + 2 * block + 8),
            read_at(p.in, 2 * block, 8));
  input_release_before(p.in, 2 * block + 4);  // the block holding 2 * block + 4 is kept
  EXPECT_EQ(2 * block, p.in.released);
  EXPECT_EQ(nullptr, p.in.blocks[1].get());
  EXPECT_NE(nullptr, p.in.blocks[2].get());
  EXPECT_EQ(bytes{0xEE}, read_at(p.in, 2 * block - 1, 2));
  EXPECT_EQ(bytes(content.begin() + 2 * block, content.end()), read_at(p.in, 2 * block, 2 * block));
  input_release_before(p.in, block);  // never back
  EXPECT_EQ(2 * block, p.in.released);
}

TEST(InputFile, FilesAreReadWhereTheyLieAndFailuresStay) {
  test_support::scoped_temp_dir dir;
  const bytes content = test_support::counting(1000);
  test_support::write_file("f", content);
  input_file f = open_input("f");
  EXPECT_FALSE(f.held);
  EXPECT_EQ(bytes(content.begin() + 990, content.end()), read_at(f, 990, 50));
  EXPECT_EQ(10, input_available(f, 990, 50));
  input_file absent = open_input("absent");
  EXPECT_EQ(bytes{0xEE}, read_at(absent, 0, 1));
  EXPECT_EQ(-1, input_available(absent, 0, 1));
  input_file directory = open_input(".");
  EXPECT_EQ(bytes{0xEE}, read_at(directory, 0, 1));
}

}  // namespace
