// The demodulator: a recording to tape-image bytes, by measuring the samples between the points
// where the smoothed audio crosses a slowly moving baseline. It calibrates the unit length on the
// recording's own speed, cuts the recording into bursts of tone, chooses per burst the kind of
// crossing that starts a wave (so either polarity reads), and reads full waves as slots, bits and
// bytes (1 start bit, 8 data bits least significant first; stop bits not examined).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "demodulator/reading.hpp"
#include "common/huge_pages.hpp"
#include "common/input_file.hpp"

// measure_interval modes.
inline constexpr int crossing_falling = 0;
inline constexpr int crossing_rising = 1;
inline constexpr int crossing_any = -1;

// The lowest sample rate that calibrates: below it the unit-length range R/3000 .. R/1800 is empty.
inline constexpr int32_t demod_min_rate = 1800;

// Smooths samples in place (P - 1 two-tap passes, P = (smoothing * rate + 22050) / 44100) and
// builds the moving-mean baseline over rate / mid samples (a constant 127 when that is 0) into
// baseline. Returns the working length L, the positions both streams offer (>= 0; 0 when the
// recording is shorter than the windows). A P below 0 counts as 0 and a negative mid as 0 (the
// constant baseline). Never reads or writes outside samples.
int32_t condition_signal(std::vector<uint8_t>& samples, int32_t rate, int32_t smoothing,
                         int32_t mid, std::vector<uint8_t>& baseline);

// Moves both cursors to the first position past the next crossing of first against second
// (mode: crossing_falling, crossing_rising, or any other value for either kind) and returns the
// samples walked, capped at 32767. -1 means the data has ended, not an error; the flag (if given)
// then keeps its old value, else it receives 1 for a rising crossing and 0 for a falling one.
// With remaining <= 0 nothing is read and nothing moves.
int32_t measure_interval(const uint8_t*& first, const uint8_t*& second, int32_t& remaining,
                         int mode, int* flag);

// Every crossing of the signal and its baseline, found once and kept in order. A crossing at c
// lies between positions c and c + 1 (c in 0 .. L - 2); it is rising when the signal ends above
// the baseline. Each is stored as its distance from the one before (the first from -1) and its
// kind: one code, distance << 1 | rising, for distances below 32768; otherwise the kind alone
// (0 or 1) followed by the distance in two codes, low half first. Walking the list in order is
// all the decoder does after the conditioning, and at 2400 to 4800 crossings a second of tone
// the list is far smaller than the samples. With the streams swapped (baseline first) a rising
// crossing is a falling one and vice versa.
// The list also holds the half-wave histogram of the recording (histogram_size counters, not
// smoothed): every crossing ends one interval, the first counted from position 0 and each capped
// at 32767; the end of the data ends none.
struct crossing_list {
  std::vector<uint16_t, huge_page_allocator<uint16_t>> codes;
  std::vector<int64_t> histogram;
  int64_t length = 0;  // L
};

inline constexpr int32_t crossing_long_distance = 32768;  // and longer: three codes

// Finds the crossings of signal against baseline over length positions into list, with the
// histogram for a recording at rate.
void list_crossings(const uint8_t* signal, const uint8_t* baseline, int32_t length, int32_t rate,
                    crossing_list& list);

// condition_signal followed by list_crossings, without keeping the baseline: the baseline is made
// and compared a block at a time, so memory stays at the samples and the list. Returns L (at
// most 2^31 - 1; the list's own length is not cut).
int32_t condition_crossings(std::vector<uint8_t>& samples, int32_t rate, int32_t smoothing,
                            int32_t mid, crossing_list& list);

// Hands over a recording's samples in order, a piece at a time.
struct sample_reader {
  virtual ~sample_reader() = default;
  // Writes the next n samples to into. Returns false when they cannot all be had.
  virtual bool read(uint8_t* into, size_t n) = 0;
  // Starts again from the first sample, for a second pass over the recording. Returns false
  // when the reader cannot.
  virtual bool restart() { return false; }
};

// condition_crossings for the count samples a reader hands over, which are never all held at
// once: the passes run on a buffer of a few hundred KiB (more only for a baseline window that
// long) and the list is the same, code for code. count may pass 2^31. Returns L, or -1 when the
// reader fails; the list is then unusable.
int64_t condition_stream(sample_reader& reader, int64_t count, int32_t rate, int32_t smoothing,
                         int32_t mid, crossing_list& list);

// A place in a crossing list: the crossings before index have been read, the last of them at
// last (-1 before the first), of kind last_kind.
struct crossing_cursor {
  const uint16_t* codes = nullptr;
  size_t size = 0;
  size_t index = 0;
  int64_t last = -1;
  int last_kind = 0;

