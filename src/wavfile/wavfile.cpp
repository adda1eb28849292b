#include "wavfile/wavfile.hpp"
#include "common/descriptor.hpp"
#include "common/replace_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

// The 44-byte header wav_create writes; every number little-endian.
//    0 "RIFF"    4 samples + 36     8 "WAVE"
//   12 "fmt "   16 16              20 1 (PCM)          22 1 (mono)
//   24 44100    28 44100 (bytes/s) 32 1 (block align) 34 8 (bits)
//   36 "data"   40 samples
// The data chunk is the last thing in the file and gets no pad byte, even for an odd count.

namespace {

constexpr int32_t riff_size_offset = 4;
constexpr int32_t data_size_offset = 40;
constexpr int32_t riff_size_extra = wav_header_size - 8;  // the header after "RIFF" and its size
constexpr int64_t wav_size_limit = std::numeric_limits<int32_t>::max();
constexpr size_t text_chunk_size = 65536;
constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t end_of_text = 0x1A;

bool seek_to(int fd, int64_t offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence) >= 0;
}

int64_t descriptor_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void put_le16(uint8_t* to, uint32_t v) {
  to[0] = static_cast<uint8_t>(v & 0xFF);
  to[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

void put_le32(uint8_t* to, uint32_t v) {
  to[0] = static_cast<uint8_t>(v & 0xFF);
  to[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  to[2] = static_cast<uint8_t>((v >> 16) & 0xFF);
  to[3] = static_cast<uint8_t>((v >> 24) & 0xFF);
}

uint32_t get_le16(const uint8_t* from) { return from[0] | (static_cast<uint32_t>(from[1]) << 8); }

uint32_t get_le32(const uint8_t* from) {
  return from[0] | (static_cast<uint32_t>(from[1]) << 8) | (static_cast<uint32_t>(from[2]) << 16) |
         (static_cast<uint32_t>(from[3]) << 24);
}

void fill_header(uint8_t* h, uint32_t count) {
  std::memcpy(h + 0, "RIFF", 4);
  put_le32(h + 4, count + riff_size_extra);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1);
  put_le16(h + 22, 1);
  put_le32(h + 24, wav_sample_rate);
  put_le32(h + 28, wav_sample_rate);
  put_le16(h + 32, 1);
  put_le16(h + 34, 8);
  std::memcpy(h + 36, "data", 4);
  put_le32(h + 40, count);
}

// True when h is the header of a WAV this program writes; the two sizes may hold anything.
bool is_own_header(const uint8_t* h) {
  uint8_t expected[wav_header_size];
  fill_header(expected, 0);
  return std::memcmp(h, expected, riff_size_offset) == 0 &&
         std::memcmp(h + 8, expected + 8, data_size_offset - 8) == 0;
}

// Writes bytes translating LF to CR LF, a bounded chunk at a time.
bool write_text(int fd, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> chunk;
  chunk.reserve(text_chunk_size + 1);
  for (uint8_t b : bytes) {
    if (b == lf) chunk.push_back(cr);
    chunk.push_back(b);
    if (chunk.size() >= text_chunk_size) {
      if (!write_all(fd, chunk.data(), chunk.size())) return false;
      chunk.clear();
    }
  }
  return write_all(fd, chunk.data(), chunk.size());
}

// Translates in place: CR LF becomes LF, and the first 0x1A ends the data. A CR at the very end
// stays, since what would follow it was not read. Returns the bytes kept.
size_t translate_text_in_place(std::span<uint8_t> bytes) {
  size_t out = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = bytes[i];
    if (b == end_of_text) break;
    if (b == cr && i + 1 < bytes.size() && bytes[i + 1] == lf) {
      b = lf;
      ++i;
    }
    bytes[out++] = b;
  }
  return out;
}

int32_t read_into(input_file& in, std::span<uint8_t> into) {
  size_t capacity = std::min<size_t>(into.size(), std::numeric_limits<int32_t>::max());
  int64_t got = input_read_at(in, 0, into.data(), capacity);
  return static_cast<int32_t>(got);
}

// How a writer treats what the name stands for already: opens it (truncating it), removes it
// and makes a new file, or makes a new file only where nothing has the name.
enum class creation { truncate, replace, only_new };

int32_t create_file(const std::string& path, std::span<const uint8_t> bytes, bool text,
                    creation how = creation::truncate) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  int fd;
  switch (how) {
    case creation::replace: fd = replace_file(path); break;
    case creation::only_new: fd = create_new_file(path); break;
    default: fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
  }
  fd_guard out(fd);
  if (out.fd < 0) return -1;
  bool written = text ? write_text(out.fd, bytes) : write_all(out.fd, bytes.data(), bytes.size());
  if (!written) return -1;
  return static_cast<int32_t>(bytes.size());
}

