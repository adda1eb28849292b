#include "common/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "common/descriptor.hpp"

namespace {

// Names longer than this are cut for the new file's name: the hidden name adds 10 bytes, and a
// directory entry holds 255.
constexpr size_t kept_name_bytes = 200;

// A name for a new file beside path, in its directory: hidden, with a random ending.
std::string name_beside(const std::string& path, uint64_t& state) {
  const size_t slash = path.rfind('/');
  const size_t file = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(0, file) + "." + path.substr(file, kept_name_bytes) + ".";
  constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int k = 0; k < 8; ++k) {
    state = state * 6364136223846793005u + 1442695040888963407u;  // one step of a 64-bit LCG
    name += letters[(state >> 33) % (sizeof letters - 1)];
  }
  return name;
}

}  // namespace

int create_new_file(const std::string& path) {
  for (;;) {
    // O_EXCL refuses any entry of that name, a link included; O_NOFOLLOW makes sure of it.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool remove_name(const std::string& path) {
  for (;;) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EINTR) return false;
  }
}

int replace_file(const std::string& path) {
  if (!remove_name(path)) return -1;
  return create_new_file(path);
}

int create_beside(const std::string& path, std::string& temporary) {
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  static uint64_t state = 0;
  state ^= static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
           (static_cast<uint64_t>(::getpid()) << 20);
  // A name taken already is tried again with another ending; a few tries are enough unless
  // something else is wrong.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary = name_beside(path, state);
    const int fd = create_new_file(temporary);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool put_in_place(int fd, const std::string& temporary, const std::string& path, bool written) {
  int flushed;
  do {
    flushed = ::fsync(fd);
  } while (flushed != 0 && errno == EINTR);
  written = written && flushed == 0;
  written = ::close(fd) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  (void)::unlink(temporary.c_str());
  return false;
}

bool write_file_over(const std::string& path, std::initializer_list<std::string_view> pieces) {
  std::string temporary;
  const int fd = create_beside(path, temporary);
  if (fd < 0) return false;
  bool written = true;
  for (std::string_view piece : pieces)
    written = written && write_all(fd, piece.data(), piece.size());
  return put_in_place(fd, temporary, path, written);
}