  explicit crossing_cursor(const crossing_list& list)
      : codes(list.codes.data()), size(list.codes.size()) {}

  // The next crossing's position and kind, and the index after its codes; false at the end (a
  // long distance cut short by the end of the codes counts as the end).
  bool peek(int64_t& at, int& kind, size_t& after) const {
    if (index >= size) return false;
    uint32_t code = codes[index];
    int64_t distance = code >> 1;
    after = index + 1;
    if (code < 2) {
      if (size - index < 3) return false;
      distance = codes[index + 1] | (int64_t{codes[index + 2]} << 16);
      after = index + 3;
    }
    at = last + distance;
    kind = static_cast<int>(code & 1);
    return true;
  }

  // Reads the next crossing; false at the end.
  bool step(int64_t& at, int& kind) {
    size_t after;
    if (!peek(at, kind, after)) return false;
    index = after;
    last = at;
    last_kind = kind;
    return true;
  }

  // Reads every crossing before position p.
  void seek(int64_t p) {
    int64_t at;
    int kind;
    size_t after;
    while (peek(at, kind, after) && at < p) {
      index = after;
      last = at;
      last_kind = kind;
    }
  }
};

// measure_interval(signal, baseline, ...) on a list: position is the reading position (0 .. L)
// and moves as the cursors would; the remaining count is L - position. cursor must have read no
// crossing at or after position; it is left having read those before the new position.
inline int32_t list_interval(crossing_cursor& cursor, int32_t length, int32_t& position,
                             int mode, int* flag) {
  if (length - position <= 0) return -1;
  cursor.seek(position);
  int64_t at;
  int kind;
  for (;;) {
    if (!cursor.step(at, kind)) {
      position = length;  // the cursors walk to the end, as measure_interval's do
      return -1;
    }
    if (mode != crossing_falling && mode != crossing_rising) break;
    if (kind == mode) break;
  }
  int64_t interval = at - position + 1;
  position = static_cast<int32_t>(at + 1);
  if (flag) *flag = kind;
  return static_cast<int32_t>(std::min<int64_t>(interval, 32767));
}

// The calibration of one recording, in samples.
struct calibration {
  int32_t unit;           // U: one 2400 Hz cycle, one 1200 Hz half-cycle
  int32_t shortest_half;  // U / 4
  int32_t longest_half;   // 2U
  int32_t gap_limit;      // 4U
  int32_t threshold;      // T: a full wave longer than this is long (1200 Hz)
};

// The number of histogram counters for a rate: 32, or rate / 1800 + 2 from 55800 Hz up, where
// 32 no longer cover the unit-length range and its neighbours. The last counts "that many and
// more".
int32_t histogram_size(int32_t rate);

// Calibrates from a histogram of half-wave intervals (histogram_size(rate) counters, counted but
// not yet smoothed; smoothed here in place). threshold_option is the "-t" value (<= 0: derived
// from U). Returns false, printing nothing, when the rate is below demod_min_rate.
bool calibrate_histogram(std::vector<int64_t>& histogram, int32_t rate, int32_t threshold_option,
                         calibration& result);

// Calibrates from a histogram of the half-wave intervals of the conditioned streams (L
// positions). threshold_option is the "-t" value (<= 0: derived from U). Returns false, with a
// message on standard error, when the rate is too low to calibrate.
bool calibrate(const uint8_t* signal, const uint8_t* baseline, int32_t length, int32_t rate,
               int32_t threshold_option, calibration& result);

// Reads one slot at wave array entry position: slot receives 0, 1 or -1 (error). Returns the
// entries it takes, 1 or 2. Reads at most position[0] and position[1].
int32_t classify_slot(int& slot, const int16_t* position, int32_t gap_limit, int32_t threshold);

// Reads one bit at wave array entry position by the rules of the baud rate: bit receives 0, 1 or
// -1. Returns the entries the bit takes (1 on an error). Reads at most 8 entries from position.
int32_t classify_bit(int& bit, int32_t baud, const int16_t* position, int32_t gap_limit,
                     int32_t threshold);

// Byte recovery over one burst's count stored waves, which must be followed by 64 more entries
// (the zeros the classifiers read ahead into). Appends every byte of a start bit and eight data
// bits that leaves a stored wave after it, restarting one entry later after any error. Returns
// the bytes appended.
int32_t recover_bytes(std::vector<uint8_t>& out, const int16_t* waves, int32_t count,
                      int32_t baud, int32_t gap_limit, int32_t threshold);

