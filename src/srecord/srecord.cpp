// S-record lines as this program writes them (every byte two upper-case hex digits):
//
//   "S" type  count  address (2, 3 or 4 bytes)  data (1..16 bytes)  checksum  CR LF
//
// count = address bytes + data bytes + 1; checksum = ones' complement of the low 8 bits of the
// sum of count, address and data bytes. A terminator (S9, S8, S7 for S1, S2, S3) has no data
// and holds the end address of the range. The reader accepts either case and CR LF or LF.
#include "srecord/srecord.hpp"
#include "common/descriptor.hpp"
#include "common/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace {

bool write_all(int fd, std::string_view bytes) {
  return ::write_all(fd, bytes.data(), bytes.size());
}

// Reads exactly into.size() bytes at offset; false on error or end of file.
bool read_at(int fd, off_t offset, std::span<char> into) {
  return read_full_at(fd, offset, into.data(), into.size()) == static_cast<int64_t>(into.size());
}

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr size_t records_per_write = 1024;  // lines are gathered so a big range is few writes
constexpr int32_t max_data_per_record = 16;

int address_bytes_of(char type_digit) {
  switch (type_digit) {
    case '1': case '9': return 2;
    case '2': case '8': return 3;
    default: return 4;
  }
}

char terminator_of(char type_digit) {
  switch (type_digit) {
    case '1': return '9';
    case '2': return '8';
    case '3': return '7';
    default: return type_digit;  // already a terminator digit
  }
}

// The type digit for a whole file from the end address (the first address after the range).
char type_digit_for_end(uint64_t end) {
  if (end <= 0xFFFF) return '1';
  if (end <= 0xFFFFFF) return '2';
  return '3';
}

void put_hex_byte(std::string& line, uint32_t byte) {
  line.push_back(hex_digits[(byte >> 4) & 0xF]);
  line.push_back(hex_digits[byte & 0xF]);
}

// Writes the range as data records of type_digit followed by the terminator for end_address.
bool write_range_and_terminator(int fd, std::span<const uint8_t> data, uint32_t address,
                                char type_digit, uint32_t end_address) {
  std::string out;
  std::string line;
  size_t lines = 0;
  for (size_t offset = 0; offset < data.size(); offset += max_data_per_record) {
    size_t n = std::min<size_t>(max_data_per_record, data.size() - offset);
    srec_format_record(line, data.subspan(offset, n),
                       address + static_cast<uint32_t>(offset), type_digit);
    out += line;
    if (++lines == records_per_write) {
      if (!write_all(fd, out)) return false;
      out.clear();
      lines = 0;
    }
  }
  srec_format_record(line, {}, end_address, type_digit);
  out += line;
  return write_all(fd, out);
}

// Reads a file as text for the scanner: CR LF becomes LF, the first 0x1A ends the input, and
// lines come in pieces of at most 255 characters (the LF included), as a 256-byte line buffer
// would deliver them.
class text_line_reader {
 public:
  explicit text_line_reader(input_file& in) : in_(in) {}

