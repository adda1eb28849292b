// What the fuzz targets and the seed corpus generator share: a private working directory for the
// readers that take a path, and the layout of the decoder targets' input, so that the generator
// writes seeds the targets read the way it means them. WAV files are built by tests/test_wav.hpp.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_wav.hpp"

namespace fuzz_support {

// Stops the fuzzer with a report (and a reproducer file) when an invariant does not hold.
#define FUZZ_CHECK(condition)                                                      \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

// A directory of this process's own, made on first use and removed with everything inside when
// the process exits normally (libFuzzer exits through exit() at the end of -max_total_time).
class work_dir {
 public:
  static work_dir& get() {
    static work_dir dir;
    return dir;
  }
  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

  // Removes everything inside the directory, so a target that writes files cannot fill the disk.
  void clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec))
      std::filesystem::remove_all(entry.path(), ec);
  }

  ~work_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  work_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/fsktape-fuzz-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
  }
  std::string path_;
};

// Makes the subdirectory "cwd" of the private directory the working directory, once, and returns
// its path. Targets that write files into the current directory work there, so that a file
// written beside it (outside the current directory) is seen.
inline const std::string& enter_work_dir() {
  static const std::string dir = [] {
    std::string d = work_dir::get().file("cwd");
    std::filesystem::create_directory(d);
    if (::chdir(d.c_str()) != 0) std::abort();
    return d;
  }();
  return dir;
}

// Writes the bytes as the whole content of path; aborts when that cannot be done, since every
// later result would be meaningless.
inline void write_whole_file(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

// The decoder targets read their input as a small header that chooses the recording's layout
// and the decoder's settings, followed by the sample bytes of the data chunk:
//
//   byte 0     flags: bit 0 16-bit samples, bit 1 stereo, bits 2-3 baud (0 300, 1 600,
//              2 1200, 3 300), bit 4 display, bit 5 settings follow, bit 6 settings are 32-bit,
//              bit 7 the rate is bytes 1..3 as it stands (else a common rate chosen by byte 1)
//   bytes 1-3  rate, little-endian 24 bits
//   then       with bit 5: smoothing, mid, threshold, each 16 or 32 bits little-endian, signed
//   then       the data chunk's bytes, at most max_sample_bytes of them
inline constexpr uint8_t flag_16bit = 0x01;
inline constexpr uint8_t flag_stereo = 0x02;
inline constexpr int baud_shift = 2;
inline constexpr uint8_t flag_display = 0x10;
inline constexpr uint8_t flag_settings = 0x20;
inline constexpr uint8_t flag_wide_settings = 0x40;
inline constexpr uint8_t flag_exact_rate = 0x80;
inline constexpr size_t max_sample_bytes = size_t{1} << 18;  // keeps one run in milliseconds

struct decoder_input {
  int bits = 8;
  int channels = 1;
  int32_t baud = 300;
  bool display = false;
  uint32_t rate = 44100;
  int32_t smoothing = 3;
  int32_t mid = 1400;
  int32_t threshold = -1;
  std::vector<uint8_t> wav;  // the whole WAV file to decode
};

inline uint32_t get_le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

// Reads a target's input; false when it is too short to hold the header.
inline bool parse_decoder_input(const uint8_t* data, size_t size, decoder_input& in) {
  if (size < 4) return false;
  const uint8_t flags = data[0];
  in.bits = (flags & flag_16bit) ? 16 : 8;
  in.channels = (flags & flag_stereo) ? 2 : 1;
  static const int32_t bauds[] = {300, 600, 1200, 300};
  in.baud = bauds[(flags >> baud_shift) & 3];
  in.display = (flags & flag_display) != 0;
  static const uint32_t rates[] = {44100, 22050, 48000, 11025, 96000, 8000, 32000, 44100};
  in.rate = (flags & flag_exact_rate) ? get_le(data + 1, 3) : rates[data[1] % 8];
  size_t pos = 4;
  if (flags & flag_settings) {
    const int width = (flags & flag_wide_settings) ? 4 : 2;
    if (size < pos + 3 * static_cast<size_t>(width)) return false;
    int32_t values[3];
    for (int32_t& v : values) {
      const uint32_t raw = get_le(data + pos, width);
      v = width == 4 ? static_cast<int32_t>(raw) : static_cast<int16_t>(raw);
      pos += static_cast<size_t>(width);
    }
    in.smoothing = values[0];
    in.mid = values[1];
    in.threshold = values[2];
  }
  const size_t n = std::min(size - pos, max_sample_bytes);
  in.wav = test_support::pcm_wav(std::vector<uint8_t>(data + pos, data + pos + n), in.rate,
                                 static_cast<uint32_t>(in.channels), static_cast<uint32_t>(in.bits));
  return true;
}

// The inverse of parse_decoder_input for the seed generator (default settings, a common rate).
inline std::vector<uint8_t> encode_decoder_input(int bits, int channels, int32_t baud,
                                                 uint8_t rate_choice,
                                                 const std::vector<uint8_t>& samples) {
  uint8_t flags = 0;
  if (bits == 16) flags |= flag_16bit;
  if (channels == 2) flags |= flag_stereo;
  flags |= static_cast<uint8_t>((baud == 600 ? 1 : baud == 1200 ? 2 : 0) << baud_shift);
  std::vector<uint8_t> out{flags, rate_choice, 0, 0};
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

// The recovery target reads its input as takes of readings made up byte by byte:
//
//   byte 0     bits 0-1 baud (0 300, 1 600, 2 1200, 3 300), bits 2-3 takes - 1
//   per take   one byte: readings - 1 (mod 7), then per reading:
//                one byte: its way (mod 7) and, bit 7, whether it has confidence
//                one byte: its bursts (mod 4), then per burst:
//                  one byte: the gap before it in bytes, one byte: its bytes, then per byte:
//                    its value; its distance from the one before, 32 + that byte in 1/64
//                    of a byte (half a byte to four and a half); with confidence, a third
//                    byte, mod 21, minus 10.5: its confidence
// A byte is 11 bits at 44100 Hz. Missing bytes at the end read as 0.
struct byte_stream {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};

}  // namespace fuzz_support
