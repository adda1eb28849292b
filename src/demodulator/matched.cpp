#include "demodulator/matched.hpp"
// Placeholder until the matched-filter demodulator is written.
int32_t decode_wav_matched(std::vector<uint8_t>&, const std::string&, int32_t) { return -1; }
