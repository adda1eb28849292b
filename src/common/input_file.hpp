// An input of the run, opened once and read by offset as often as its readers need: the kind
// check, a loader's two passes, a decoder's passes over the samples.
//
// A regular file is read where it lies. Anything else (a pipe, a FIFO, a character device) can
// be read only once and only in order, so what is read from it is kept in memory and every later
// read is served from there; it is read no further than its readers ask, and never past
// input_hold_limit bytes. So `arecord ... | fsktape /dev/stdin` and `fsktape <(sox ...)` see the
// same bytes a file would give. Once catch_stop_signals (stop_signal.hpp) has been called, a
// stop ends a held input where it stands, as if the pipe had ended there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The most a pipe or device is read into memory: the largest data chunk a WAV can declare
// (2^32 - 1 bytes), with room for the chunks before it.
inline constexpr int64_t input_hold_limit = (int64_t{1} << 32) + (int64_t{1} << 20);

struct input_file {
  std::string name;  // as given, for messages
  int fd = -1;       // -1 when it could not be opened
  bool held = false; // not a regular file: what is read is kept in memory
  // Held bytes, in blocks of held_block bytes, and how far they go.
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  int64_t held_bytes = 0;
  bool ended = false;     // the end of a held input has been read
  bool failed = false;    // a read of a held input failed
  bool too_big = false;   // a reader asked for more than hold_limit bytes
  // A held input read as it comes (a live capture): input_available does not wait for the
  // bytes it is asked about, and takes them for there; the reads that follow wait for them.
  bool streaming = false;
  int64_t released = 0;   // the held bytes before this offset have been let go of
  int64_t hold_limit = input_hold_limit;  // lower only in tests
  // What a reader made once of the whole input, for every later reader of it (a compressed
  // recording, decoded); its type is the reader's business.
  std::shared_ptr<const void> derived;

  static constexpr int64_t held_block = int64_t{1} << 20;

  input_file() = default;
  input_file(input_file&& other) noexcept;
  input_file& operator=(input_file&& other) noexcept;
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  ~input_file();
};

// Opens path read-only. Never fails as such: a path that cannot be opened gives an input whose
// every read fails, as the path's own reads would.
input_file open_input(const std::string& path);

// Reads up to n bytes from offset on into `into`. Returns the bytes read, fewer only at the end
// of the input, or -1 on an error (no such file, a failed read, or a held input that would grow
// past its hold_limit, which also sets too_big).
int64_t input_read_at(input_file& input, int64_t offset, void* into, size_t n);

// Lets a held input go of the bytes before offset, in whole blocks, for a reader that reads it
// once in order (a live capture) and will not come back: a later read from before there fails
// (-1). Does nothing to an input read where it lies.
void input_release_before(input_file& input, int64_t offset);

// The bytes there are from offset on, up to want, reading a held input as far as that takes (a
// streaming one is not read: all it may hold, up to want). Returns -1 on an error, as
// input_read_at.
int64_t input_available(input_file& input, int64_t offset, int64_t want);
