#include "wavfile/wavfile.hpp"
// Placeholder until the file access is written.
int32_t write_le16(int, uint32_t) { return -1; }
int32_t write_le32(int, uint32_t) { return -1; }
int32_t read_le16(int, uint32_t&) { return -1; }
int32_t read_le32(int, uint32_t&) { return -1; }
int32_t wav_create(const std::string&, std::span<const uint8_t>) { return -1; }
int32_t wav_append(const std::string&, std::span<const uint8_t>) { return -1; }
bool wav_is_wave(const std::string&) { return false; }
std::vector<uint8_t> wav_load(const std::string&, int32_t&) { return {}; }
int32_t file_read(const std::string&, std::span<uint8_t>) { return -1; }
int32_t text_file_read(const std::string&, std::span<uint8_t>) { return -1; }
int32_t file_create(const std::string&, std::span<const uint8_t>) { return -1; }
int32_t text_file_create(const std::string&, std::span<const uint8_t>) { return -1; }
int32_t file_append(const std::string&, std::span<const uint8_t>) { return -1; }
int32_t text_file_append(const std::string&, std::span<const uint8_t>) { return -1; }
