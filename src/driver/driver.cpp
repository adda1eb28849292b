#include "driver/driver.hpp"
// Placeholder until the driver is written.
int parse_options(int, const char* const*, run_settings&) { return 0; }
int fsktape_main(int, const char* const*) { return 1; }
std::string path_base_name(std::string_view path) { return std::string(path); }
tape_name make_tape_name(std::string_view, char) { return {}; }
int32_t extract_tape_files(int32_t, std::span<const uint8_t>) { return -1; }
