// The one reader of PCM recordings. One chunk walk finds the layout of the samples and where they
// lie; the frames can then be read as stored, per channel, or reduced to 8-bit samples, in pieces
// of any size and as often as a caller likes from the first frame on (a file is read again where
// it lies, a pipe from the memory it was read into; see common/input_file.hpp).
//
// The walk: "RIFF" at 0 and "WAVE" at 8; from offset 12, chunk after chunk, each an id and a
// 32-bit little-endian size. "fmt " gives the format tag, the channels, the rate and the bits per
// sample; a later one overrides an earlier one. The first "data" chunk ends the walk; every other
// chunk is skipped by exactly its size, with no pad byte after an odd one, as the files we are
// given were written. Sizes are unsigned 32-bit numbers and positions 64-bit ones, so a huge size
// is a skip past the end of the file (no data chunk), never a step backwards. A data chunk whose
// size and the RIFF size both say 0 or 0xFFFFFFFF was written into a pipe, before its length was
// known (arecord, sox): its samples go on to the end of the input.
//
// Layouts read, each frame delivered as 8-bit unsigned or 16-bit signed samples:
//   format tag 1 (PCM), 16 bits: as stored; 24 or 32 bits: the top 16 bits of each sample; any
//     other width: byte by byte as 8-bit samples, and any count of channels but 2 as mono;
//   format tag 3 (IEEE float), 32 or 64 bits: floor(x * 32768), x clipped to [-1, 1];
//   format tag 0xFFFE (extensible) of PCM or float subformat: as tags 1 and 3, 8 to 32 bits;
//   FLAC ("fLaC" at 0), decoded whole by libFLAC: 8 bits or fewer as 8-bit, more as 16-bit.
// So a 24-bit, 32-bit or float file that sox made from a 16-bit one reads as that one does. The
// new layouts take 1 or 2 channels only. Other encodings (A-law, ADPCM, ...) are refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/input_file.hpp"

// How the samples of a recording are stored.
enum class pcm_encoding { unsigned8, signed16, signed24, signed32, float32, float64 };

// A recording opened at its data chunk.
struct pcm_source {
  input_file* input = nullptr;  // not owned; must outlive the source
  bool has_rate = false;        // a "fmt " chunk came before the data
  uint32_t rate = 0;            // Hz, as the last such chunk states it
  int32_t bits = 8;             // of the frames delivered: 16, or 8 (see the layouts above)
  int32_t channels = 1;         // 2, or 1 for every other count (taken as mono)
  pcm_encoding stored = pcm_encoding::unsigned8;  // the samples as the input holds them
  int32_t stored_frame_bytes = 1;  // a frame as the input holds it
  int64_t data_offset = 0;      // of the first frame in the input
  int64_t data_bytes = 0;       // the data chunk's size, as far as the input goes
  int64_t frames = 0;           // the whole frames in it; a partial last frame is not read
  int64_t next_frame = 0;       // where the next read begins
  // A FLAC recording's frames, decoded once for the input and shared by every source opened on
  // it; its frames are read from here.
  std::shared_ptr<const std::vector<uint8_t>> decoded;
  std::vector<uint8_t> scratch; // delivered frames, a piece at a time, for the reductions
  std::vector<uint8_t> wide;    // stored frames, a piece at a time, for the narrowing to 16 bits
};

// The bytes of one frame as delivered: 1, 2 or 4.
inline int32_t pcm_frame_bytes(const pcm_source& source) {
  return (source.bits == 16 ? 2 : 1) * (source.channels == 2 ? 2 : 1);
}

// Walks the chunks of input up to the data chunk and leaves source at its first frame; a FLAC
// input is decoded whole the first time (later opens of the same input share what it gave).
// Returns false, reading no sample, when the input cannot be read, is neither RIFF/WAVE nor FLAC,
// has a layout not read (above) or a "fmt " chunk smaller than its 16 bytes of fields, or no data
// chunk (a held input that would grow past its limit also sets input.too_big). Prints nothing,
// but for a FLAC stream with damaged frames: "Damaged FLAC stream in %s: read past %lld
// errors\n" ("1 error"), once for the input (a damaged frame reads as silence of its length,
// a stream cut inside a frame ends there).
bool pcm_open(input_file& input, pcm_source& source);

// Starts the reading again from the first frame.
inline void pcm_rewind(pcm_source& source) { source.next_frame = 0; }

// Reads the next frames (at most `frames` of them) as stored into `into`, which has room for
// frames * pcm_frame_bytes. Returns the frames read, fewer only where the input ends early, or
// -1 on an error.
int64_t pcm_read_frames(pcm_source& source, uint8_t* into, int64_t frames);

// As pcm_read_frames, each frame reduced to one 8-bit mono sample: 16-bit samples to
// (v + 32767) / 256, then the two channels of a stereo frame to their floor mean (reduce.hpp).
int64_t pcm_read_mono8(pcm_source& source, uint8_t* into, int64_t frames);

// As pcm_read_mono8, with channel (0, the left, or 1, the right) alone; a mono recording has
// only channel 0. Returns -1 for a channel the recording does not have.
int64_t pcm_read_channel8(pcm_source& source, int32_t channel, uint8_t* into, int64_t frames);

// A PCM recording as delivered: interleaved frames of 8-bit unsigned or 16-bit signed
// little-endian samples, one or two channels (wider samples narrowed to 16 bits).
struct pcm_recording {
  int32_t rate = 44100;  // Hz; 44100 when no "fmt " chunk comes before the data
  int32_t channels = 1;  // 1 or 2
  int32_t bits = 8;      // 8 or 16
  std::vector<uint8_t> data;  // whole frames only
};

// Loads the first data chunk of a recording pcm_open reads, as delivered: the frames that are
// there when the chunk runs past the end of the file; a rate above 2^31 - 1 as 2^31 - 1. Returns
// false (printing only what pcm_open prints) when pcm_open fails or there is no whole frame.
bool load_pcm(input_file& input, pcm_recording& recording);
bool load_pcm(const std::string& path, pcm_recording& recording);

// wav_is_wave and wav_load (wavfile.hpp) for an input already opened.
bool wav_is_wave(input_file& input);
std::vector<uint8_t> wav_load(input_file& input, int32_t& sample_rate);

// What the content of an input says it is, for the choice of the conversion.
enum class capture_kind {
  other,      // not a recording: a tape image, an S-record file, a text
  recording,  // a WAV or FLAC recording, to be read (it may still fail as a WAV fails)
  refused,    // a WAV of a layout not read, or a FLAC of more than 2 channels
  refused_container,  // another audio container: Ogg, MP3, AIFF, RF64, CAF
};
struct capture_format {
  capture_kind kind = capture_kind::other;
  std::string refusal;  // for the refused kinds: the message, ending in a newline
};

// Looks at the first bytes of input (and, for a WAV, its chunks up to the data) and tells what
// it is. The refusal names the format and a sox command that converts it into a WAV read here:
// "x.ogg is an Ogg recording, which fsktape cannot read: convert it with sox x.ogg -b 16 x.wav\n".
// Prints nothing.
capture_format identify_capture(input_file& input);

// A decoder's message for a recording it cannot open: the refusal of identify_capture when the
// input is a format not read, else "Cannot open %s\n".
void print_cannot_open(std::FILE* to, input_file& input);

// A decoder's message for a recording it could not load: "Cannot decode %s: more than 4 GiB from
// a pipe or device\n" with name where the input held too much, else as print_cannot_open.
void print_cannot_load(std::FILE* to, input_file& input, const std::string& name);
