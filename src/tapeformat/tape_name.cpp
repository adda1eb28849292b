#include "tapeformat/tape_name.hpp"
// Placeholder until the tape formats are written.
std::string host_file_name_from_tape_name(const tape_name&) { return {}; }
std::string tape_name_text(const tape_name&) { return {}; }
