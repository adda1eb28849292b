// Making a file under a name that may already stand for something else: a link to a file
// elsewhere, a second name of another file, a FIFO that would block the writer. The files taken
// from a tape are made this way, so that a tape cannot write through what a name stands for.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Creates path as a new, empty regular file for writing, with permission bits 0664 less the
// umask; fails when anything (a file, a link, even a dangling one) already has that name.
// Returns the descriptor (close-on-exec), or -1. Prints nothing.
int create_new_file(const std::string& path);

// Removes the directory entry path, unless it is a directory: the file it names stays as it is
// under any other name, and what a link points to is not touched. Returns false when the entry
// exists and cannot be removed.
bool remove_name(const std::string& path);

// remove_name, then create_new_file: a new file in place of whatever path stood for. Returns the
// descriptor, or -1 when the old entry cannot be removed or the file cannot be created (also
// when another takes the name in between). Only for names the caller may replace: given a
// device's name, it removes the device node.
int replace_file(const std::string& path);

// Writing a file whole before it takes its name: the file is made under a new hidden name beside
// path (in its directory) and renamed over path once every byte is written and flushed to disk.
// Until then path keeps what it held, and a write that fails (a full disk, a file-size limit)
// leaves no file cut short behind, only the old one. The rename replaces whatever path stood
// for (a file, a link, a FIFO) and never writes through it.

// Makes the new file beside path: "." + its name + "." + 8 random letters, longer than any name
// a file from a tape can have (8 bytes), created only where nothing has that name (no link is
// followed), permission bits 0664 less the umask. Returns the descriptor (close-on-exec) and
// sets temporary, or -1. Prints nothing.
int create_beside(const std::string& path, std::string& temporary);

// Ends a file create_beside made: when written, flushes it, closes it and renames it over path;
// otherwise, or when any of that fails, closes it and removes it. Closes fd either way. Returns
// whether path now names the new file.
bool put_in_place(int fd, const std::string& temporary, const std::string& path, bool written);

// create_beside, the pieces written in order, put_in_place. Returns false, path untouched, when
// the file cannot be written whole or put in place.
bool write_file_over(const std::string& path, std::initializer_list<std::string_view> pieces);
