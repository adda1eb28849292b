// Files to tape: laying out memory images and text as 300-baud blocks or a 1200-baud record, and
// turning them into WAV audio with one second of silence before every 300-baud block (once before
// a 1200-baud record). Composed bytes are appended to a caller's vector, which grows as needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tapeformat/tape_name.hpp"

// The longest image or text the composing and WAV operations take (their counts stay within
// int32_t); a longer one gives -1. The driver's buffers hold 1 MiB.
inline constexpr size_t compose_max_bytes = size_t{1} << 30;

// Binary program at image (target addresses lowest ..): at 300 baud its blocks of 256 bytes and
// the block without data after them (an empty image gives that block alone); at 1200 baud one
// record. Returns the bytes appended, or -1 at other rates.
int32_t compose_binary(std::vector<uint8_t>& out, int32_t baud, const tape_name& name,
                       int32_t lowest, std::span<const uint8_t> image);

// BASIC program whose image starts at target address lowest (0x70, the work area): the two ranges
// the work area names, the work area block and the type-0 block after it (300 baud), or one
// record with main and extra range (1200 baud). Target addresses outside image read as 0.
// Returns the bytes appended, or -1 at other rates.
int32_t compose_basic(std::vector<uint8_t>& out, int32_t baud, const tape_name& name,
                      int32_t lowest, std::span<const uint8_t> image);

// Text at 300 baud: its chunks, each as a text block and a type-0 block, then the end chunk.
// Returns the bytes appended; at 1200 baud prints "Sorry. Not implemented.\n" and returns -1; -1
// at other rates.
int32_t compose_text(std::vector<uint8_t>& out, int32_t baud, const tape_name& name,
                     std::span<const uint8_t> text);

// Fills chunk with as many whole lines of text as fit in 255 bytes, each line end (LF, CR, CR LF
// or NUL) stored as one CR, and advances text past them. Returns the bytes placed (0..255), 0
// only for an empty text. A last line without a line end is stored with a CR after it. A line
// too long for any chunk is cut: an empty chunk takes its first 255 bytes, no line end added,
// and the rest follows in the next chunk. Since extraction drops a text block of one byte, a
// bare line end (an empty line) is not left alone in a chunk: a full chunk followed by a bare
// line end that ends the text keeps back its own last line end to go with it; a bare line end
// at the start of a chunk is followed by the first 254 bytes of a line too long to join it; and
// a cut takes one byte less when its rest would be a bare line end ending the text. Only a text
// that is nothing but one line end gives a chunk of one byte.
int32_t split_text_chunk(std::array<uint8_t, 256>& chunk, std::span<const uint8_t>& text);

// Appends one second of silence and one 300-baud block built from the current values to the WAV
// (two appends; the second is made even when the first fails), then advances the values to the
// next block: above 256 remaining, 256 bytes further (data, address, and the block number for
// type 1 or the sequence byte for type 0x10); else remaining becomes 0. Modulates at 300 baud
// whatever the run's rate. Returns -1 when an append failed, else 1 if remaining was above 0 on
// entry, 0 if not.
int32_t block300_to_wav(const std::string& wav_path, const tape_name& name, int32_t block_type,
                        int32_t& sequence, int32_t& block_number, int32_t& address,
                        std::span<const uint8_t>& data, int32_t& remaining);

// The WAV of a memory image, sent as a binary program: at 300 baud the blocks of compose_binary,
// each after one second of silence, one block in memory at a time; at 1200 baud one second of
// silence and the record (modulated and appended in pieces). At 300 baud returns 1, or -1 on a
// failed append (the sending stops there); at 1200 baud what the record's append returned (-1
// also when the silence's failed); -1 at other rates. An image whose audio would take the WAV
// past 2^31 - 1 bytes gives -1 before anything is appended.
int32_t image_to_wav(const std::string& wav_path, int32_t baud, const tape_name& name,
                     int32_t lowest, std::span<const uint8_t> image);

// The WAV of a text at 300 baud: the blocks of compose_text, each after one second of silence.
// Returns 1, or -1 when an append failed (the sending stops there) or, before anything is
// appended, when the text's audio would take the WAV past 2^31 - 1 bytes; at 1200 baud prints
// "Sorry. Not implemented.\n" and returns -1; -1 at other rates.
int32_t text_to_wav(const std::string& wav_path, int32_t baud, const tape_name& name,
                    std::span<const uint8_t> text);
