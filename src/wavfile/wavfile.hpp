// Whole-file access: the WAV files this program writes (44100 Hz, 8-bit, mono PCM, extended in
// place), the WAV reader for recordings of common layouts (the PCM reader of pcm.hpp), raw and
// text byte files, and the little-endian field helpers. Every function opens, works and closes within the call, and none
// of them prints anything: callers report failures.
//
// Text access translates line ends: writing turns every LF into CR LF; reading turns every CR LF
// pair into LF and stops at the first 0x1A byte. Raw access moves bytes unchanged. Files are
// created with permission bits 0664 (subject to the umask).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/input_file.hpp"
#include "wavfile/pcm.hpp"

inline constexpr int32_t wav_header_size = 44;
inline constexpr int32_t wav_sample_rate = 44100;

// Writes the low 16 bits of value, low byte first. Returns the bytes written (2), or -1.
int32_t write_le16(int fd, uint32_t value);
// Writes 32 bits of value, low byte first. Returns the bytes written (4), or -1.
int32_t write_le32(int fd, uint32_t value);
// Reads 2 bytes, low byte first, into value (0..65535). Returns the bytes read: 2, fewer at end
// of file (value then unusable), -1 on error.
int32_t read_le16(int fd, uint32_t& value);
// Reads 4 bytes, low byte first, into value. Returns the bytes read, as read_le16.
int32_t read_le32(int fd, uint32_t& value);

// The size of the file at path in bytes, or -1 when it cannot be examined (e.g. absent).
int64_t file_size(const std::string& path);

// Creates or truncates path and writes the 44-byte header and the samples. Returns >= 0, or -1
// when the file cannot be opened or a write does not complete.
[[nodiscard]] int32_t wav_create(const std::string& path, std::span<const uint8_t> samples);

// Appends 8-bit mono 44100 Hz samples to a WAV written by this program, creating it when absent
// or empty, and updates both size fields. Returns >= 0, or -1 on failure; a file of any other
// form, or an append that would take the file past 2^31 - 1 bytes, gives -1 and leaves the file
// untouched.
[[nodiscard]] int32_t wav_append(const std::string& path, std::span<const uint8_t> samples);

// True when the WAV at path (a new one when path is absent or empty) can take `samples` more
// samples without growing past 2^31 - 1 bytes, the most its 32-bit sizes describe. Lets a
// writer that appends in pieces refuse a whole input before it writes any of it.
bool wav_has_room(const std::string& path, int64_t samples);

// True when path can be opened and its first 12 bytes hold "RIFF" at 0 and "WAVE" at 8.
bool wav_is_wave(const std::string& path);

// Loads a recording of any layout the PCM reader reads (pcm.hpp: WAV of 8 to 32 bits or float,
// FLAC; mono or stereo) as one unsigned 8-bit mono sample per frame. sample_rate receives the
// rate of the last "fmt " chunk before the data chunk (a FLAC stream's own) and is left untouched
// when there is none. Returns the samples; an empty vector means failure (no such file, neither
// RIFF/WAVE nor FLAC, no data chunk, a layout not read, a "fmt " chunk smaller than its 16 bytes
// of fields, no samples). A data chunk is read only as far as the file goes, all 2^32 - 1 bytes
// it can declare, or to the end when its sizes say it was written into a pipe. Prints only what
// pcm_open prints.
std::vector<uint8_t> wav_load(const std::string& path, int32_t& sample_rate);

// Raw access: reads at most into.size() bytes of path into `into`. Returns the bytes read
// (0 for an empty file), or -1 when the file cannot be opened or read.
[[nodiscard]] int32_t file_read(const std::string& path, std::span<uint8_t> into);
// As file_read, from an input already opened (read from its start, however often).
[[nodiscard]] int32_t file_read(input_file& input, std::span<uint8_t> into);

// Text access: reads at most into.size() bytes of path, then delivers them translated (CR LF
// becomes LF; the first 0x1A ends the data). Returns the bytes delivered, or -1 when the file
// cannot be opened or read.
[[nodiscard]] int32_t text_file_read(const std::string& path, std::span<uint8_t> into);
// As text_file_read, from an input already opened (read from its start, however often).
[[nodiscard]] int32_t text_file_read(input_file& input, std::span<uint8_t> into);

// Raw access: creates or truncates path and writes the bytes. Returns the bytes written, or -1
// when the file cannot be opened or the write does not complete.
[[nodiscard]] int32_t file_create(const std::string& path, std::span<const uint8_t> bytes);

// As file_create, writing every LF as CR LF. Returns the bytes given (not the bytes stored).
[[nodiscard]] int32_t text_file_create(const std::string& path, std::span<const uint8_t> bytes);

// As text_file_create, into a new file that takes the place of whatever the name stood for (a
// file, a link, a FIFO; not a directory), which is removed first and never written through: for
// the files taken from a tape. Returns the bytes given, or -1 when the name cannot be replaced
// or the write does not complete.
[[nodiscard]] int32_t text_file_replace(const std::string& path, std::span<const uint8_t> bytes);

// Raw access: appends the bytes to path, or creates it with file_create when it cannot be opened.
// Returns the file's size before the call + bytes.size(), or -1 on failure.
[[nodiscard]] int32_t file_append(const std::string& path, std::span<const uint8_t> bytes);

// As file_append, with text access to an existing file, which is never reached through a link:
// a link at path, a FIFO without a reader, or any file that cannot be opened for writing gives
// -1. An absent file is created as file_create creates it (raw access).
[[nodiscard]] int32_t text_file_append(const std::string& path, std::span<const uint8_t> bytes);
