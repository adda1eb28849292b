// The FSK modulator: bytes to the square-wave audio of a cassette tape, 44100 Hz unsigned 8-bit,
// levels 255 (high) and 0 (low). A 1 bit is 2400 Hz cycles, a 0 bit 1200 Hz cycles; every byte
// is one start bit (0), eight data bits least significant first, and two stop bits (1).
//
// One process-wide phase accumulator spreads 44100 = 9 * 4800 + 900 samples a second over the
// half-cycles (runs of 9 or 10 samples). It starts at 0 with the process and is never reset, so
// the 9/10 pattern runs on across every call, block and input file of a run.
//
// All output is appended to a caller's vector; each function returns the samples it appended.
// A baud rate other than 300, 600 or 1200 gives -1 before anything is touched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Appends one half-cycle of the given level (0 or 255): 9 or 10 samples. Returns the count.
int32_t emit_half_cycle(std::vector<uint8_t>& out, uint8_t level);

// Appends one bit cell (1200 / baud slots; a slot is high, low, high, low for a 1 bit and
// high, high, low, low for a 0 bit). Returns the samples appended.
int32_t modulate_bit(std::vector<uint8_t>& out, int32_t baud, int bit);

// Appends the 11 bit cells of one byte frame. Returns the samples appended.
int32_t modulate_byte(std::vector<uint8_t>& out, int32_t baud, uint8_t value);

// Appends the frames of all bytes in order. Returns the samples appended, or -1 (nothing
// appended) when modulated_size of the bytes exceeds 2^31 - 1 or the room cannot be had.
int32_t modulate_bytes(std::vector<uint8_t>& out, int32_t baud, std::span<const uint8_t> bytes);

// An upper bound on the samples modulate_bytes appends for count bytes:
// count * 440 * (1200 / baud). 0 for zero bytes; -1 for a negative count.
int64_t modulated_size(int32_t baud, int64_t count);

// The exact number of samples modulate_bytes would append for count bytes if called now: it
// depends on where the phase accumulator stands, which this does not change. -1 for a negative
// count or an unsupported rate.
int64_t modulated_samples(int32_t baud, int64_t count);

// seconds * 44100, or -1 when that does not fit 32 bits (more than 48695 seconds).
int32_t seconds_to_samples(int32_t seconds);

// Appends seconds * 44100 samples of 0 (the low level); nothing for seconds <= 0. Returns the
// count, or -1 (nothing appended) when it does not fit 32 bits. Does not touch the accumulator.
int32_t modulate_silence(std::vector<uint8_t>& out, int32_t seconds);

// Modulates a tape image and appends its samples to the WAV at path (wav_append), with no
// silence before or after. Memory stays small whatever the input size: the samples are made and
// appended in pieces. Returns the samples appended (>= 0), or -1 when an append fails or the
// whole input's samples would take the WAV past 2^31 - 1 bytes (then nothing is appended).
[[nodiscard]] int32_t bin_to_wav(const std::string& path, int32_t baud, std::span<const uint8_t> bytes);
