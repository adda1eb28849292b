// Motorola S-record files: loading S1/S2/S3 files into a memory image, creating a file that holds
// one range, and extending it range by range so that it always ends in one terminator. Written
// files use upper-case digits, 16 data bytes a record and CR LF line ends. Nothing here prints.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/input_file.hpp"

// The byte spelt by two hex digits (either case), or -1 if either is not a hex digit.
int32_t hex_byte_value(char high, char low);

// Builds one record line ending in CR LF into line (replacing its content). With data non-empty
// it is a data record of the given type digit ('1', '2', '3') holding data (1 to 16 bytes) at
// address; with data empty it is the matching terminator ('9', '8', '7') holding address.
void srec_format_record(std::string& line, std::span<const uint8_t> data, uint32_t address,
                        char type_digit);

// Loads the S-record file at path: byte i of image receives target address lowest + i; bytes no
// record covers are left as they were; data at or above lowest + image.size() is not stored.
// lowest is set once data is found. Returns the length of the memory image (>= 1), or -1 when the
// file cannot be opened, a line is malformed (see the reader's rules; a line longer than 254
// characters before its line end included), a checksum fails with verify_checksum, a data record
// reaches address 0x7FFFFFFF or beyond, no byte is stored (image empty), or it holds no data.
[[nodiscard]] int32_t srec_load(const std::string& path, std::span<uint8_t> image, int32_t& lowest,
                                bool verify_checksum);
// As srec_load, from an input already opened: both passes read it from its start.
[[nodiscard]] int32_t srec_load(input_file& input, std::span<uint8_t> image, int32_t& lowest,
                                bool verify_checksum);

// Creates or truncates path with the range data at address and its terminator. Returns
// data.size(), or -1 when the file cannot be created or any write fails.
[[nodiscard]] int32_t srec_create(const std::string& path, std::span<const uint8_t> data,
                                  uint32_t address);

// As srec_create, into a new file that takes the place of whatever the name stood for (a file, a
// link, a FIFO; not a directory) once it is written whole, and never writes through it: for the
// files taken from a tape. Returns data.size(), or -1, the old file as it was, when the name
// cannot be replaced or a write fails.
[[nodiscard]] int32_t srec_replace(const std::string& path, std::span<const uint8_t> data,
                                   uint32_t address);

// Adds the range in place of the terminator of a file srec_create wrote (the last line, if it is
// an S9, S8 or S7 record; else after the last line), and a new terminator for it; the records
// take the type of the file's first record, address bits beyond its width dropped. Returns 0;
// -1 when a write fails or the file does not begin with an S1, S2 or S3 record (either way it
// is then left as it was). An absent or empty file is written as srec_create writes it, with its result. A
// link at path is not followed, and any other file that cannot be opened for reading and
// writing gives -1.
int32_t srec_append(const std::string& path, std::span<const uint8_t> data, uint32_t address);
