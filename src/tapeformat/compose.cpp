#include "tapeformat/compose.hpp"
// Placeholder until tape composition is written.
int32_t compose_binary(std::vector<uint8_t>&, int32_t, const tape_name&, int32_t, std::span<const uint8_t>) { return -1; }
int32_t compose_basic(std::vector<uint8_t>&, int32_t, const tape_name&, int32_t, std::span<const uint8_t>) { return -1; }
int32_t compose_text(std::vector<uint8_t>&, int32_t, const tape_name&, std::span<const uint8_t>) { return -1; }
int32_t split_text_chunk(std::array<uint8_t, 256>&, std::span<const uint8_t>&) { return 0; }
int32_t block300_to_wav(const std::string&, const tape_name&, int32_t, int32_t&, int32_t&, int32_t&,
                        std::span<const uint8_t>&, int32_t&) { return -1; }
int32_t image_to_wav(const std::string&, int32_t, const tape_name&, int32_t, std::span<const uint8_t>) { return -1; }
int32_t text_to_wav(const std::string&, int32_t, const tape_name&, std::span<const uint8_t>) { return -1; }
