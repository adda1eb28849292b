// What the stages of the matched decoder share (matched.hpp has the outline). Each stage has its
// file: the tone bank (bank.cpp), carrier detection (carrier.cpp) and the
// channel weights (weights.cpp), the timing estimate at a burst's start
// (timing.cpp), the reading of a burst's bits (bits.cpp), the framing of bits
// into bytes (framing.cpp), and the loop over the bursts (matched.cpp).
//
// Times. Every correlator bank runs the same high-pass, so all banks share one time axis, the
// input delayed by the high-pass's half length (hp_delay frames); positions here are frames on
// that axis unless said otherwise. A bank of window W read at frame n has summed the frames
// n - W + 1 .. n, centred on n - (W - 1) / 2. Bit times are bit centres; a bit is read by the
// bank frame whose window is centred on it.
//
// Why amplitudes: while a one-bit window slides from a bit of one tone into a bit of the other,
// the correlation amplitude of each tone moves linearly with the overlap, so the difference
// d = a2400 - a1200 is the straight line between the two bit values and a2400 + a1200 stays
// flat. That makes the zero crossing of d sit exactly half a window after a bit boundary, the
// value half-way between two bit centres measure the timing error (it is zero when in time),
// and the sum a clean envelope whose rise and fall are one window long.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <span>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "matched/matched.hpp"

