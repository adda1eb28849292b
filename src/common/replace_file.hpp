// Making a file under a name that may already stand for something else: a link to a file
// elsewhere, a second name of another file, a FIFO that would block the writer. The files taken
// from a tape are made this way, so that a tape cannot write through what a name stands for.
#pragma once

#include <string>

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
