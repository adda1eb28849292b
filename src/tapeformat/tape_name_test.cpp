/*
 * Checks the ways an 8-byte tape name turns into text: a host file name, a printable form with
 * control bytes shown, and plain text that stops at a NUL. The two larger conversions run from
 * tables whose rows pair a name with its exact result, so a new case is one more row. The checks
 * share no state and touch no files.
 */
#include "tapeformat/tape_name.hpp"

#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using test_support::name_of;

struct host_name_case {
  const char* why;
  // Must list all 8 bytes when given in braces: a shorter list compiles and is filled up with
  // 0x00, which converts to '_'.
  tape_name name;
  std::string host;
};
const host_name_case host_name_cases[] = {
    {"padding spaces dropped", name_of("HELLO .B"), "HELLO.B"},
    {"inner spaces dropped too", name_of("A B C .S"), "ABC.S"},
    {"characters no file name may hold", name_of("\"*/:<>.?"), "______._"},
    {"backslash and bar", name_of("\\|    .B"), "__.B"},
    {"control bytes", {0x00, 0x01, 0x1F, 'A', ' ', ' ', '.', 'B'}, "___A.B"},
    {"0x7F and up, '.' and other punctuation stay", {0x7F, 0x80, 0xFF, '-', '.', '.', '.', 'B'},
     "\x7F\x80\xFF-...B"},
    {"all spaces", name_of("        "), ""},
    // A tape must not make a dot file (.profile, .ssh): a leading '.' becomes '_', also after
    // dropped spaces, so "." and ".." cannot arise either.
    {"leading dot", name_of(".PROFI.S"), "_PROFI.S"},
    {"leading dot after spaces", name_of("  .SSH.S"), "_SSH.S"},
    {"only the first dot", name_of("..    .B"), "_..B"},
    {"what was '.'", name_of("      . "), "_"},
    {"what was '..'", name_of(" .    . "), "_."},
};

TEST(HostFileName, FromTapeName) {
  for (const host_name_case& c : host_name_cases)
    EXPECT_EQ(c.host, host_file_name_from_tape_name(c.name)) << c.why;
}

TEST(HostFileName, UsableNames) {
  EXPECT_TRUE(host_file_name_usable("HELLO.B"));
  // Only the exact strings "", "." and ".." are refused, so three dots pass, and so does a leading
  // dot that the conversion itself would have replaced.
  EXPECT_TRUE(host_file_name_usable("..."));
  EXPECT_TRUE(host_file_name_usable(".B"));
  EXPECT_FALSE(host_file_name_usable(""));
  EXPECT_FALSE(host_file_name_usable("."));
  EXPECT_FALSE(host_file_name_usable(".."));
}

struct caret_case {
  const char* why;
  tape_name name;
  std::string shown;
};
// In the expected text "\\x80" is four printed characters, while "\xC2" is one raw byte. The
// literal before "A" is split because A is a hex digit and would otherwise join the escape.
const caret_case caret_cases[] = {
    {"NUL padding", {'H', 'E', 0, 0, 0, 0, 0, 0}, "HE^@^@^@^@^@^@"},
    {"tab, ESC, 0x1F and DEL", {0x09, 0x1B, 0x1F, 'A', ' ', ' ', '.', 0x7F}, "^I^[^_A  .^?"},
    {"C1 controls, first and last", {0x80, 0x9F, 'A', ' ', ' ', ' ', '.', 'B'},
     "\\x80\\x9fA   .B"},
    {"C1 controls in UTF-8", {0xC2, 0x80, 0xC2, 0x9B, ' ', ' ', '.', 'B'},
     "\\xc2\\x80\\xc2\\x9b  .B"},
    // Only the pair is a control: C2 before any other byte, or last, is a character's part.
    {"C2 not followed by a C1 byte", {0xC2, 0xA0, 0xC2, 'A', ' ', ' ', '.', 0xC2},
     "\xC2\xA0\xC2" "A  .\xC2"},
    {"0xA0 and up as stored", {0xA0, 0xC3, 0xA9, 0xFF, ' ', ' ', '.', 'B'}, "\xA0\xC3\xA9\xFF  .B"},
    {"an ordinary name", name_of("HELLO .B"), "HELLO .B"},
};

TEST(TapeNameText, ControlBytesShown) {
  for (const caret_case& c : caret_cases) EXPECT_EQ(c.shown, tape_name_caret_text(c.name)) << c.why;
}

TEST(TapeNameText, AsStoredUpToANul) {
  EXPECT_EQ("HELLO .B", tape_name_text(name_of("HELLO .B")));
  // The NUL at index 2 ends the text, so the type character is lost too; the caret form goes on
  // through all 8 bytes.
  EXPECT_EQ("AB", tape_name_text({'A', 'B', 0x00, 'C', ' ', ' ', '.', 'B'}));
  EXPECT_EQ("", tape_name_text({0x00, 'A', 'A', 'A', 'A', 'A', 'A', 'A'}));
}

}  // namespace
