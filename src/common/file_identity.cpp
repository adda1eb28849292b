/*
 * Turns what stat and fstat report into a device and inode pair, so that a path and an open
 * descriptor can be compared as files.
 */
#include "common/file_identity.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace {

file_identity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<file_identity> identify_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<file_identity> identify_descriptor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

bool names_one_of(const std::string& path, std::span<const file_identity> files) {
  const std::optional<file_identity> id = identify_file(path);
  // A path that cannot be examined matches nothing, whatever the list holds.
  return id && std::find(files.begin(), files.end(), *id) != files.end();
}
