// Which file a name stands for, by device and inode rather than by name: two names (a link, a
// path through another directory, /dev/stdin) can be one file, and one name can come to stand
// for another file once the old one is removed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct file_identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const file_identity&) const = default;
};

// The identity of the file path names, following links; none when it cannot be examined
// (absent, no permission).
std::optional<file_identity> identify_file(const std::string& path);

// The identity of the file behind an open descriptor; none when it cannot be examined.
std::optional<file_identity> identify_descriptor(int fd);

// True when path names one of the files (following links).
bool names_one_of(const std::string& path, std::span<const file_identity> files);
