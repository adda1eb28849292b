// The tape name every block and record carries: exactly 8 bytes, no terminator (up to six name
// characters padded with spaces, '.', and a type character, e.g. "HELLO .B").
#pragma once

#include <array>
#include <cstdint>
#include <string>

using tape_name = std::array<uint8_t, 8>;

// The file name a tape name is written under (at most 8 characters): spaces are dropped; bytes
// below 0x20 and '"' '*' '/' ':' '<' '>' '?' '\\' '|' become '_', and so does a '.' that would
// start the name; every other byte stays ("HELLO .B" gives "HELLO.B", ".PROFI.S" "_PROFI.S").
// Only a name of spaces gives an empty file name; "." and ".." cannot arise.
std::string host_file_name_from_tape_name(const tape_name& name);

// True when a byte of the name is below 0x20: such a name is not taken for a file's.
bool tape_name_has_control_byte(const tape_name& name);

// The 8 bytes as text, ending early at a 0x00 byte, as listings and sum reports print them.
std::string tape_name_text(const tape_name& name);

// The 8 bytes as text with the control bytes shown, as every message and listing prints a name:
// a byte below 0x20 or 0x7F in caret notation ('^' and the byte XOR 0x40: 0x00 as "^@", a tab
// as "^I", 0x7F as "^?"), a C1 control 0x80..0x9F as "\x9b", and one in UTF-8 (C2 80..C2 9F)
// as "\xc2\x9b". Every other byte is kept, so an ordinary name prints as stored:
// "HE^@^@^@^@^@^@", "HELLO .B".
std::string tape_name_caret_text(const tape_name& name);

// False for a host file name that names no file of its own in the current directory: empty,
// "." or "..". (host_file_name_from_tape_name never lets '/' or '\\' through.)
bool host_file_name_usable(const std::string& host);
