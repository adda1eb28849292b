#include "modulator/modulator.hpp"
// Placeholder until the modulator is written.
int32_t emit_half_cycle(std::vector<uint8_t>&, uint8_t) { return 0; }
int32_t modulate_bit(std::vector<uint8_t>&, int32_t, int) { return 0; }
int32_t modulate_byte(std::vector<uint8_t>&, int32_t, uint8_t) { return 0; }
int32_t modulate_bytes(std::vector<uint8_t>&, int32_t, std::span<const uint8_t>) { return 0; }
int64_t modulated_size(int32_t, int64_t) { return 0; }
int32_t seconds_to_samples(int32_t seconds) { return seconds * 44100; }
int32_t modulate_silence(std::vector<uint8_t>&, int32_t) { return 0; }
int32_t bin_to_wav(const std::string&, int32_t, std::span<const uint8_t>) { return -1; }