  // Fills piece with the next piece. Returns 1, 0 at the end of the input, -1 on a read error.
  int next_piece(std::string& piece) {
    piece.clear();
    while (piece.size() < max_piece) {
      int c = next_char();
      if (c == end_of_input) break;
      if (c == read_error) return -1;
      piece.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return piece.empty() ? 0 : 1;
  }

 private:
  static constexpr size_t max_piece = 255;
  static constexpr int end_of_input = -1;
  static constexpr int read_error = -2;

  int raw_peek() {
    if (ended_) return end_of_input;
    if (at_ == filled_) {
      const int64_t n = input_read_at(in_, offset_, buffer_.data(), buffer_.size());
      if (n < 0) return read_error;
      if (n == 0) {
        ended_ = true;
        return end_of_input;
      }
      offset_ += n;
      at_ = 0;
      filled_ = static_cast<size_t>(n);
    }
    uint8_t c = static_cast<uint8_t>(buffer_[at_]);
    if (c == 0x1A) {
      ended_ = true;
      return end_of_input;
    }
    return c;
  }

  int next_char() {
    int c = raw_peek();
    if (c < 0) return c;
    ++at_;
    if (c == '\r' && raw_peek() == '\n') {
      ++at_;
      return '\n';
    }
    return c;
  }

  input_file& in_;
  int64_t offset_ = 0;  // of the next read
  std::vector<char> buffer_ = std::vector<char>(65536);
  size_t at_ = 0;
  size_t filled_ = 0;
  bool ended_ = false;
};

// Addresses, the lowest address and the highest end are kept below this; it is also the first
// pass's limit, which stores nothing.
constexpr int64_t address_ceiling = 0x7FFFFFFF;

// One pass over the file. With image, byte a is stored at image[a - base]; bytes at or above
// limit are neither read nor stored. Returns highest end - lowest address (0 without data), or
// -1 on failure.
int32_t srec_scan(input_file& in, std::span<uint8_t> image, int64_t base, int64_t limit,
                  bool store, bool verify_checksum, int64_t& lowest) {
  if (in.fd < 0) return -1;
  text_line_reader reader(in);
  lowest = address_ceiling;
  int64_t highest = 0;
  std::string line;
  // The byte at character pos and pos + 1 of the line, or -1 if they are not two hex digits
  // (the end of the line included).
  auto byte_at = [&line](size_t pos) -> int32_t {
    if (pos + 1 >= line.size()) return -1;
    return hex_byte_value(line[pos], line[pos + 1]);
  };
  for (;;) {
    int got = reader.next_piece(line);
    if (got < 0) return -1;
    if (got == 0) break;
    if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') return -1;
    if (line[1] < '1' || line[1] > '3') continue;  // header, count and terminator records
    const int32_t address_size = line[1] - '0' + 1;
    size_t pos = 2;
    const int32_t count = byte_at(pos);
    if (count < 0) return -1;
    pos += 2;
    uint32_t sum = static_cast<uint32_t>(count);
    int64_t address = 0;
    for (int32_t i = 0; i < address_size; ++i, pos += 2) {
      int32_t byte = byte_at(pos);
      if (byte < 0) return -1;
      address = (address << 8) | byte;
      sum += static_cast<uint32_t>(byte);
    }
    const int64_t expected = count - address_size - 1;
    if (expected < 0) return -1;
    // Beyond this the addresses no longer fit the signed 32-bit values they are kept in.
    if (address >= address_ceiling || address + expected > address_ceiling) return -1;
    int64_t read = 0;
    while (read < expected && address + read < limit) {
      int32_t byte = byte_at(pos);
      if (byte < 0) return -1;
      if (store) {
        int64_t index = address + read - base;
        if (index < 0 || index >= static_cast<int64_t>(image.size())) return -1;
        image[static_cast<size_t>(index)] = static_cast<uint8_t>(byte);
      }
      sum += static_cast<uint32_t>(byte);
      ++read;
      pos += 2;
    }
    int32_t checksum = byte_at(pos);
    if (checksum < 0) return -1;
    if (verify_checksum && ((sum + static_cast<uint32_t>(checksum)) & 0xFF) != 0xFF) return -1;
    const int64_t n = store ? read : expected;
    if (n == 0) continue;
    lowest = std::min(lowest, address);
    highest = std::max(highest, address + n);
  }
  return lowest <= highest ? static_cast<int32_t>(highest - lowest) : 0;
}

// Writes the range and its terminator into a new (or emptied) file open at fd, the way
// srec_create writes a file. Returns data.size(), or -1 when fd is not open or a write fails.
int32_t write_whole_file(int fd, std::span<const uint8_t> data, uint32_t address) {
  if (fd < 0) return -1;
  const uint64_t end = uint64_t{address} + data.size();
  if (!write_range_and_terminator(fd, data, address, type_digit_for_end(end),
                                  static_cast<uint32_t>(end)))
    return -1;
  return static_cast<int32_t>(data.size());
}

}  // namespace

int32_t hex_byte_value(char high, char low) {
  auto value = [](char c) -> int32_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int32_t h = value(high);
  int32_t l = value(low);
  if (h < 0 || l < 0) return -1;
  return h * 16 + l;
}

void srec_format_record(std::string& line, std::span<const uint8_t> data, uint32_t address,
                        char type_digit) {
  const int address_size = address_bytes_of(type_digit);
  line.clear();
  line.push_back('S');
  line.push_back(data.empty() ? terminator_of(type_digit) : type_digit);
  uint32_t count = static_cast<uint32_t>(address_size) + static_cast<uint32_t>(data.size()) + 1;
  uint32_t sum = count;
  put_hex_byte(line, count);
  for (int shift = (address_size - 1) * 8; shift >= 0; shift -= 8) {
    uint32_t byte = (address >> shift) & 0xFF;
    sum += byte;
    put_hex_byte(line, byte);
  }
  for (uint8_t byte : data) {
    sum += byte;
    put_hex_byte(line, byte);
  }
  put_hex_byte(line, ~sum & 0xFF);
  line += "\r\n";
}

