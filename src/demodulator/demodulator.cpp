/*
 * Answers each call with a fixed failure or empty result; only the classifiers write anything,
 * their -1.
 */
#include "demodulator/demodulator.hpp"
// Placeholder until the demodulator is written.
int32_t condition_signal(std::vector<uint8_t>&, int32_t, int32_t, int32_t, std::vector<uint8_t>&) { return 0; }
// -1 means the data has ended, so loops over intervals stop at once.
int32_t measure_interval(const uint8_t*&, const uint8_t*&, int32_t&, int, int*) { return -1; }
bool calibrate(const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t, calibration&) { return false; }
// Takes one entry even on an error, so callers advancing by it still progress.
int32_t classify_slot(int& slot, const int16_t*, int32_t, int32_t) { slot = -1; return 1; }
int32_t classify_bit(int& bit, int32_t, const int16_t*, int32_t, int32_t) { bit = -1; return 1; }
void print_waveform(std::FILE*, const uint8_t*, const uint8_t*, int32_t, int, int32_t, int32_t, int32_t) {}
// 0 would mean success with no bytes.
int32_t decode_wav(std::vector<uint8_t>&, const std::string&, int32_t, int32_t, int32_t, int32_t, bool) { return -1; }
