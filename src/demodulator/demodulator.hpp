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

// Every crossing of the signal and its baseline, found once: bit c of rising (falling) is set when
// a rising (falling) crossing of the signal lies between positions c and c + 1, c in 0 .. L - 2.
// With the streams swapped (baseline first) a rising crossing is a falling one and vice versa.
struct crossing_map {
  std::vector<uint64_t> rising;
  std::vector<uint64_t> falling;
  int32_t length = 0;  // L
};

// Finds the crossings of signal against baseline over length positions into map.
void map_crossings(const uint8_t* signal, const uint8_t* baseline, int32_t length,
                   crossing_map& map);

// condition_signal followed by map_crossings, without keeping the baseline: the baseline is made
// and compared a block at a time, so memory stays at the samples and 2 bits per position.
// Returns L.
int32_t condition_crossings(std::vector<uint8_t>& samples, int32_t rate, int32_t smoothing,
                            int32_t mid, crossing_map& map);

// Hands over a recording's samples in order, a piece at a time.
struct sample_reader {
  virtual ~sample_reader() = default;
  // Writes the next n samples to into. Returns false when they cannot all be had.
  virtual bool read(uint8_t* into, size_t n) = 0;
};

// condition_crossings for the count samples a reader hands over, which are never all held at
// once: the passes run on a buffer of a few hundred KiB (more only for a baseline window that
// long) and the map is the same, bit for bit. Returns L, or -1 when the reader fails; the map
// is then unusable.
int32_t condition_stream(sample_reader& reader, int64_t count, int32_t rate, int32_t smoothing,
                         int32_t mid, crossing_map& map);

// measure_interval(signal, baseline, ...) on a map: position is the reading position (0 .. L)
// and moves as the cursors would; the remaining count is L - position. Inline: the decoder calls
// it for every half-wave several times over.
inline int32_t map_interval(const crossing_map& map, int32_t& position, int mode, int* flag) {
  if (map.length - position <= 0) return -1;
  const uint64_t* rising = map.rising.data();
  const uint64_t* falling = map.falling.data();
  size_t words = map.rising.size();
  size_t w = static_cast<size_t>(position) / 64;
  auto pick = [&](size_t k) {
    return mode == crossing_falling ? falling[k]
           : mode == crossing_rising ? rising[k]
                                     : rising[k] | falling[k];
  };
  uint64_t bits = pick(w) & (~uint64_t{0} << (position % 64));
  while (bits == 0) {
    if (++w >= words) {
      position = map.length;  // the cursors walk to the end, as measure_interval's do
      return -1;
    }
    bits = pick(w);
  }
  int32_t crossing = static_cast<int32_t>(w * 64) + std::countr_zero(bits);
  int32_t interval = crossing - position + 1;
  position = crossing + 1;
  if (flag) *flag = static_cast<int>((rising[w] >> (crossing % 64)) & 1);
  return std::min(interval, int32_t{32767});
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
// frequency of a one-sample wave (the rate itself).
void print_waveform(std::FILE* out, const uint8_t* signal, const uint8_t* baseline,
                    int32_t remaining, int edge, int32_t gap_limit, int32_t threshold,
                    int32_t rate);

// Decodes loaded samples (rewritten in place) at rate and appends the bytes to out; with display
// set, prints the waveform picture of every burst there. Returns the bytes appended (>= 0), or
// -1, printing nothing, for a baud rate other than 300, 600 and 1200 or a rate below
// demod_min_rate.
int32_t decode_samples(std::vector<uint8_t>& out, std::vector<uint8_t>& samples, int32_t rate,
                       int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold,
                       std::FILE* display);

// Decodes the recording at path and appends its bytes to out. Prints "Cannot open %s\n" when the
// file cannot be loaded, a one-line "Cannot decode %s: ..." when it has no usable sample rate (or
// memory runs out), and the waveform picture on standard output with display. Returns the bytes
// appended (>= 0), or -1 when the recording cannot be loaded or decoded.
int32_t decode_wav(std::vector<uint8_t>& out, const std::string& path, int32_t baud,
                   int32_t smoothing, int32_t mid, int32_t threshold, bool display);