int32_t srec_load(const std::string& path, std::span<uint8_t> image, int32_t& lowest,
                  bool verify_checksum) {
  input_file in = open_input(path);
  return srec_load(in, image, lowest, verify_checksum);
}

int32_t srec_load(input_file& in, std::span<uint8_t> image, int32_t& lowest,
                  bool verify_checksum) {
  int64_t first_lowest = 0;
  int32_t extent =
      srec_scan(in, {}, 0, address_ceiling, false, verify_checksum, first_lowest);
  if (extent <= 0) return -1;
  lowest = static_cast<int32_t>(first_lowest);
  const int64_t capacity = std::min<int64_t>(static_cast<int64_t>(image.size()), address_ceiling);
  int64_t second_lowest = 0;
  int32_t length = srec_scan(in, image, first_lowest, first_lowest + capacity, true,
                             verify_checksum, second_lowest);
  // A file changed between the passes could move its lowest address; its bytes would then not
  // sit where lowest says.
  if (length <= 0 || second_lowest != first_lowest) return -1;
  return length;
}

int32_t srec_create(const std::string& path, std::span<const uint8_t> data, uint32_t address) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return -1;
  fd_guard out(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664));
  return write_whole_file(out.fd, data, address);
}

int32_t srec_replace(const std::string& path, std::span<const uint8_t> data, uint32_t address) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return -1;
  // Written whole beside the name first: a write that fails leaves the old file as it was.
  std::string temporary;
  const int fd = create_beside(path, temporary);
  if (fd < 0) return -1;
  const int32_t written = write_whole_file(fd, data, address);
  return put_in_place(fd, temporary, path, written >= 0) ? written : -1;
}

int32_t srec_append(const std::string& path, std::span<const uint8_t> data, uint32_t address) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return -1;
  // Extending a file must not follow a link either: a link at path is an error, and an absent
  // file is created only if nothing takes the name meanwhile.
  fd_guard file(open_retry(path.c_str(), O_RDWR | O_NOFOLLOW));
  if (file.fd < 0) {
    if (errno != ENOENT) return -1;
    fd_guard out(create_new_file(path));
    return write_whole_file(out.fd, data, address);
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return -1;
  const off_t size = st.st_size;
  if (size == 0) return write_whole_file(file.fd, data, address);
  // The file's first record decides the type of every record added to it.
  char head[2];
  if (!read_at(file.fd, 0, head) || head[0] != 'S' || head[1] < '1' || head[1] > '3') return -1;
  const char type_digit = head[1];
  // The old terminator is the last line, whatever its length: look back from the end, past
  // the final line end, for the line end before it.
  constexpr off_t tail_window = 64;
  off_t from = std::max<off_t>(0, size - tail_window);
  std::vector<char> tail(static_cast<size_t>(size - from));
  if (!read_at(file.fd, from, tail)) return -1;
  size_t end = tail.size();
  if (end > 0 && tail[end - 1] == '\n') --end;
  size_t line_start = end;
  while (line_start > 0 && tail[line_start - 1] != '\n') --line_start;
  off_t write_at = size;
  std::string lead;
  const bool whole_line_seen = line_start > 0 || from == 0;
  if (whole_line_seen && end - line_start >= 2 && tail[line_start] == 'S' &&
      tail[line_start + 1] >= '7' && tail[line_start + 1] <= '9') {
    write_at = from + static_cast<off_t>(line_start);
  } else if (tail.back() != '\n') {
    lead = "\r\n";  // no terminator to replace: keep the last line whole and add after it
  }
  // What was written is never shorter than the terminator it replaced, but a file edited by
  // hand may carry something after its terminator; cut it off so one terminator ends the file.
  off_t written_end = -1;
  if (::lseek(file.fd, write_at, SEEK_SET) >= 0 && (lead.empty() || write_all(file.fd, lead)) &&
      write_range_and_terminator(file.fd, data, address, type_digit,
                                 address + static_cast<uint32_t>(data.size())))
    written_end = ::lseek(file.fd, 0, SEEK_CUR);
  if (written_end >= 0 && ::ftruncate(file.fd, written_end) == 0) return 0;
  // A write that failed (a full disk) overwrote the old terminator: the old tail goes back and
  // the file is cut to its old length, so that it ends as it did rather than mid-record.
  (void)(::lseek(file.fd, from, SEEK_SET) >= 0 &&
         write_all(file.fd, std::string_view(tail.data(), tail.size())));
  (void)!::ftruncate(file.fd, size);
  return -1;
}
