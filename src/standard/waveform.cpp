// The "-display" picture: a line per sample with "*" for the signal and "|" for the baseline, one
// column per 8 sample values, and a separator after the last sample of every full wave.
//
// The lines are those of printf("%*s%*s\n", ...) with one-character strings, built by hand into
// a buffer: a field of width w is w - 1 blanks and the character (the character alone for w <= 1).
#include <cstring>
#include <string>

#include "standard/standard.hpp"

namespace {

void put_field(std::string& line, int width, char c) {
  if (width > 1) line.append(static_cast<size_t>(width - 1), ' ');
  line.push_back(c);
}

// Writes the buffer out once it is full. Returns false when the stream has failed (its reader
// has gone, say): the rest of the picture would be lost all the same.
bool flush_if_full(std::string& buffer, std::FILE* out) {
  if (buffer.size() < 60000) return true;
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  buffer.clear();
  return !std::ferror(out);
}

}  // namespace

void print_waveform(std::FILE* out, const uint8_t* signal, const uint8_t* baseline,
                    int32_t remaining, int edge, int32_t gap_limit, int32_t threshold,
                    int32_t rate) {
  if (std::ferror(out)) return;  // an earlier burst's picture found the stream gone
  std::string buffer;
  buffer.reserve(65536);
  int32_t last_separator = 0;
  for (int32_t i = 0; i + 1 < remaining; ++i) {
    int s = signal[i];
    int b = baseline[i];
    if (s < b) {
      put_field(buffer, s / 8, '*');
      put_field(buffer, (b - s - 1) / 8, '|');
    } else if (s > b) {
      put_field(buffer, b / 8, '|');
      put_field(buffer, (s - b - 1) / 8, '*');
    } else {
      put_field(buffer, b / 8, '*');
    }
    buffer.push_back('\n');
    bool crossing = edge == crossing_rising
                        ? s <= b && signal[i + 1] > baseline[i + 1]
                        : s >= b && signal[i + 1] < baseline[i + 1];
    if (crossing) {
      int32_t d = i - last_separator;
      if (d >= gap_limit) break;
      // d is 0 only for a boundary between positions 0 and 1, a one-sample wave.
      int32_t frequency = rate / (d > 0 ? d : 1);
      char line[96];
      int n = std::snprintf(line, sizeof line, "-------------------------------- %d(%d Hz) %d\n",
                            i, frequency, d <= threshold ? 1 : 0);
      buffer.append(line, static_cast<size_t>(n));
      last_separator = i;
    }
    if (!flush_if_full(buffer, out)) return;
  }
  buffer.append("~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~\n");
  std::fwrite(buffer.data(), 1, buffer.size(), out);
}