namespace matched {

using cfloat = std::complex<float>;
using cdouble = std::complex<double>;

inline constexpr int phase_bits = 12;
inline constexpr int phase_size = 1 << phase_bits;
inline constexpr int max_harmonics = 3;  // 1st, 3rd and 5th

// Where the banks read a recording's frames: a recording loaded whole, or a PCM source read a
// piece at a time (each bank reads the stretch it works on, as often as it is asked). Before the
// first frame and after the last the recording is silence.
struct frame_supply {
  int32_t rate = 44100;
  int32_t channels = 1;  // the banks read: 1 or 2
  int32_t bits = 8;      // 8 or 16
  int64_t frames = 0;
  int32_t stored_channels = 1;  // in each frame as stored
  int32_t first_channel = 0;    // the stored channel the banks read as their first
  const uint8_t* data = nullptr;  // the frames as stored, when loaded whole
  pcm_source* source = nullptr;   // else read from here, by the one thread that reads
  frame_supply() = default;
  // The stages take a loaded recording as it is.
  frame_supply(const pcm_recording& r)  // NOLINT: implicit on purpose
      : rate(r.rate), channels(r.channels), bits(r.bits),
        frames(static_cast<int64_t>(r.data.size()) / (r.channels * (r.bits == 16 ? 2 : 1))),
        stored_channels(r.channels), data(r.data.data()) {}
};

// A read of the source that failed or came up short (the file shrank after it was opened).
struct frames_unreadable {};

// Reads the recording's frames [from, from + count) as stored into `into` (room for count
// frames), silence where they lie outside the recording. Throws frames_unreadable when the
// source cannot give them.
void supply_frames(const frame_supply& s, int64_t from, int64_t count, uint8_t* into);

inline int64_t frame_count(const frame_supply& s) { return s.frames; }

// Frames the banks' time axis runs on past the recording: the high-pass delay and a window.
inline int64_t b_pad(const frame_supply& s) { return s.rate / 1200 + 4; }

// --- Tone bank (bank.cpp) ---------------------------------------------------------

// Quadrature correlators over one window, per channel, per tone (0: 1200 Hz, 1: 2400 Hz at the
// bank's speed) and per odd harmonic, behind a high-pass that subtracts the moving mean over
// one 1200 Hz period. Pushing a frame only filters it into a buffer; the correlations are worked
// out when they are asked for (bank_evaluate), a few times a bit, as dot products of the window
// with fixed templates turned by the local oscillator's phase at the window's first frame.
// That phase runs on one 32-bit accumulator per stream, each harmonic's exactly its order times
// the fundamental's, so the harmonics stay locked to it.
struct tone_bank {
  int64_t frames = 0;  // of the recording, in the bank's frames
  int stride = 1;      // recording frames per bank frame
  int channels = 1;
  int harmonics = 1;  // 1, or max_harmonics
  int window = 1;
  int hp_length = 1;
  int hp_delay = 0;
  int streams = 0;  // channels * 2 * harmonics, index (c * 2 + t) * harmonics + h
  std::array<uint32_t, 2 * max_harmonics> increment{};
  std::array<bool, 2 * max_harmonics> enabled{};
  std::array<std::vector<float>, 2 * max_harmonics> cosine, sine;  // templates, window long
  // The same per block of four frames, its four cosines then its four sines (whole blocks).
  std::array<std::vector<float>, 2 * max_harmonics> blocks;
  std::array<int64_t, 2> hp_sum{};  // of the high-pass window, per channel
  float hp_scale = 1.0f;             // 1 / hp_length
  float unit = 1.0f;                 // a sample to the 8-bit scale: 1, or 1/256 for 16 bits
  // The recording's samples at the bank's frames, per channel, centred (8-bit samples less 128,
  // 16-bit samples as they are): bank frames [x_first, x_end), read a piece at a time.
  std::array<std::vector<int32_t>, 2> x;
  int64_t x_first = 0, x_end = 0;
  std::vector<uint8_t> raw;  // the piece as stored
  // Bank frames read from the source at a time, beyond the high-pass's look back; and frames
  // filtered ahead of the last one pushed, at the least: a bank is pushed on a few frames at a
  // time, and a run of many costs little more than one of a few. A bank that reads a window
  // here and there reads and filters little more than the window.
  int64_t piece = 8192;
  int64_t ahead = 1024;
  // The filtered frames [filtered_first, filtered_end), one after the other: frames are filtered
  // a run at a time, ahead of the last one pushed; when the buffer is full, the `keep` frames
  // (two windows) up to the last one pushed and those after it move to its front, so that a
  // window is always one contiguous run.
  int keep = 1;
  std::array<std::vector<float>, 2> filtered;
  int64_t filtered_first = 0, filtered_end = 0;
  int64_t first = -1;  // where the oscillators' phase is 0: the first frame pushed, as a rule
  int64_t last = -1;   // the last frame pushed
  std::vector<cdouble> sum;  // the correlations of the last window, after bank_evaluate
  // The streams bank_evaluate reads, the fundamentals ([0]) or all of them ([1]): their count
  // and indices, and for each frame past the window's whole blocks the templates' values there,
  // cosine then sine, in lanes of four streams (see bank.cpp).
  struct stream_plan {
    int count = 0;
    std::array<size_t, 2 * max_harmonics> which{};
    std::vector<double> tail;
  };
  std::array<stream_plan, 2> plans;
};

// e^{-2 pi i k / phase_size}: a phase accumulator's top bits index it.
const std::array<cfloat, phase_size>& phasor_table();

// A bank at speed (1 for the nominal tones) with the given window and harmonics (1 or
// max_harmonics). stride > 1 reads every stride-th frame only: a bank at rate / stride, whose
// frames count in steps of stride.
tone_bank make_bank(const frame_supply& r, double speed, int window, int harmonics,
                    int stride = 1);

// Makes the bank hold enough frames behind its last window that a window ending up to back
// frames before the last frame pushed can be read (bank_evaluate): a bank holds two windows,
// which a window shorter than a bit may not reach back half a bit through. Before bank_begin.
void bank_reach_back(tone_bank& b, int back);

// Makes frame the first one the bank reads, its high-pass window filled with the frames before
// it, and origin the frame where its oscillators' phase is 0. A bank's correlations depend only
// on the recording, the window and the origin: a bank begun at any frame before a window reads
// it as one begun earlier with the same origin does, to the bit.
void bank_begin(tone_bank& b, const frame_supply& r, int64_t frame, int64_t origin);
inline void bank_begin(tone_bank& b, const frame_supply& r, int64_t frame) {
  bank_begin(b, r, frame, frame);
}

// Pushes the frames after the last one pushed up to and including frame `to`: each is filtered
// into the buffer. Past either end of the recording the bank runs on over silence.
void bank_advance(tone_bank& b, const frame_supply& r, int64_t to);

// Fills b.sum with the correlations of the window that ends `back` frames before the last frame
// pushed (the buffer holds two windows): all streams, or the fundamentals only.
void bank_evaluate(tone_bank& b, bool all, int back = 0);

// The amplitudes of the fundamentals of the window that ends at the last frame pushed, as
// fundamental() gives them after bank_evaluate(b, false), into out[c * 2 + t] for channel c and
// tone t (b.sum is left as it is): what the first pass reads at every hop.
void bank_fundamentals(const tone_bank& b, float* out);

// bank_fundamentals at count hops, the bank pushed on to frame, frame + hop, ..., into out (2 *
// channels values a hop, one hop after the other).
void bank_hop_amplitudes(tone_bank& b, const frame_supply& r, int64_t frame, int64_t hop,
                         size_t count, float* out);

// Amplitude of the fundamental of tone t in channel c.
inline float fundamental(const tone_bank& b, int c, int t) {
  return static_cast<float>(std::sqrt(std::norm(b.sum[static_cast<size_t>((c * 2 + t) * b.harmonics)])));
}

// How much each channel's amplitudes count; the larger is 1. And how much each tone's count
// (1200 Hz, 2400 Hz): 1 but on a burst whose tones came out of the recording very unequal. And
// the part of a bit the bit readings' windows span: the whole bit but where a window that
// leaves out the bit's edges reads the burst better (see matched.cpp).
struct channel_weights {
  std::array<float, 2> v{1.0f, 1.0f};
  std::array<float, 2> tone{1.0f, 1.0f};
  float window = 1.0f;
};

// The channels of r that w weighs: r itself, or of a stereo recording whose weights leave a
// channel out the other alone, its weight moved to w.v[0]. Each channel's correlations are the
// same in either bank, and a channel of weight 0 adds nothing to any reading, so a reading of
// what this gives is the reading of r, at half the cost.
inline frame_supply weighed_channels(const frame_supply& r, channel_weights& w) {
  if (r.channels != 2 || (w.v[0] != 0.0f && w.v[1] != 0.0f) || (w.v[0] == 0.0f && w.v[1] == 0.0f))
    return r;
  frame_supply one = r;
  const int32_t c = w.v[0] == 0.0f ? 1 : 0;
  one.channels = 1;
  one.first_channel = r.first_channel + c;
  w.v = {w.v[static_cast<size_t>(c)], 0.0f};
  return one;
}

// The bank window of the bit readings at period frames a bit, weighed w.
inline int bit_window(const channel_weights& w, double period) {
  return std::max(2, static_cast<int>(std::lround(period * w.window)));
}

// d = a2400 - a1200 and the envelope a2400 + a1200, the channels combined by their weights.
inline void bank_read(const tone_bank& b, const channel_weights& w, float& d, float& env) {
  d = 0.0f;
  env = 0.0f;
  for (int c = 0; c < b.channels; ++c) {
    const float vc = w.v[static_cast<size_t>(c)];
    if (vc == 0.0f) continue;
    const float a0 = fundamental(b, c, 0) * w.tone[0];
    const float a1 = fundamental(b, c, 1) * w.tone[1];
    d += vc * (a1 - a0);
    env += vc * (a0 + a1);
  }
}

// --- Carrier detection (carrier.cpp) -----------------------------------------------

// The median, of an evenly spread sample of at most 65536 values for a longer vector (a level
// or a spread, where that is as good). 0 for no values.
float median_of(std::span<const float> v);

// The sample median_of takes of n values, gathered a value at a time in their order: every
// (n / 32768)-th of more than 65536, else all. Its median is median_of's of the n values, and
// the sample is all that is kept of them.
struct median_sample {
  size_t every = 1;
  size_t skip = 0;  // values to pass over before the next one kept
  std::vector<float> kept;
  explicit median_sample(size_t n) : every(n > 65536 ? n / 32768 : 1) {
    kept.reserve(n > 65536 ? n / every + 1 : n);
  }
  void add(float v) {
    if (skip == 0) {
      kept.push_back(v);
      skip = every;
    }
    --skip;
  }
  float median() const { return median_of(kept); }
};

// A stretch of tone, in frames, coarse (to a hop).
struct burst {
  int64_t begin;
  int64_t end;
};

// The envelope levels of silence and of tone that carrier detection found (0 when the
// recording holds one class only).
struct levels {
  double quiet = 0.0;
  double loud = 0.0;
};

// The bursts of tone from the envelope env, one value every hop frames (value k read at frame
// (k + 1) * hop - 1), bit_length frames a bit, over a recording of frames frames. dominance is
// the median of |a2400 - a1200| / (a2400 + a1200), which tells a recording of one class only
// (all tone, or all noise) apart. Fills found with the two levels.
// doubtful, when given, lets a recording of one class whose dominance lies between that of
// noise and that of a clean tone through as all tone, and says so: whether it is, only the
// rhythm of its bits can tell.
std::vector<burst> find_bursts(std::vector<float> env, float dominance, int hop,
                               double bit_length, int64_t frames, levels& found,
                               bool* doubtful = nullptr);

// An allocator that leaves what it makes as it is: the kept amplitudes are all written by the
// pass that keeps them, each thread the first to touch its own stretch of them, so their pages
// are not first filled with zeros by one thread.
template <typename T>
struct unfilled_allocator : std::allocator<T> {
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// The fundamentals of both tones of each channel at every hop ([c * 2 + t]).
using kept_amplitudes = std::vector<std::array<float, 4>, unfilled_allocator<std::array<float, 4>>>;

// What carrier detection makes of a whole recording: its first pass reads the fundamentals of
// both tones every half bit (every other frame above 16 kHz) and finds the bursts in their
// envelope. Of a stereo recording it keeps the amplitudes where they fit (kept_hops); else the
// stages that weigh its channels read the hops they need again (weights.cpp), each as the pass
// read it.
struct carrier {
  int stride = 1;  // recording frames per frame of the pass
  int hop = 1;     // frames of the pass between two values
  int window = 2;  // frames of the pass a window
  size_t hops = 0;
  channel_weights overall;  // of a stereo recording
  std::vector<burst> bursts;
  levels found;  // on the pass's scale
  // Of a stereo recording of at most kept_hops hops, the fundamentals of both tones of each
  // channel at every hop ([c * 2 + t]), kept from the first pass for the weighing stages, which
  // then read the recording no more (empty when not kept, or once the weights are known).
  kept_amplitudes amplitudes;
  int64_t step() const { return static_cast<int64_t>(hop) * stride; }  // recording frames a hop
};

// The most hops whose amplitudes a first pass keeps: 36 MiB of them, 65 minutes at 300 baud and
// 16 at 1200 (two hops a bit); a longer recording keeps none. (Keeping only the first 24 MiB of
// an hour at 300 baud and reading the rest again saved 10 MiB but made it a tenth slower, half
// again the time of mono.)
inline constexpr size_t kept_hops = size_t{9} << 18;

// Runs job(i, worker) for every i below count, on up to `threads` threads (this one among them;
// fewer where no more can be started), each job on the worker that took it (0 .. threads - 1).
// The first exception a job throws is thrown again once every job has ended.
void run_parallel(int threads, size_t count, const std::function<void(size_t, int)>& job);

// A reader of r for each of `threads` threads: a source of its own over the same input where r
// reads one (pcm sources keep their place), else r itself.
struct supplies {
  std::vector<pcm_source> sources;
  std::vector<frame_supply> each;
  supplies(const frame_supply& r, int threads);
  const frame_supply& operator[](int worker) const { return each[static_cast<size_t>(worker)]; }
};

// The first pass over r at nominal frames a bit, to the end of the banks' axis (frames), on up
// to `threads` threads.
carrier detect_carrier(const supplies& r, double nominal, int64_t frames, int threads = 1);

// The first pass over a stereo recording whose stride, hop, window and hops c holds: the overall
// weights into c, the envelope they weigh (a value per hop) into env, and into dominance the
// sample of every (every-th) hop's dominance that its median is taken of.
void stereo_first_pass(const supplies& r, carrier& c, int threads, size_t every,
                       std::vector<float>& env, std::vector<float>& dominance);

// The weights that read one channel of a burst alone, its tone kept at the level of the
// burst's weights, and the factor by which each moves the silence level.
struct channel_alone {
  std::array<channel_weights, 2> weights;
  std::array<double, 2> quiet_scale{1.0, 1.0};
};

// The channel weights of one burst of a stereo recording, from its hops [from, to): the tone of
// each channel over its noise between the bursts (noise_power), a much weaker or a late channel
// left out. quiet_scale receives the factor by which the weights move the silence level; alone,
// when given, the weights of each channel read alone.
channel_weights weigh_burst(const frame_supply& r, const carrier& c, int64_t from, int64_t to,
                            const std::array<double, 2>& noise_power, double& quiet_scale,
                            channel_alone* alone = nullptr);

// weigh_burst for every burst of c, on up to `threads` threads (a long burst's hops shared among
// them): the weights, quiet scales and channels alone, one per burst, the same on any number of
// threads.
void weigh_bursts(const supplies& r, const carrier& c, const std::array<double, 2>& noise_power,
                  int threads, std::vector<channel_weights>& weights,
                  std::vector<double>& quiet_scales, std::vector<channel_alone>& alone);

// Each channel's noise power where there is no tone (0 where too little of the recording is
// quiet).
std::array<double, 2> quiet_noise_power(const supplies& r, const carrier& c, int threads);

// --- Timing at a burst's start (timing.cpp) -----------------------------------------

// d and the envelope of a fundamental-only bank at every hop frames from `from` (first read at
// `from`) up to `to`.
struct region {
  int64_t from = 0;
  int hop = 1;
  std::vector<float> d, env;
  std::array<std::vector<cfloat>, 2> tone;  // fundamentals of the strongest channel
  int64_t frame(size_t j) const { return from + static_cast<int64_t>(j) * hop; }
};

region scan_region(const frame_supply& r, const channel_weights& w, int window, int64_t from,
                   int64_t to, int hop);

// The frame at which the envelope starts to rise (rising) or to fall, by a least-squares fit of
// a flat level, a ramp one window long and another flat level, between lo_frame and hi_frame.
double fit_edge(const region& g, int window, int64_t lo_frame, int64_t hi_frame, bool rising);

// The speed of the tape (1 nominal, within 0.9 .. 1.1) from the pitch of its tones between
// lo_frame and hi_frame; 1 when no window lies wholly inside a tone.
double estimate_speed(const region& g, int64_t lo_frame, int64_t hi_frame, int32_t rate);

// How strongly the transitions between lo_frame and hi_frame keep a bit rhythm within 8% of
// nominal frames a bit: the peak of their periodogram (each kind of transition apart) over their
// count. Crossings of noise alone give a few; bits give about a quarter of the transitions
// and more. 0 where there are fewer than 32 crossings.
double bit_rhythm(const region& g, double nominal, int64_t lo_frame, int64_t hi_frame);

// Bit period and the centre of one bit, from the zero crossings of d between lo_frame and
// hi_frame: a crossing lies half a window after a bit boundary. Returns false when there are
// too few crossings.
bool estimate_timing(const region& g, int window, double nominal, double speed, int64_t lo_frame,
                     int64_t hi_frame, double& period, double& centre);

// --- Timing along a burst (tracking.cpp) -----------------------------------------------

// Where a transition showed the centre of a bit to lie. Packed to four bytes (16 in all, not
// 24): a long burst holds one for about every other bit.
#pragma pack(push, 4)
struct timing_observation {
  uint32_t bit;   // index of the bit in the burst
  double centre;  // frames on the banks' axis
  // The kind of transition: 1 into a 1 (else into a 0), 2 when the bit before the pair is the
  // same as its first, 4 when the bit after it is the same as its second.
  uint8_t kind;
};
#pragma pack(pop)

// Runs a timing loop of the given gain (a part of each measured error taken at once) through
// one burst, the first bit centred at first_centre and the last centred before end, and returns
// what its transitions showed; bits receives the bits it went through.
std::vector<timing_observation> observe_timing(const frame_supply& r, const channel_weights& w,
                                               const levels& found, double nominal,
                                               double period, double first_centre, double end,
                                               double gain, size_t& bits);

// The centres of bits bits from the observations, smoothed over the whole burst (period: the
// burst's measured bit period, first_centre: where its first bit was read).
// The smoothing's bandwidth (the process noise over the observation noise, per bit) is the one
// that explains the observations best, or fixed when that is above 0; bandwidth, when given,
// receives it.
std::vector<double> smooth_centres(const std::vector<timing_observation>& obs, size_t bits,
                                   double first_centre, double period,
                                   double* bandwidth = nullptr, double fixed = 0.0);

// Cuts centres at end, or carries them on to it at their last step.
void reach_end(std::vector<double>& centres, double end, double period);

// The timing of one burst: what the transitions showed, the bits, the bandwidth of the
// smoothing and the centres.
struct bit_track {
  std::vector<timing_observation> obs;
  size_t bits = 0;
  double bandwidth = 0.0;
  std::vector<double> centres;
};

// The centres of one burst's bits, the first centred at first_centre and the last before end:
// observed by a timing loop, smoothed, and observed again by a faster loop where the burst's
// speed moves faster than the first could follow.
bit_track track_bits(const frame_supply& r, const channel_weights& w, const levels& found,
                     double nominal, double period, double first_centre, double end);

// --- Bit reading (bits.cpp) --------------------------------------------------------

// The bits of one burst as the framer takes them.
struct soft_bits {
  std::vector<float> value;     // > 0 for a 1, on one scale throughout the burst
  std::vector<float> envelope;  // the tone amplitudes, on the scale of levels
  std::vector<double> centre;   // where the bit's centre lies, frames on the banks' axis
  int hp_delay = 0;             // the banks' axis less this is the recording's
  bool coherent = false;        // read against the templates (else by amplitudes alone)
  double agree = 0.0;           // how well the templates foretold the tones: 1 at best
};

// Reads the bits of one burst, the first centred at first_centre and the last centred before
// end, with a timing loop that follows the recording, and templates whose phase follows the
// tones: the reading for a steady tape.
soft_bits read_burst_steady(const frame_supply& r, const channel_weights& w, const levels& found,
                            double nominal, double period, double first_centre, double end);

// Reads the bits of one burst at the given centres, nominal frames a bit at speed 1 and period
// frames a bit as measured.
soft_bits read_burst(const frame_supply& r, const channel_weights& w, const levels& found,
                     double nominal, double period, const std::vector<double>& centres);

// --- Framing (framing.cpp) ---------------------------------------------------------

// One byte the framer found.
struct framed_byte {
  size_t bit = 0;          // index of its start bit
  uint8_t value = 0;
  float confidence = 0.0f;  // the smallest margin of its bits, log-likelihood (0 .. 10)
  byte_doubt doubt = {};    // its two weakest data bits
};

// The bytes in the soft bits of one burst (bits > 0 for a 1; envelope per bit, on the scale of
// found), in order: frames of one or of two stop bits, as the bytes along the burst show.
// reach: each bit's tone reaches into the next bit; its share in each value is taken off first.
std::vector<framed_byte> frame_bytes(const std::vector<float>& bits,
                                     const std::vector<float>& envelope, const levels& found,
                                     bool reach = false);

// --- The loop over the bursts (matched.cpp) -------------------------------------------------

// How long a burst is read at once: one longer than most_bits bits (a long record, or a tape's
// continuous carrier) is read in pieces of at most piece_bits, neighbours overlapping by
// overlap_bits, so that its pieces are read on several threads; at once only as many bursts and
// pieces as hold memory_bits bits, so that the memory a reading takes stays bounded. Lower only
// in tests.
struct burst_limits {
  double most_bits = 1 << 16;
  double piece_bits = 1 << 15;
  double overlap_bits = 2048;
  double memory_bits = 1 << 20;
};

// Reads every burst of r at baud (one the caller has checked) into reading, replacing what it
// held, on up to `threads` threads: the same reading however many there are.
void read_recording(tape_reading& reading, const frame_supply& r, int32_t baud,
                    const burst_limits& limits = {}, int threads = 1);

}  // namespace matched
