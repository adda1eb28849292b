#include "tapeformat/record1200.hpp"
// Placeholder until the 1200-baud format is written.
int32_t build_record1200(std::vector<uint8_t>&, const tape_name&, int32_t, int32_t,
                         std::span<const uint8_t>, int32_t, int32_t,
                         std::optional<std::span<const uint8_t>>) { return 0; }
int32_t extract_1200(std::span<const uint8_t>) { return -1; }
