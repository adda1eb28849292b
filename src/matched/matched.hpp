// A second way to read a recording, for noisy tapes: per bit, the energies at 1200 Hz and at
// 2400 Hz over the bit's duration, with bit timing that follows the recording's speed, byte
// framing on 1 start and 1 or 2 stop bits, and carrier detection that splits the recording into
// bursts. Stereo recordings are read channel by channel and the amplitudes added by weights
// measured on each burst.
//
// How a recording is read:
//   1. A high-pass (the signal minus its moving mean over one 1200 Hz period) removes DC offset
//      and hum. Quadrature correlators one bit long give the amplitude of each tone,
//      independent of polarity and phase; with the tone's odd harmonics added in phase with the
//      fundamental they match the square waves of a tape.
//   2. Carrier: the summed tone amplitudes, smoothed over 8 bits, split in two classes on a
//      logarithmic scale (relative to the recording's own noise floor); runs of the loud class
//      are the bursts. A recording of one class whose tones hardly stand out of noise is read
//      as tone where its bits keep their rhythm. Stereo channels are weighed per burst by their
//      own tone over their noise; a much weaker or a late channel is left out of that burst, and
//      a burst read unsure is read on each channel alone too, the surest reading kept.
//   3. Per burst: the speed from the pitch of the tones, the bit period and phase from the
//      transitions of its first 400 bits (of the 400 from its first 0 bit, after a long
//      leader), then a timing loop that follows drift and flutter.
//      Each bit is read coherently against a template of each tone learnt from the bits
//      already read (every bit holds whole cycles of both tones, so a tape repeats the same
//      waveform bit after bit), or by phase-free amplitudes where the phase wanders. Where the
//      templates lose hold (wow, flutter, drift), the burst is read again: the transitions'
//      timing smoothed forward and backward over the whole burst, the templates referred to
//      each bit's start, and a fine loop on the tones' phase. A burst whose bytes come out
//      unsure (a mono mix of a misaligned head: one tone cancelled, each bit's tone reaching
//      into the next) is read again with its bits placed a part of a bit later, with windows
//      over the middle of each bit, with its weak tone raised less, and timed back from where
//      the reading settled, each reading framed also with each bit's share of the bit before
//      taken off; the reading whose bytes are surest in all is kept.
//   4. Bytes: the most likely division of the bits into frames (start bit 0, eight data bits
//      least significant first, one or two stop bits 1, the kind kept from frame to frame and
//      changed where the bytes show it), idle bits and the silence around the burst, by a
//      Viterbi search; a turned start or stop bit costs one byte, not the bytes after it.
// Each stage has its own file (stages.hpp names them); a new stage or a change to one
// starts there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demodulator/reading.hpp"
#include "wavfile/pcm.hpp"  // pcm_recording, load_pcm

// The threads a matched reading works in unless told otherwise: as many as the cores the process
// may run on (taskset narrows them), at most 8. A reading is the same to the bit however many it
// has.
int32_t matched_threads();

// Reads a loaded recording at baud (300, 600 or 1200) into reading, replacing what it held: per
// burst of tone where it lies and its bytes, each with the frame where its start bit begins and
// a confidence (the log-likelihood margin of its weakest bit, at most 10; below 0 where its
// start or a stop bit reads the wrong way), on up to `threads` threads (0: matched_threads()).
// Returns the bytes read, -1 for another baud rate or a rate below 8000 or above 768000 Hz
// (reading untouched). Prints nothing. Several readings may run at once, each in threads of its
// own.
int32_t read_pcm_matched(tape_reading& reading, const pcm_recording& recording, int32_t baud,
                         int32_t threads = 0);

// As read_pcm_matched, for a recording opened by pcm_open and read where it lies, a stretch at a
// time as each stage needs it, so that memory does not grow with the recording's frames (a pipe
// is held in memory by the input layer all the same): the same reading as of the recording
// loaded whole. channel 0 or 1 reads that channel of a stereo recording alone, as a mono
// recording of it would read; -1 reads the recording as stored. Returns the bytes read; -1 for
// another baud rate, a rate below 8000 or above 768000 Hz, no whole frame or a channel the
// recording does not have (reading untouched); -2 when a read of the input failed or came up
// short (reading emptied). Prints nothing. Several threads may each read with a source of their
// own over one regular file.
int32_t read_source_matched(tape_reading& reading, pcm_source& source, int32_t baud,
                            int32_t channel = -1, int32_t threads = 0);

// Reads the recording at path into reading, as read_source_matched does, with the messages of
// decode_wav_matched (reading emptied when memory runs out). Returns the bytes read (>= 0), or
// -1. Should the file change while it is read, the frames it holds then are loaded whole and
// read as read_pcm_matched does.
int32_t read_wav_matched(tape_reading& reading, const std::string& path, int32_t baud);
// As read_wav_matched, for an input already opened; messages name it as it was given. A pipe or
// device that holds more than input_hold_limit bytes is "Cannot decode %s: more than 4 GiB from
// a pipe or device\n".
int32_t read_wav_matched(tape_reading& reading, input_file& input, int32_t baud);

// Decodes a loaded recording at baud (300, 600 or 1200) and appends its bytes to out. Returns
// the bytes appended, -1 for another baud rate or a rate below 8000 or above 768000 Hz.
// Prints nothing.
int32_t decode_pcm_matched(std::vector<uint8_t>& out, const pcm_recording& recording,
                           int32_t baud);

// Decodes the recording at path and appends its bytes to out, as decode_wav does. Prints
// "Cannot open %s\n" when the file cannot be loaded (or, as decode_wav, the refusal of a format
// not read), "Unsupported sample rate %d Hz in %s\n"
// for a rate it cannot read, and "Cannot decode %s: out of memory\n" (appending nothing) when
// memory runs out. Returns the bytes appended (>= 0), or -1.
int32_t decode_wav_matched(std::vector<uint8_t>& out, const std::string& path, int32_t baud);
// As decode_wav_matched, for an input already opened (see read_wav_matched).
int32_t decode_wav_matched(std::vector<uint8_t>& out, input_file& input, int32_t baud);
