#include "tapeformat/block300.hpp"
// Placeholder until the 300-baud format is written.
int32_t build_block300(std::vector<uint8_t>&, const tape_name&, int32_t, int32_t, int32_t, int32_t,
                       std::span<const uint8_t>, int32_t) { return 0; }
int32_t extract_300(std::span<const uint8_t>) { return -1; }
