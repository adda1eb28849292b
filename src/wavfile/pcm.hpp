// The one reader of PCM recordings. One chunk walk finds the layout of the samples and where they
// lie; the frames can then be read as stored, per channel, or reduced to 8-bit samples, in pieces
// of any size and as often as a caller likes from the first frame on (a file is read again where
// it lies, a pipe from the memory it was read into; see common/input_file.hpp).
//
// The walk: "RIFF" at 0 and "WAVE" at 8; from offset 12, chunk after chunk, each an id and a
// 32-bit little-endian size. "fmt " gives the format tag (1, PCM, or the file is refused), the
// channels, the rate and the bits per sample; a later one overrides an earlier one. The first
// "data" chunk ends the walk; every other chunk is skipped by exactly its size, with no pad byte
// after an odd one, as the files we are given were written. Sizes are unsigned 32-bit numbers
// and positions 64-bit ones, so a huge size is a skip past the end of the file (no data chunk),
// never a step backwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/input_file.hpp"

// A recording opened at its data chunk.
struct pcm_source {
  input_file* input = nullptr;  // not owned; must outlive the source
  bool has_rate = false;        // a "fmt " chunk came before the data
  uint32_t rate = 0;            // Hz, as the last such chunk states it
  int32_t bits = 8;             // 16, or 8 for every other width (taken byte by byte)
  int32_t channels = 1;         // 2, or 1 for every other count (taken as mono)
  int64_t data_offset = 0;      // of the first frame in the input
  int64_t data_bytes = 0;       // the data chunk's size, as far as the input goes
  int64_t frames = 0;           // the whole frames in it; a partial last frame is not read
  int64_t next_frame = 0;       // where the next read begins
  std::vector<uint8_t> scratch; // frames as stored, a piece at a time, for the reductions
};

// The bytes of one frame: 1, 2 or 4.
inline int32_t pcm_frame_bytes(const pcm_source& source) {
  return (source.bits == 16 ? 2 : 1) * (source.channels == 2 ? 2 : 1);
}

// Walks the chunks of input up to the data chunk and leaves source at its first frame. Returns
// false, reading no sample, when the input cannot be read, is not RIFF/WAVE, has a format tag
// other than 1 or a "fmt " chunk smaller than its 16 bytes of fields, or no data chunk (a held
// input that would grow past its limit also sets input.too_big).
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

// A PCM recording as stored: interleaved frames of 8-bit unsigned or 16-bit signed
// little-endian samples, one or two channels.
struct pcm_recording {
  int32_t rate = 44100;  // Hz; 44100 when no "fmt " chunk comes before the data
  int32_t channels = 1;  // 1 or 2
  int32_t bits = 8;      // 8 or 16
  std::vector<uint8_t> data;  // whole frames only
};

// Loads the first data chunk of a RIFF/WAVE file of format tag 1 as stored: the frames that are
// there when the chunk runs past the end of the file; a rate above 2^31 - 1 as 2^31 - 1. Returns
// false (and prints nothing) when the file cannot be read, is not RIFF/WAVE, has another format
// tag, a "fmt " chunk shorter than 16 bytes, no data chunk, or no whole frame.
bool load_pcm(input_file& input, pcm_recording& recording);
bool load_pcm(const std::string& path, pcm_recording& recording);

// wav_is_wave and wav_load (wavfile.hpp) for an input already opened.
bool wav_is_wave(input_file& input);
std::vector<uint8_t> wav_load(input_file& input, int32_t& sample_rate);
