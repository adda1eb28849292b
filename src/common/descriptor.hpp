// The descriptor plumbing every file operation shares: a guard that closes its descriptor at end
// of scope, and open, read and write calls that retry after a signal and loop over short counts,
// so a caller sees only "all done" or "failed".
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct fd_guard {  // owns one descriptor, closes it at end of scope
  int fd;
  explicit fd_guard(int f) : fd(f) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

// open(2) with close-on-exec, retried after a signal. Returns the descriptor, or -1.
inline int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Calls read_some(to, count, done) until n bytes or end of file, retrying after a signal.
// Returns the bytes read, or -1 on an error.
template <typename ReadSome>
int64_t read_loop(void* into, size_t n, ReadSome read_some) {
  auto* to = static_cast<uint8_t*>(into);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read_some(to + got, n - got, got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

// Reads from the current position until n bytes or end of file. Returns the bytes read, or -1 on
// an error.
inline int64_t read_full(int fd, void* into, size_t n) {
  return read_loop(into, n, [fd](uint8_t* to, size_t count, size_t) { return ::read(fd, to, count); });
}

// As read_full, from the given offset, without moving the file position.
inline int64_t read_full_at(int fd, int64_t offset, void* into, size_t n) {
  return read_loop(into, n, [fd, offset](uint8_t* to, size_t count, size_t done) {
    return ::pread(fd, to, count, static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

// As write_all, at the given offset, without moving the file position.
inline bool write_all_at(int fd, int64_t offset, const void* from, size_t n) {
  const auto* p = static_cast<const uint8_t*>(from);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    offset += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes all n bytes, over short writes. Returns true when every byte went out.
inline bool write_all(int fd, const void* from, size_t n) {
  const auto* p = static_cast<const uint8_t*>(from);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