// A failed append cuts the file back to its old size, so no half-written tail is left behind.
// With follow_links false a link at path is not followed (an error), a FIFO does not wait for a
// reader (an error), and only an absent file is created, where nothing takes the name meanwhile.
int32_t append_file(const std::string& path, std::span<const uint8_t> bytes, bool text,
                    bool follow_links) {
  fd_guard out(open_retry(path.c_str(), O_WRONLY | (follow_links ? 0 : O_NOFOLLOW | O_NONBLOCK)));
  if (out.fd < 0 && !follow_links) {
    if (errno != ENOENT) return -1;
    return create_file(path, bytes, false, creation::only_new);
  }
  if (out.fd < 0) return create_file(path, bytes, false);
  int64_t size = descriptor_size(out.fd);
  if (size < 0) return -1;
  if (size + static_cast<int64_t>(bytes.size()) > std::numeric_limits<int32_t>::max()) return -1;
  if (!seek_to(out.fd, 0, SEEK_END)) return -1;
  bool written = text ? write_text(out.fd, bytes) : write_all(out.fd, bytes.data(), bytes.size());
  if (!written) {
    (void)!::ftruncate(out.fd, static_cast<off_t>(size));
    return -1;
  }
  return static_cast<int32_t>(size + static_cast<int64_t>(bytes.size()));
}

}  // namespace

int32_t write_le16(int fd, uint32_t value) {
  uint8_t b[2];
  put_le16(b, value);
  return write_all(fd, b, sizeof b) ? 2 : -1;
}

int32_t write_le32(int fd, uint32_t value) {
  uint8_t b[4];
  put_le32(b, value);
  return write_all(fd, b, sizeof b) ? 4 : -1;
}

int32_t read_le16(int fd, uint32_t& value) {
  uint8_t b[2];
  int64_t got = read_full(fd, b, sizeof b);
  if (got == 2) value = get_le16(b);
  return static_cast<int32_t>(got);
}

int32_t read_le32(int fd, uint32_t& value) {
  uint8_t b[4];
  int64_t got = read_full(fd, b, sizeof b);
  if (got == 4) value = get_le32(b);
  return static_cast<int32_t>(got);
}

int64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// The header goes out with sizes 0, the samples after it, and the sizes last, as in wav_append:
// at no moment does the header claim samples the file does not hold. A failed write leaves an
// empty WAV (or, when not even the header went out, an empty file).
int32_t wav_create(const std::string& path, std::span<const uint8_t> samples) {
  if (static_cast<uint64_t>(samples.size()) > static_cast<uint64_t>(wav_size_limit - wav_header_size))
    return -1;
  fd_guard out(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664));
  if (out.fd < 0) return -1;
  uint8_t header[wav_header_size];
  fill_header(header, 0);
  if (!write_all(out.fd, header, sizeof header)) {
    (void)!::ftruncate(out.fd, 0);
    return -1;
  }
  if (samples.empty()) return 0;
  const uint32_t count = static_cast<uint32_t>(samples.size());
  bool written = write_all(out.fd, samples.data(), samples.size()) &&
                 seek_to(out.fd, riff_size_offset, SEEK_SET) &&
                 write_le32(out.fd, count + riff_size_extra) == 4 &&
                 seek_to(out.fd, data_size_offset, SEEK_SET) && write_le32(out.fd, count) == 4;
  if (!written) {
    // Back to the empty WAV: the sizes 0 and nothing after the header.
    (void)!::ftruncate(out.fd, wav_header_size);
    (void)(seek_to(out.fd, 0, SEEK_SET) && write_all(out.fd, header, sizeof header));
    return -1;
  }
  return static_cast<int32_t>(count);
}

