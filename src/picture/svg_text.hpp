// The text of an SVG file: escaped character data and short numbers.
#pragma once

#include <string>
#include <string_view>

// text as XML character data (also fit for an attribute in double quotes): & < > " ' as
// references, printable ASCII and well-formed UTF-8 as they are, every other byte (control
// bytes, bytes of a broken sequence, a code point XML does not allow) as \xNN. A backslash
// stays as it is.
std::string svg_text(std::string_view text);

// A coordinate with at most one decimal: "12", "12.5", "-3.2".
std::string svg_number(double value);
