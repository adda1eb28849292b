#include "tapeformat/tape_name.hpp"

#include <algorithm>

std::string host_file_name_from_tape_name(const tape_name& name) {
  std::string host;
  for (uint8_t byte : name) {
    switch (byte) {
      case ' ':
        // Continues the for loop, not the switch, so nothing is appended.
        continue;
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        host.push_back('_');
        continue;
      default:
        // byte is unsigned: 0x80 and up stay, where a signed char would compare below 0x20.
        host.push_back(byte < 0x20 ? '_' : static_cast<char>(byte));
    }
  }
  // A tape is outside input: it must not make a hidden file such as .profile in the directory.
  if (!host.empty() && host[0] == '.') host[0] = '_';
  return host;
}

bool tape_name_has_control_byte(const tape_name& name) {
  return std::any_of(name.begin(), name.end(), [](uint8_t b) { return b < 0x20; });
}

std::string tape_name_text(const tape_name& name) {
  std::string text;
  for (uint8_t byte : name) {
    if (byte == 0x00) break;
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

std::string tape_name_caret_text(const tape_name& name) {
  // A tape is outside input, and a terminal acts on the C1 controls too (0x9B, or C2 9B in
  // UTF-8, opens a control sequence), not only on those below 0x20.
  static constexpr char hex[] = "0123456789abcdef";
  auto push_hex = [](std::string& text, uint8_t byte) {
    text += "\\x";
    text.push_back(hex[byte >> 4]);
    text.push_back(hex[byte & 0x0F]);
  };
  std::string text;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint8_t byte = name[i];
    if (byte < 0x20 || byte == 0x7F) {
      text.push_back('^');
      text.push_back(static_cast<char>(byte ^ 0x40));
    } else if (byte >= 0x80 && byte <= 0x9F) {
      push_hex(text, byte);
    } else if (byte == 0xC2 && i + 1 < name.size() && name[i + 1] >= 0x80 && name[i + 1] <= 0x9F) {
      push_hex(text, byte);
      push_hex(text, name[++i]);
    } else {
      text.push_back(static_cast<char>(byte));
    }
  }
  return text;
}

bool host_file_name_usable(const std::string& host) {
  return !host.empty() && host != "." && host != "..";
}
