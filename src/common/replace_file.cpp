#include "common/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
