// Whole-file access: the WAV files this program writes (44100 Hz, 8-bit, mono PCM, extended in
// place), the WAV reader for recordings of common layouts, raw and text byte files, and the
// little-endian field helpers. Every function opens, works and closes within the call, and none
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

// Loads a PCM WAV (format tag 1; 8 or 16 bits; mono or stereo) as one unsigned 8-bit mono sample
// per frame. sample_rate receives the rate of the last "fmt " chunk before the data chunk and is
// left untouched when there is none. Returns the samples; an empty vector means failure (no such
// file, not RIFF/WAVE, no data chunk, another format tag, a "fmt " chunk smaller than its 16
// bytes of fields, no samples). A data chunk is read only as far as the file goes, and at most
// 2^31 - 1 bytes of it. Prints nothing.
std::vector<uint8_t> wav_load(const std::string& path, int32_t& sample_rate);

// A recording opened by the chunk walk wav_load makes, positioned at its first sample, for
// callers that read the samples in pieces rather than hold them all at once. bits_per_sample
// and channels are as the last "fmt " chunk states them (8 and 1 without one); data_bytes is the
// data chunk's size as far as the file goes, at most 2^31 - 1. Closes its file when destroyed.
struct wav_source {
  int fd = -1;
  uint32_t bits_per_sample = 8;
  uint32_t channels = 1;
  size_t data_bytes = 0;
  wav_source() = default;
  wav_source(const wav_source&) = delete;
  wav_source& operator=(const wav_source&) = delete;
  ~wav_source();
};

// Walks the chunks of path up to its data chunk, as wav_load does, and leaves source at the
// first sample. sample_rate is set as wav_load sets it. Returns false on every failure that
// wav_load reports before reading the samples; source then holds nothing usable.
bool wav_open(const std::string& path, int32_t& sample_rate, wav_source& source);

// Reads the next n bytes of the data chunk into `into`, fewer at the end of the file. Returns
// the bytes read, or -1 on an error.
int64_t wav_read(wav_source& source, uint8_t* into, size_t n);

// Raw access: reads at most into.size() bytes of path into `into`. Returns the bytes read
// (0 for an empty file), or -1 when the file cannot be opened or read.
[[nodiscard]] int32_t file_read(const std::string& path, std::span<uint8_t> into);

// Text access: reads at most into.size() bytes of path, then delivers them translated (CR LF
// becomes LF; the first 0x1A ends the data). Returns the bytes delivered, or -1 when the file
// cannot be opened or read.
[[nodiscard]] int32_t text_file_read(const std::string& path, std::span<uint8_t> into);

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
