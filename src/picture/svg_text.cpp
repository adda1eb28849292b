/*
 * Turns raw bytes and doubles into text that can stand in SVG markup. The escaper walks its input
 * once, asking the UTF-8 check for the length of each non-ASCII sequence, where 0 sends a single
 * byte to the hex escape.
 */
#include "picture/svg_text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at the start of text that XML allows (no
// surrogates, nothing above U+10FFFF, not U+FFFE or U+FFFF), or 0.
size_t utf8_length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  size_t length;
  uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3F);
  }
  // Indexed by length, this rejects overlong forms: E0 9F BF decodes to 0x7FF, below the 0x800 a
  // three-byte sequence must reach.
  const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < lowest[length] || code > 0x10FFFF) return 0;
  if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) return 0;
  return length;
}

}  // namespace

std::string svg_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&apos;"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A failed sequence costs only its first byte, so scanning resumes at the next: E2 82 41
    // becomes \xE2\x82A.
    if (const size_t n = c >= 0x80 ? utf8_length(text.substr(i)) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
    ++i;
  }
  return out;
}

std::string svg_number(double value) {
  if (!std::isfinite(value)) value = 0.0;
  // Rounding before the whole-number test lets 12.04 become 120 tenths and print as "12", not
  // "12.0".
  const double tenths = std::round(value * 10.0);
  char text[48];
  // For -0.04 tenths is negative zero; the comparison swaps in plain 0.0, which avoids "-0".
  if (std::fmod(tenths, 10.0) == 0.0)
    std::snprintf(text, sizeof text, "%.0f", tenths / 10.0 == 0.0 ? 0.0 : tenths / 10.0);
  else
    std::snprintf(text, sizeof text, "%.1f", tenths / 10.0);
  return text;
}