// Prints the waveform picture of one burst to out: a line per sample from the burst start and a
// separator at every boundary between full waves of the edge's kind, up to the gap or the end.
// edge is crossing_rising or crossing_falling. A first boundary right at position 0 shows the
// frequency of a one-sample wave (the rate itself). Prints nothing more once out has failed (a
// closed pipe).
void print_waveform(std::FILE* out, const uint8_t* signal, const uint8_t* baseline,
                    int32_t remaining, int edge, int32_t gap_limit, int32_t threshold,
                    int32_t rate);

// How much the decoder of a sample reader holds at a time: the codes of the crossing list (the
// default, 6 MiB, is about 14 minutes of tone), and a burst's waves before the byte recovery
// takes what they decide. A recording whose list does not fit is conditioned once all the same:
// the codes past the window go to an unnamed temporary file (spill) and are read back from it;
// without spill, or when that file cannot be had, they are conditioned again from the samples.
struct stream_limits {
  int64_t codes = int64_t{3} << 20;
  int64_t waves = 16384;
  bool spill = true;
};

// Decodes the count samples a reader hands over, at rate, and appends the bytes to out; with
// reading (which is replaced), lists them burst by burst there instead, as read_samples does. A
// reader that can start again (restart) is read once (twice or more without the spill) and
// memory stays flat in the recording's length; one that cannot has its whole crossing list held.
// The bytes are those of decode_samples on the same samples. Returns the bytes, or -1, printing
// nothing, for a baud rate other than 300, 600 and 1200, a rate below demod_min_rate, or a read
// that fails (out and reading are then as they were before the call, but for the reading's rate
// and length).
int32_t decode_reader(std::vector<uint8_t>& out, tape_reading* reading, sample_reader& reader,
                      int64_t count, int32_t rate, int32_t baud, int32_t smoothing, int32_t mid,
                      int32_t threshold, stream_limits limits = {});

// Decodes loaded samples (rewritten in place) at rate and appends the bytes to out; with display
// set, prints the waveform picture of every burst there. Returns the bytes appended (>= 0), or
// -1, printing nothing, for a baud rate other than 300, 600 and 1200 or a rate below
// demod_min_rate.
int32_t decode_samples(std::vector<uint8_t>& out, std::vector<uint8_t>& samples, int32_t rate,
                       int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold,
                       std::FILE* display);

// decode_samples as a reading: every burst that yields bytes, from the start of its burst search's
// half-wave to the crossing that ends its last wave (the end of the data for a burst cut off
// there), with the frame where each byte's start bit begins. Frames are sample positions. The
// reading is replaced; its bytes in order are those decode_samples appends. Returns their number,
// or -1 as decode_samples does.
int32_t read_samples(tape_reading& reading, std::vector<uint8_t>& samples, int32_t rate,
                     int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold,
                     std::FILE* display);

// Decodes the recording at path and appends its bytes to out. Prints "Cannot open %s\n" when the
// file cannot be loaded (for audio in a format not read, the refusal of identify_capture,
// wavfile/pcm.hpp, instead), a one-line "Cannot decode %s: ..." when it has no usable sample rate (or
// memory runs out), and the waveform picture on standard output with display. Returns the bytes
// appended (>= 0), or -1 when the recording cannot be loaded or decoded.
int32_t decode_wav(std::vector<uint8_t>& out, const std::string& path, int32_t baud,
                   int32_t smoothing, int32_t mid, int32_t threshold, bool display);
// As decode_wav, for an input already opened; messages name it as it was given. A pipe or device
// that holds more than input_hold_limit bytes is "Cannot decode %s: more than 4 GiB from a pipe
// or device\n".
int32_t decode_wav(std::vector<uint8_t>& out, input_file& input, int32_t baud, int32_t smoothing,
                   int32_t mid, int32_t threshold, bool display);

// decode_wav as a reading (see read_samples), with the same messages and the same picture.
// Returns the bytes of the reading, or -1 as decode_wav does.
int32_t read_wav(tape_reading& reading, const std::string& path, int32_t baud,
                 int32_t smoothing, int32_t mid, int32_t threshold, bool display);
int32_t read_wav(tape_reading& reading, input_file& input, int32_t baud, int32_t smoothing,
                 int32_t mid, int32_t threshold, bool display);

struct pcm_source;  // wavfile/pcm.hpp

// read_wav's streamed reading of a recording opened by pcm_open, read where it lies a buffer's
// worth at a time, without messages or picture: channel -1 reads the mix of the channels as
// read_wav does, 0 or 1 that channel of a stereo recording alone. The reading is the one
// read_samples makes of the same 8-bit samples loaded whole. Returns its bytes, or -1, printing
// nothing, for a channel the recording does not have, no whole frame, no stated rate or one that
// decode_reader refuses, or a read that fails.
int32_t read_source(tape_reading& reading, pcm_source& source, int32_t channel, int32_t baud,
                    int32_t smoothing, int32_t mid, int32_t threshold);