// The samples go on first and the sizes after them, and a failed write cuts the file back to
// its old length: a failure leaves the old WAV exactly as it was.
int32_t wav_append(const std::string& path, std::span<const uint8_t> samples) {
  uint8_t header[wav_header_size];
  int64_t size;
  {
    fd_guard in(open_retry(path.c_str(), O_RDONLY));
    if (in.fd < 0) return wav_create(path, samples);
    size = descriptor_size(in.fd);
    if (size < 0) return -1;
    if (size == 0) return wav_create(path, samples);
    if (read_full(in.fd, header, sizeof header) != wav_header_size) return -1;
    if (!is_own_header(header)) return -1;
  }
  if (static_cast<uint64_t>(samples.size()) > static_cast<uint64_t>(wav_size_limit - size)) return -1;
  uint32_t count = static_cast<uint32_t>(samples.size());
  uint32_t riff_size = get_le32(header + riff_size_offset) + count;
  uint32_t data_size = get_le32(header + data_size_offset) + count;

  fd_guard out(open_retry(path.c_str(), O_WRONLY));
  if (out.fd < 0) return -1;
  bool written = seek_to(out.fd, size, SEEK_SET) && write_all(out.fd, samples.data(), samples.size());
  if (written) {
    written = seek_to(out.fd, riff_size_offset, SEEK_SET) && write_le32(out.fd, riff_size) == 4 &&
              seek_to(out.fd, data_size_offset, SEEK_SET) && write_le32(out.fd, data_size) == 4;
    if (!written) {
      // Put the old sizes back as well as the old length.
      (void)(seek_to(out.fd, riff_size_offset, SEEK_SET) &&
             write_all(out.fd, header + riff_size_offset, 4) &&
             seek_to(out.fd, data_size_offset, SEEK_SET) &&
             write_all(out.fd, header + data_size_offset, 4));
    }
  }
  if (!written) {
    (void)!::ftruncate(out.fd, static_cast<off_t>(size));
    return -1;
  }
  return static_cast<int32_t>(count);
}

bool wav_has_room(const std::string& path, int64_t samples) {
  int64_t existing = file_size(path);
  if (existing <= 0) existing = wav_header_size;
  return samples >= 0 && samples <= wav_size_limit - existing;
}

bool wav_is_wave(const std::string& path) {
  input_file in = open_input(path);
  return wav_is_wave(in);
}

std::vector<uint8_t> wav_load(const std::string& path, int32_t& sample_rate) {
  input_file in = open_input(path);
  return wav_load(in, sample_rate);
}

int32_t file_read(input_file& input, std::span<uint8_t> into) { return read_into(input, into); }

int32_t file_read(const std::string& path, std::span<uint8_t> into) {
  input_file in = open_input(path);
  return read_into(in, into);
}

int32_t text_file_read(input_file& input, std::span<uint8_t> into) {
  int32_t got = read_into(input, into);
  if (got < 0) return -1;
  return static_cast<int32_t>(translate_text_in_place(into.first(static_cast<size_t>(got))));
}

int32_t text_file_read(const std::string& path, std::span<uint8_t> into) {
  input_file in = open_input(path);
  return text_file_read(in, into);
}

int32_t file_create(const std::string& path, std::span<const uint8_t> bytes) {
  return create_file(path, bytes, false);
}

int32_t text_file_create(const std::string& path, std::span<const uint8_t> bytes) {
  return create_file(path, bytes, true);
}

int32_t text_file_replace(const std::string& path, std::span<const uint8_t> bytes) {
  return create_file(path, bytes, true, creation::replace);
}

int32_t file_append(const std::string& path, std::span<const uint8_t> bytes) {
  return append_file(path, bytes, false, true);
}

int32_t text_file_append(const std::string& path, std::span<const uint8_t> bytes) {
  return append_file(path, bytes, true, false);
}
