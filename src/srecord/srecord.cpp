#include "srecord/srecord.hpp"
// Placeholder until the S-record reader and writer are written.
int32_t hex_byte_value(char, char) { return -1; }
void srec_format_record(std::string& line, std::span<const uint8_t>, uint32_t, char) { line.clear(); }
int32_t srec_load(const std::string&, std::span<uint8_t>, int32_t&, bool) { return -1; }
int32_t srec_create(const std::string&, std::span<const uint8_t>, uint32_t) { return -1; }
int32_t srec_append(const std::string&, std::span<const uint8_t>, uint32_t) { return -1; }
