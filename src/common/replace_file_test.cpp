/*
 * Checks that replace_file puts a fresh regular file under a name without touching what the name
 * led to, and that create_new_file and remove_name refuse what they should. Each case sets up
 * "out" in its own temporary directory, replaces it, writes through the returned descriptor and
 * then looks at both the name and the old target.
 */
#include "common/replace_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace test_support;

void write_through(int fd, const std::string& text) {
  ASSERT_LE(0, fd);
  EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
  ::close(fd);
}

// lstat reports a link itself rather than its target, and a link count of 1 shows that no other
// name shares the file.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Whatever stood under the name is left as it was, and the name becomes a file of its own.
TEST(ReplaceFile, NeverWritesThroughWhatTheNameStoodFor) {
  const struct {
    const char* why;
    void (*make)();  // puts something under the name "out"
    const char* other;  // the file that must keep "old", if any
  } cases[] = {
      {"absent", [] {}, nullptr},
      {"plain file", [] { write_text("out", "old"); }, nullptr},
      {"symbolic link to a file", [] {
         write_text("target", "old");
         ASSERT_EQ(0, ::symlink("target", "out"));
       }, "target"},
      {"dangling symbolic link", [] { ASSERT_EQ(0, ::symlink("nowhere", "out")); }, nullptr},
      {"hard link", [] {
         write_text("target", "old");
         ASSERT_EQ(0, ::link("target", "out"));
       }, "target"},
      {"FIFO, which would block a writer", [] { ASSERT_EQ(0, ::mkfifo("out", 0644)); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    scoped_temp_dir dir;
    c.make();
    write_through(replace_file("out"), "new");
    EXPECT_TRUE(is_regular_file("out"));
    EXPECT_EQ("new", read_text("out"));
    if (c.other) {
      EXPECT_EQ("old", read_text(c.other));
    }
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(file_exists("nowhere"));
  }
}

TEST(ReplaceFile, PermissionBitsAndDirectories) {
  scoped_temp_dir dir;
  // Fixes the umask so that the expected bits are known: 0664 less 022 is 0644.
  const mode_t old_mask = ::umask(022);
  write_through(replace_file("out"), "x");
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(0, ::stat("out", &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);

  EXPECT_EQ(-1, create_new_file("out"));  // taken
  ASSERT_EQ(0, ::symlink("nowhere", "link"));
  EXPECT_EQ(-1, create_new_file("link"));  // a dangling link is not followed
  EXPECT_FALSE(file_exists("nowhere"));

  ASSERT_EQ(0, ::mkdir("folder", 0755));
  // unlink refuses a directory, so replace_file stops before it tries to create anything.
  EXPECT_EQ(-1, replace_file("folder"));
  EXPECT_FALSE(remove_name("folder"));
  // A name that is already absent counts as removed, which lets replace_file work on a new name.
  EXPECT_TRUE(remove_name("absent"));
  EXPECT_TRUE(remove_name("out"));
  EXPECT_FALSE(file_exists("out"));
}

}  // namespace
