// The loop over the bursts of a recording, for the matched decoder (matched.hpp has the outline,
// stages.hpp the stages): a first pass reads the tones' amplitudes every half bit for the
// channel weights and carrier detection; then per burst the timing at its start, its bits and
// its bytes. It promises a reading whose bursts and bytes lie in order, each byte at the frame
// where its start bit begins.
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "matched/matched.hpp"
#include "matched/stages.hpp"

namespace matched {
namespace {

// The frame of the recording at banks' frame x, within the recording.
int64_t recording_frame(double x, int hp_delay, int64_t frames) {
  const int64_t f = std::llround(x) - hp_delay;
  return std::clamp<int64_t>(f, 0, std::max<int64_t>(0, frames - 1));
}

// The speed along a burst from the pace of its bits: per stretch of speed_stretch bits within
// the tone, nominal frames a bit over the frames the timing loop put between their centres.
constexpr size_t speed_stretch = 32;

void measure_speeds(std::vector<speed_reading>& out, const soft_bits& soft, double nominal,
                    double signal_begin, double signal_end, int64_t frames) {
  const std::vector<double>& centre = soft.centre;
  size_t k = 0;
  while (k < centre.size() && centre[k] < signal_begin) ++k;
  for (; k + speed_stretch < centre.size() && centre[k + speed_stretch] < signal_end;
       k += speed_stretch) {
    const double spread = centre[k + speed_stretch] - centre[k];
    if (spread <= 0.0) continue;
    out.push_back({recording_frame((centre[k] + centre[k + speed_stretch]) / 2.0, soft.hp_delay,
                                   frames),
                   static_cast<float>(nominal * speed_stretch / spread)});
  }
}

// The bytes of one burst's bits, where they lie in the recording: each at the start of its
// start bit, half a step before that bit's centre.
burst_reading place_bytes(const soft_bits& soft, const std::vector<framed_byte>& bytes,
                          double signal_begin, double signal_end, int64_t frames,
                          double nominal) {
  burst_reading burst;
  burst.first_frame = recording_frame(signal_begin, soft.hp_delay, frames);
  burst.last_frame = recording_frame(signal_end - 1.0, soft.hp_delay, frames);
  burst.bytes.reserve(bytes.size());
  burst.starts.reserve(bytes.size());
  burst.confidence.reserve(bytes.size());
  burst.doubt.reserve(bytes.size());
  for (const framed_byte& b : bytes) {
    // A byte has its start bit and eight data bits, so the bit after its start bit is there.
    const double centre = soft.centre[b.bit];
    const double begin = centre - (soft.centre[b.bit + 1] - centre) / 2.0;
    burst.bytes.push_back(b.value);
    burst.starts.push_back(recording_frame(begin, soft.hp_delay, frames));
    burst.confidence.push_back(b.confidence);
    burst.doubt.push_back(b.doubt);
  }
  if (!burst.starts.empty()) {
    burst.first_frame = std::min(burst.first_frame, burst.starts.front());
    burst.last_frame = std::max(burst.last_frame, burst.starts.back());
  }
  burst.last_frame = std::max(burst.last_frame, burst.first_frame);
  measure_speeds(burst.speeds, soft, nominal, signal_begin, signal_end, frames);
  return burst;
}

// Where a burst's tone lies, to place its bytes: the frames [begin, end) on the banks' axis, of
// a recording of frames frames at nominal frames a bit.
struct tone_place {
  double begin, end;
  int64_t frames;
  double nominal;
  bool reach = false;  // take off each bit's share of the bit before it (frame_bytes)
};

// One reading of a burst, framed and placed; its bits are not kept.
struct placed_burst {
  burst_reading burst;
  bool coherent = false;  // read against the templates
  double agree = 0.0;     // how well they foretold the tones
  size_t weak = 0;        // bytes the framer is unsure of
  double clarity = 0.0;   // the bits' level over their spread, on the tone
  double margin = 0.0;    // the sum of its bytes' confidences
  size_t stray = 0;       // loud 0 bits that no byte framed holds as its start or data bit
  // Where its timing had settled: the centre of bit settled_bit (the 400th, or the middle one
  // of a shorter burst) and the period about it (0 where the burst is too short to tell).
  size_t settled_bit = 0;
  double settled_centre = 0.0, settled_period = 0.0;
  // The bit period over the data's first bytes after a leader (a run of 16 bytes or more of
  // one value), where its timing ran more than 5% off it over the leader's last bytes: a loop
  // that drifted through the leader's sparse transitions onto a period its bytes fit as well
  // (10/11 or 12/11 of the true one, frames of one stop bit read as two or the other way), and
  // reads the first bytes after it a bit short or long. 0 where it kept to it.
  double data_period = 0.0;
};

placed_burst placed(const soft_bits& soft, const levels& found, const tone_place& at) {
  placed_burst f;
  std::vector<framed_byte> bytes = frame_bytes(soft.value, soft.envelope, found);
  auto margin_of = [](const std::vector<framed_byte>& framed) {
    double sum = 0.0;
    for (const framed_byte& b : framed) sum += std::max(0.0f, b.confidence);
    return sum;
  };
  f.margin = margin_of(bytes);
  if (at.reach) {
    // The same bits framed with each one's share of the bit before it taken off, where that
    // frames them better.
    std::vector<framed_byte> other = frame_bytes(soft.value, soft.envelope, found, true);
    const double m = margin_of(other);
    if (m > f.margin) {
      bytes = std::move(other);
      f.margin = m;
    }
  }
  for (const framed_byte& b : bytes) f.weak += b.confidence < 2.0f ? 1 : 0;
  const float cut = static_cast<float>(std::sqrt(found.quiet * found.loud));
  {
    // Within a burst the frames follow each other and idle bits are 1s: a loud 0 bit outside
    // every frame is one the framer could not place, where it lost the bytes' rhythm.
    size_t next = 0;
    for (size_t k = 0; k < soft.value.size(); ++k) {
      while (next < bytes.size() && bytes[next].bit + 9 <= k) ++next;
      const bool framed = next < bytes.size() && bytes[next].bit <= k;
      if (!framed && soft.value[k] < 0.0f && soft.envelope[k] >= cut) ++f.stray;
    }
  }
  size_t loud = 0;
  for (size_t k = 0; k < soft.value.size(); ++k) loud += soft.envelope[k] >= cut ? 1 : 0;
  median_sample mags(loud);
  for (size_t k = 0; k < soft.value.size(); ++k)
    if (soft.envelope[k] >= cut) mags.add(std::fabs(soft.value[k]));
  const float m = mags.median();
  for (float& v : mags.kept) v = std::fabs(v - m);
  const float spread = 1.4826f * mags.median();
  f.clarity = spread > 0.0f ? m / spread : 0.0;
  f.coherent = soft.coherent;
  f.agree = soft.agree;
  {
    const size_t k = std::min<size_t>(400, soft.centre.size() / 2);
    if (k >= 64) {
      f.settled_bit = k;
      f.settled_centre = soft.centre[k];
      f.settled_period = (soft.centre[k + 32] - soft.centre[k - 32]) / 64.0;
    }
  }
  {
    size_t lead = 0;
    while (lead < bytes.size() && bytes[lead].value == bytes.front().value) ++lead;
    if (lead >= 16 && lead + 24 < bytes.size()) {
      auto pace = [&](size_t a, size_t b) {
        return (soft.centre[bytes[b].bit] - soft.centre[bytes[a].bit]) /
               static_cast<double>(bytes[b].bit - bytes[a].bit);
      };
      const double leader = pace(lead - 8, lead - 1), data = pace(lead + 4, lead + 24);
      if (data > 0.0 && std::fabs(leader / data - 1.0) > 0.05) f.data_period = data;
    }
  }
  f.burst = place_bytes(soft, bytes, at.begin, at.end, at.frames, at.nominal);
  return f;
}

// Whether reading a reads the burst better than b: fewer bytes it is unsure of, then its bits
// clearer by a tenth (each reading's own noise decides how sure its bytes look, so their
// confidences are no measure across readings).
bool surer(const placed_burst& a, const placed_burst& b) {
  return a.weak < b.weak || (a.weak == b.weak && a.clarity > 1.1 * b.clarity);
}

// Whether a reading of a burst is unsure of so many of its bytes (one in eight, or it framed
// none) that it may have read the bits' edges or the wrong half of each bit, or left out of its
// frames about as many 0 bits as two bytes hold (a stretch whose bytes it lost).
bool unsure(const placed_burst& a) {
  return a.burst.bytes.empty() || 8 * a.weak > a.burst.bytes.size() || a.stray > 16;
}

// Whether reading a of a burst reads it better than reading b made another way: its bytes'
// confidences add up to more (a reading that frames few bytes is unsure of few, and one whose
// tones came out unequal is unsure of all of them, right or wrong).
bool reads_more(const placed_burst& a, const placed_burst& b) { return a.margin > b.margin; }

// Two channels of a misaligned head mixed to mono (0.2 to 0.45 ms apart) make each bit's tone
// reach into the bit after it by that much, and cancel much of one tone where the two copies
// meet in the same tone: a bit reads as its own weak tone in its middle but as both tones at
// its edges, where the other tone's copy crosses over. Then the transitions no longer show where
// a bit starts (the timing can lock on half a bit off), and a window over the whole bit hears
// the other tone at its edges as loudly as its own weak one. A burst read that way is read
// again a quarter, half and three quarters of a bit later, and with windows over the middle
// half of each bit only, each reading framed also with the share of the bit before taken off
// each bit; the reading whose bytes' confidences add up to most is kept. Where the burst's weak
// tone was raised (balance_tones), whose level the crossovers make look weaker than it is, it
// is read again raised half as far (in dB), in time and half a bit later, and a quarter as far,
// in time and a quarter and half a bit later: raised fully, the crossover at the start of a bit
// of the strong tone (one copy of each tone) reads as the weak tone and outweighs the rest of
// the bit, and a 1 among 0s (or a 0 among 1s) turns over.
struct bit_placing {
  double shift;  // of the first centre, in bits
  float window;  // part of a bit
  float raise;   // how far the weak tone is raised, in dB, as a part of the burst's raise
};
constexpr std::array<bit_placing, 11> comb_placings{{{0.0, 1.0f, 1.0f},
                                                     {0.5, 1.0f, 1.0f},
                                                     {0.25, 1.0f, 1.0f},
                                                     {0.75, 1.0f, 1.0f},
                                                     {0.0, 0.5f, 1.0f},
                                                     {0.5, 0.5f, 1.0f},
                                                     {0.0, 1.0f, 0.5f},
                                                     {0.5, 1.0f, 0.5f},
                                                     {0.0, 1.0f, 0.25f},
                                                     {0.25, 1.0f, 0.25f},
                                                     {0.5, 1.0f, 0.25f}}};

// The bits and bytes of one burst. A steady tape is read as it always was, with a timing loop
// and templates that follow the tones' phase; where the templates lost hold there (wow,
// flutter, drift), the burst is read again with the timing smoothed over the whole burst and
// the templates referred to each bit's start, and the reading whose bytes the framer is surer of
// is kept. Of each reading only its bytes are kept once it is framed, and of the timing only
// what the next reading needs.
placed_burst read_burst_moving(const frame_supply& r, const channel_weights& w,
                               const levels& found, double nominal, double period, double from,
                               double end, const tone_place& at) {
  placed_burst best = placed(read_burst_steady(r, w, found, nominal, period, from, end), found, at);
  if (best.coherent) return best;
  bit_track track = track_bits(r, w, found, nominal, period, from, end);
  // The bandwidth that explains the transitions best follows their noise as well as the tape:
  // the bits are read at centres smoothed as narrowly as a steady tape wants, and again at the
  // best bandwidth's where the templates did not hold well there.
  constexpr double steady = 1e-7;
  const bool wider = track.bandwidth > steady;
  std::vector<double> narrow;
  if (wider) {
    narrow = smooth_centres(track.obs, track.bits, from, period, nullptr, steady);
    reach_end(narrow, end, period);
  }
  std::vector<timing_observation>().swap(track.obs);
  placed_burst again =
      placed(read_burst(r, w, found, nominal, period, wider ? narrow : track.centres), found, at);
  std::vector<double>().swap(narrow);
  if (surer(again, best)) best = std::move(again);
  if (wider && (!best.coherent || best.agree < 0.95)) {
    placed_burst wide = placed(read_burst(r, w, found, nominal, period, track.centres), found, at);
    if (surer(wide, best)) best = std::move(wide);
  }
  return best;
}

// The bytes of two pieces of one burst as one: of a, those before the point where both read a
// byte alike (the same value starting within a third of a bit), of b those from there on; the
// point of those nearest to mid, or mid itself where the two agree nowhere between lo and hi.
void stitch(burst_reading& a, burst_reading&& b, int64_t lo, int64_t hi, int64_t mid, double bit) {
  size_t cut_a = a.starts.size(), cut_b = 0;
  int64_t best = -1;
  size_t j = 0;
  for (size_t i = 0; i < a.starts.size(); ++i) {
    if (a.starts[i] < lo || a.starts[i] >= hi) continue;
    while (j < b.starts.size() && static_cast<double>(b.starts[j]) < static_cast<double>(a.starts[i]) - bit / 3.0) ++j;
    if (j == b.starts.size()) break;
    if (std::fabs(static_cast<double>(b.starts[j] - a.starts[i])) > bit / 3.0 || b.bytes[j] != a.bytes[i])
      continue;
    const int64_t off = std::abs(a.starts[i] - mid);
    if (best < 0 || off < best) {
      best = off;
      cut_a = i;
      cut_b = j;
    }
  }
  int64_t at = best >= 0 ? b.starts[cut_b] : mid;
  if (best < 0) {
    cut_a = static_cast<size_t>(std::lower_bound(a.starts.begin(), a.starts.end(), mid) - a.starts.begin());
    cut_b = static_cast<size_t>(std::lower_bound(b.starts.begin(), b.starts.end(), mid) - b.starts.begin());
  }
  a.bytes.resize(cut_a);
  a.starts.resize(cut_a);
  a.confidence.resize(cut_a);
  a.doubt.resize(cut_a);
  a.bytes.insert(a.bytes.end(), b.bytes.begin() + static_cast<std::ptrdiff_t>(cut_b), b.bytes.end());
  a.starts.insert(a.starts.end(), b.starts.begin() + static_cast<std::ptrdiff_t>(cut_b), b.starts.end());
  a.confidence.insert(a.confidence.end(), b.confidence.begin() + static_cast<std::ptrdiff_t>(cut_b),
                      b.confidence.end());
  a.doubt.insert(a.doubt.end(), b.doubt.begin() + static_cast<std::ptrdiff_t>(cut_b), b.doubt.end());
  while (!a.speeds.empty() && a.speeds.back().frame >= at) a.speeds.pop_back();
  for (const speed_reading& v : b.speeds)
    if (v.frame >= at) a.speeds.push_back(v);
  a.last_frame = std::max(a.last_frame, b.last_frame);
}

// The frame of the first 0 bit in [from, to) of a burst: where d, read every hop frames, lies
// well below 0 for two reads running while the tone is there (env at least cut), or -1. Read a
// stretch at a time, so that a long leader costs no more memory than a short one.
int64_t first_zero(const frame_supply& r, const channel_weights& w, int window, int64_t from,
                   int64_t to, int hop, double cut) {
  // Most bursts have a 0 bit within their first bytes: the first stretch is short, and each
  // after it twice as long as the one before, up to 4096 reads.
  int64_t stretch = static_cast<int64_t>(hop) * 64;
  bool last = false;
  const int64_t longest = static_cast<int64_t>(hop) * 4096;
  for (int64_t at = from; at < to; at += stretch, stretch = std::min(2 * stretch, longest)) {
    const region g = scan_region(r, w, window, at, std::min(to, at + stretch), hop);
    for (size_t j = 0; j < g.d.size(); ++j) {
      const bool zero = g.env[j] >= cut && g.d[j] < -0.3f * g.env[j];
      if (zero && last) return g.frame(j > 0 ? j - 1 : 0);
      last = zero;
    }
  }
  return -1;
}

// Reads an unsure burst again its other ways (comb_placings, its tones made even, then timed
// back from where the best reading had settled), keeping in read the reading that reads it
// best. even: the tone weights that read the burst's two tones alike (balance_tones).
void read_placed_otherwise(const frame_supply& r, const channel_weights& w, const levels& heard,
                           double nominal, double period, double from, double end,
                           double half_window, const tone_place& place, placed_burst& read,
                           const std::array<float, 2>& even) {
  const bool raised = w.tone[0] != 1.0f || w.tone[1] != 1.0f;
  // Tones 8 to 12 dB apart are not raised, but are read raised half and a quarter as far as
  // would make them even, as a raised burst is.
  const bool evenable = !raised && std::max(even[0], even[1]) >= 2.5f;
  auto read_again = [&](float raise, float window, double at_period, double first) {
    if (raise != 1.0f && !raised && !evenable) return;
    channel_weights placed_w = w;
    placed_w.window = window;
    if (raise != 1.0f && evenable) placed_w.tone = even;
    if (raise != 1.0f)
      for (float& t : placed_w.tone) t = raise == 0.5f ? std::sqrt(t) : std::pow(t, raise);
    tone_place there = place;
    there.reach = true;
    placed_burst other =
        read_burst_moving(r, placed_w, heard, nominal, at_period, first, end, there);
    if (reads_more(other, read)) read = std::move(other);
  };
  for (const bit_placing& p : comb_placings)
    read_again(p.raise, p.window, period, from + p.shift * period);
  // Tones less than 12 dB apart are not raised (balance_tones), but a mix whose weak tone
  // lies some 2 to 8 dB down (1200 baud, 0.25 ms apart) still loses that tone's bits among the
  // other's: the burst is read again with its tones made even, in time and a quarter and half a
  // bit later. (Further apart, a reading made even hears the crossovers louder than the bits.)
  const float apart = std::max(even[0], even[1]);
  if (!raised && apart >= 1.2f && apart < 2.5f) {
    for (double shift : {0.0, 0.25, 0.5}) {
      channel_weights placed_w = w;
      placed_w.tone = even;
      tone_place there = place;
      there.reach = true;
      placed_burst other =
          read_burst_moving(r, placed_w, heard, nominal, period, from + shift * period, end, there);
      if (reads_more(other, read)) read = std::move(other);
    }
  }
  // The timing of the first bits, which a leader (whose transitions the mix moves) has led
  // astray: taken back from where the best reading's timing had settled.
  const double settled = read.settled_period;
  if (!(settled > 0.9 * period && settled < 1.1 * period)) return;
  double back = read.settled_centre - static_cast<double>(read.settled_bit) * settled;
  while (back - half_window < 0.0) back += settled;
  for (float raise : {1.0f, 0.5f}) read_again(raise, 1.0f, settled, back);
}

// Two channels of a misaligned head mixed to mono cancel much of one tone (0.42 ms apart, the
// 1200 Hz tone and its harmonics almost wholly): its bits then read as little more than
// silence, and the bit decisions, the timing and the envelope all lean to the other tone. Where
// the tones of a burst's first bits come out more than 12 dB apart, the weaker tone's amplitudes
// are raised to the stronger's, as far as the noise they raise with them stays well below the
// tone; the silence level moves with that noise. Returns whether it changed w; apart receives
// how many times stronger the strong tone came out and even the tone weights that would make
// them alike (1 where that is not known).
bool balance_tones(const region& g, levels& heard, channel_weights& w, double& apart,
                   std::array<float, 2>& even) {
  apart = 1.0;
  even = {1.0f, 1.0f};
  const double cut = std::sqrt(heard.quiet * heard.loud);
  std::array<std::vector<float>, 2> level;
  for (size_t j = 0; j < g.env.size(); ++j) {
    if (g.env[j] < cut) continue;
    const float a0 = std::abs(g.tone[0][j]), a1 = std::abs(g.tone[1][j]);
    if (a0 > a1) level[0].push_back(a0);
    else level[1].push_back(a1);
  }
  if (level[0].size() < 16 || level[1].size() < 16) {
    // Cancelled further still (0.4 ms apart at 300 baud the 1200 Hz tone lies some 18 dB down),
    // the weak tone hardly ever outweighs the crossovers of the other in a window: its level is
    // then that of its loudest windows (the top hundredth), where it stands well clear of the
    // noise; a start without the other tone at all (a leader of idle 1 bits) is left as it is.
    const size_t weak = level[0].size() < level[1].size() ? 0 : 1;
    if (level[1 - weak].size() < 16) return false;
    std::vector<float> own;
    for (size_t j = 0; j < g.env.size(); ++j)
      if (g.env[j] >= cut) own.push_back(std::abs(g.tone[weak][j]));
    const auto top = own.begin() + static_cast<std::ptrdiff_t>(own.size() * 99 / 100);
    std::nth_element(own.begin(), top, own.end());
    if (!(*top > 4.0 * heard.quiet)) return false;
    level[weak].assign(1, *top);
  }
  const double g0 = median_of(std::move(level[0])), g1 = median_of(std::move(level[1]));
  if (!(g0 > 0.0) || !(g1 > 0.0)) return false;
  const size_t weak = g0 < g1 ? 0 : 1;
  double boost = weak == 0 ? g1 / g0 : g0 / g1;
  apart = boost;
  even[weak] = static_cast<float>(boost);
  if (boost < 4.0) return false;
  // The noise of the weak tone's correlators grows by the boost, the strong tone's stays.
  if (heard.quiet > 0.0 && heard.loud > 0.0)
    boost = std::min(boost, 2.0 * heard.loud / (4.0 * heard.quiet) - 1.0);
  if (boost < 4.0) return false;
  w.tone[weak] = static_cast<float>(boost);
  heard.quiet *= (1.0 + boost) / 2.0;
  return true;
}

}  // namespace

// What every burst of a recording is read with: the recording, its rate and axis, the bursts
// carrier detection found, each one's channel weights and the levels of tone and silence.
struct burst_job {
  int32_t rate;
  double nominal;
  int window;
  int64_t frames;            // the banks' axis
  int64_t recording_frames;  // the recording's
  const std::vector<burst>* bursts;
  const std::vector<channel_weights>* weights;
  const std::vector<double>* quiet_scales;
  const std::vector<channel_alone>* alone;  // of a stereo recording, else empty
  levels found;
  burst_limits limits;
};

// How burst i of the job is read, once its start and end are found: where its tone lies, its
// weights and levels, the timing at its start, and its pieces.
struct burst_plan {
  channel_weights w;
  levels heard;
  double signal_begin = 0.0, signal_end = 0.0;  // the tone: [signal_begin, signal_end)
  double period = 0.0, from = 0.0, end = 0.0;   // the bits read: from `from` to `end`
  size_t pieces = 1;
  double core = 0.0;   // the length of each piece without its overlap
  double reach = 0.0;  // the overlap on either side of a seam
  double half_window = 0.0;
  bool unequal = false;  // the tones came out more than 8 dB apart at the start (balance_tones)
  std::array<float, 2> even{1.0f, 1.0f};  // the tone weights that read the tones alike
};

// The bit period and the centre of a bit, from the transitions in g of the 400 bits from `at`
// (a burst's start, or where a piece of it starts) up to `to` and the end of the tone; the
// centre the one nearest to where the first bit's should lie.
void time_from(const burst_job& job, double signal_end, const region& g, double at, int64_t to,
               double& period, double& centre) {
  const double nominal = job.nominal;
  period = nominal;
  centre = 0.0;
  const int64_t lead_end = std::min<int64_t>(static_cast<int64_t>(signal_end), to);
  const double speed = estimate_speed(g, static_cast<int64_t>(at), lead_end, job.rate);
  if (estimate_timing(g, job.window, nominal, speed, static_cast<int64_t>(at), lead_end, period,
                      centre)) {
    const double want = at + period / 2.0;
    centre += std::round((want - centre) / period) * period;
  } else {
    period = nominal / speed;
    centre = at + period / 2.0;
  }
}

// Plans burst i of the job; false where the tone is too short to hold a byte.
bool plan_burst(const burst_job& job, const frame_supply& r, size_t i, burst_plan& plan) {
  const std::vector<burst>& bursts = *job.bursts;
  const double nominal = job.nominal;
  const int window = job.window;
  const int64_t frames = job.frames;
  const burst_limits& limits = job.limits;
  const int fine = std::max(1, static_cast<int>(std::lround(nominal / 4.0)));
  const int64_t margin = static_cast<int64_t>(std::ceil(16.0 * nominal));
  const int64_t lead = static_cast<int64_t>(std::ceil(400.0 * nominal));
  const double half_window = (window - 1) / 2.0;
  const burst& u = bursts[i];
  channel_weights w = (*job.weights)[i];
  levels heard = job.found;
  heard.quiet *= (*job.quiet_scales)[i];
  const int64_t lower = i == 0 ? 0 : (bursts[i - 1].end + u.begin) / 2;
  const int64_t upper = i + 1 == bursts.size() ? frames : (u.end + bursts[i + 1].begin) / 2;
  // The start: timing from the first 400 bits, and the rise of the envelope.
  const int64_t s_from = std::max(lower, u.begin - margin);
  const int64_t s_to = std::min(upper, std::min(u.end, u.begin + lead) + margin);
  region start = scan_region(r, w, window, s_from, s_to, fine);
  double apart = 1.0;
  if (balance_tones(start, heard, w, apart, plan.even))
    start = scan_region(r, w, window, s_from, s_to, fine);
  plan.unequal = apart > 2.5;
  const double rise =
      fit_edge(start, window, std::max(s_from, u.begin - margin / 2),
               std::min(s_to, u.begin + margin / 2), true);
  // The end: the fall of the envelope.
  const int64_t e_from = std::max(lower, u.end - margin);
  const int64_t e_to = std::min(upper, u.end + margin);
  const region finish = scan_region(r, w, window, e_from, e_to, fine);
  const double fall = fit_edge(finish, window, std::max(e_from, u.end - margin / 2),
                               std::min(e_to, u.end + margin / 2), false);
  // A window ending at frame rise just starts to cover the tone, one ending at fall just
  // starts to leave it: the tone occupies the frames [rise, fall).
  const double signal_begin = rise;
  const double signal_end = fall;
  if (signal_end - signal_begin < 9.0 * nominal) return false;
  double period = nominal, centre = 0.0;
  // A leader of idle 1 bits has no transitions to time: where the first 400 bits hold fewer
  // than 200 of data (a leader of seconds, as some machines write), the timing is taken from
  // the first 400 bits from the first 0 bit on, and carried back to the tone's start by whole
  // bits (the leader's own bits hold nothing to read).
  const int64_t data = first_zero(r, w, window, u.begin, u.end, std::max(1, window / 2),
                                  std::sqrt(heard.quiet * heard.loud));
  if (data > u.begin + lead / 2) {
    const int64_t a = data - margin;
    const region g = scan_region(r, w, window, a - margin, std::min(upper, a + lead + margin), fine);
    time_from(job, signal_end, g, static_cast<double>(a), a + lead, period, centre);
    const double want = signal_begin + period / 2.0;
    centre -= std::round((centre - want) / period) * period;
  } else {
    time_from(job, signal_end, start, signal_begin, u.begin + lead, period, centre);
  }
  // A few bits on either side: the framing sees where the tone starts and ends.
  // Not before the recording's first frame, where the windows have nothing to read.
  double from = centre - 4.0 * period;
  while (from - half_window < 0.0) from += period;
  const double end = signal_end + 4.0 * period;
  const double length = (end - from) / period;  // in bits
  plan.w = w;
  plan.heard = heard;
  plan.signal_begin = signal_begin;
  plan.signal_end = signal_end;
  plan.period = period;
  plan.from = from;
  plan.end = end;
  plan.half_window = half_window;
  // A burst longer than most_bits is read in pieces of at most piece_bits, each timed at its own
  // start as a burst is: the pieces are read side by side, and the memory a reading takes stays
  // bounded. Where they lie depends on the burst alone, so the reading is the same on any
  // number of threads. Neighbours overlap by overlap_bits, enough for the timing of each to
  // settle before the seam; each is taken up to a byte both read alike near the middle of their
  // overlap.
  plan.pieces = length > limits.most_bits ? static_cast<size_t>(std::ceil(length / limits.piece_bits)) : 1;
  plan.core = (end - from) / static_cast<double>(plan.pieces);
  plan.reach = limits.overlap_bits / 2.0 * period;
  return true;
}

// Reads the bits [from, end) of burst i with the plan's weights and levels; a whole burst that
// comes out unsure is read other ways as well (read_placed_otherwise). A stereo reading
// that is unsure of some bytes is read on each channel alone too, and the surest of the
// readings kept: a channel can read worse than its level and noise foretell (a deck that
// colours one channel, a head that smears it), and then it would spoil what the other reads
// well alone.
burst_reading read_surest(const burst_job& job, const frame_supply& r, size_t i,
                          const burst_plan& plan, double period, double from, double end,
                          const tone_place& place) {
  const channel_weights& w = plan.w;
  channel_weights w_read = w;
  const frame_supply r_read = weighed_channels(r, w_read);
  placed_burst read =
      read_burst_moving(r_read, w_read, plan.heard, job.nominal, period, from, end, place);
  // A burst whose tones came out very unequal is read the other ways however sure it looks:
  // where a misaligned head's channels were mixed, the crossovers of the two copies read as
  // the other tone (loudly where the weak one was raised) and turn bits over that the framer is
  // sure of.
  if (plan.pieces == 1 && (plan.unequal || unsure(read)))
    read_placed_otherwise(r_read, w_read, plan.heard, job.nominal, period, from, end,
                          plan.half_window, place, read, plan.even);
  // A reading whose timing ran off onto another period over the leader is read again from the
  // start at the period its data showed. That reading is kept where its timing kept to the
  // period through the leader, unless its bytes' confidences add up to clearly less (the first
  // reading is as sure of the bytes it read a bit short as of the rest).
  if (plan.pieces == 1 && read.data_period > 0.0) {
    placed_burst other = read_burst_moving(r_read, w_read, plan.heard, job.nominal,
                                           read.data_period, from, end, place);
    const bool kept_to = other.data_period == 0.0 && other.margin >= 0.95 * read.margin;
    if (kept_to || reads_more(other, read)) read = std::move(other);
  }
  if (read.weak > 0 && !job.alone->empty()) {
    const channel_alone& alone = (*job.alone)[i];
    for (size_t c = 0; c < 2; ++c) {
      if (w.v[1 - c] == 0.0f) continue;  // the burst is read on this channel alone already
      channel_weights one = alone.weights[c];
      one.tone = w.tone;
      levels own = plan.heard;
      own.quiet *= alone.quiet_scale[c] / (*job.quiet_scales)[i];
      const frame_supply single = weighed_channels(r, one);
      placed_burst other = read_burst_moving(single, one, own, job.nominal, period, from, end, place);
      if (surer(other, read)) read = std::move(other);
    }
  }
  return std::move(read.burst);
}

// Reads piece k of burst i as planned (the whole burst when it has one piece).
burst_reading read_piece(const burst_job& job, const frame_supply& r, size_t i,
                         const burst_plan& plan, size_t k) {
  const bool last = k + 1 == plan.pieces;
  if (plan.pieces == 1) {
    const tone_place place{plan.signal_begin, plan.signal_end, job.recording_frames, job.nominal};
    return read_surest(job, r, i, plan, plan.period, plan.from, plan.end, place);
  }
  const double core_begin = plan.from + plan.core * static_cast<double>(k);
  const double piece_end = last ? plan.end : core_begin + plan.core + plan.reach;
  double piece_period = plan.period, piece_from = plan.from;
  if (k > 0) {
    const double nominal = job.nominal;
    const int fine = std::max(1, static_cast<int>(std::lround(nominal / 4.0)));
    const int64_t margin = static_cast<int64_t>(std::ceil(16.0 * nominal));
    const int64_t lead = static_cast<int64_t>(std::ceil(400.0 * nominal));
    const double at = core_begin - plan.reach;
    const int64_t a = static_cast<int64_t>(at);
    const region g = scan_region(r, plan.w, job.window, a - margin, a + lead + margin, fine);
    double piece_centre = 0.0;
    time_from(job, plan.signal_end, g, at, a + lead, piece_period, piece_centre);
    piece_from = piece_centre;
  }
  const tone_place place{k == 0 ? plan.signal_begin : piece_from,
                         last ? plan.signal_end : piece_end, job.recording_frames, job.nominal};
  return read_surest(job, r, i, plan, piece_period, piece_from, piece_end, place);
}

// Reads every burst of r (at a baud and rate the caller has checked) into reading.
void read_recording(tape_reading& reading, const frame_supply& r, int32_t baud,
                    const burst_limits& limits, int threads) {
  reading.rate = r.rate;
  reading.frames = frame_count(r);
  reading.bursts.clear();
  const double nominal = static_cast<double>(r.rate) / baud;  // samples per bit
  const int window = std::max(2, static_cast<int>(std::lround(nominal)));
  // The banks' time axis runs on past the last frame until every window has covered it.
  const int64_t frames = frame_count(r) + window + b_pad(r);

  threads = std::max(threads, 1);
  const supplies readers(r, threads);
  // Pass 1: the bursts, and for a stereo recording its overall channel weights.
  carrier pass = detect_carrier(readers, nominal, frames, threads);
  const std::vector<burst>& bursts = pass.bursts;
  const bool stereo = r.channels == 2;
  levels found = pass.found;
  // To the scale of the full-rate banks, whose windows sum stride times as many frames: a tone's
  // amplitude grows with the frames, that of noise with their square root.
  found.quiet *= std::sqrt(static_cast<double>(pass.stride));
  found.loud *= pass.stride;
  // The channels are weighed again on each burst's own tone: a channel's level and noise can
  // change from one part of a tape to the next, and the start of a recording says little. Every
  // burst is weighed (on the threads there are, each burst's hops read again) before any is read.
  std::vector<channel_weights> weights(bursts.size(), pass.overall);
  std::vector<double> quiet_scales(bursts.size(), 1.0);
  std::vector<channel_alone> alone(stereo ? bursts.size() : 0);
  if (stereo) {
    // Each channel's noise power where there is no tone: the hops between the bursts.
    const std::array<double, 2> noise_power = quiet_noise_power(readers, pass, threads);
    weigh_bursts(readers, pass, noise_power, threads, weights, quiet_scales, alone);
    // The amplitudes the first pass kept are done with: their memory goes to the reading.
    kept_amplitudes().swap(pass.amplitudes);
  }

  // Each burst's start and end, its timing there and its pieces, on the threads there are.
  const burst_job job{r.rate, nominal, window, frames, reading.frames, &bursts, &weights,
                      &quiet_scales, &alone, found, limits};
  std::vector<burst_plan> plans(bursts.size());
  std::vector<uint8_t> kept(bursts.size(), 0);
  run_parallel(threads, bursts.size(), [&](size_t i, int worker) {
    kept[i] = plan_burst(job, readers[worker], i, plans[i]) ? 1 : 0;
  });
  // Then the pieces of all bursts, on the threads there are, each read alone; at once only as
  // many as the memory a reading of memory_bits bits takes, so that threads cost no more memory
  // than one does.
  struct piece_ref {
    size_t burst, piece;
  };
  std::vector<piece_ref> pieces;
  std::vector<double> size;
  for (size_t i = 0; i < bursts.size(); ++i) {
    if (!kept[i]) continue;
    const burst_plan& p = plans[i];
    const double bits = p.pieces == 1 ? (p.end - p.from) / p.period + 16.0
                                      : limits.piece_bits + limits.overlap_bits;
    for (size_t k = 0; k < p.pieces; ++k) {
      pieces.push_back({i, k});
      size.push_back(bits);
    }
  }
  std::vector<burst_reading> read(pieces.size());
  std::mutex lock;
  std::condition_variable room;
  double in_flight = 0.0;
  size_t next = 0;
  run_parallel(threads, pieces.size(), [&](size_t, int worker) {
    size_t j;
    {
      std::unique_lock<std::mutex> hold(lock);
      room.wait(hold, [&] {
        return in_flight == 0.0 || in_flight + size[next] <= limits.memory_bits;
      });
      j = next++;
      in_flight += size[j];
    }
    // Whatever becomes of the reading, its room is given back.
    struct release {
      std::mutex& lock;
      std::condition_variable& room;
      double& in_flight;
      double size;
      ~release() {
        {
          std::lock_guard<std::mutex> hold(lock);
          in_flight -= size;
          if (in_flight < 0.5) in_flight = 0.0;
        }
        room.notify_all();
      }
    } done{lock, room, in_flight, size[j]};
    const piece_ref at = pieces[j];
    read[j] = read_piece(job, readers[worker], at.burst, plans[at.burst], at.piece);
  });
  // The pieces of each burst joined in order.
  for (size_t j = 0; j < pieces.size(); ++j) {
    const burst_plan& p = plans[pieces[j].burst];
    if (pieces[j].piece == 0) {
      reading.bursts.push_back(std::move(read[j]));
      continue;
    }
    const double core_begin = p.from + p.core * static_cast<double>(pieces[j].piece);
    stitch(reading.bursts.back(), std::move(read[j]), std::llround(core_begin - p.reach),
           std::llround(core_begin + p.reach), std::llround(core_begin), p.period);
  }
}

}  // namespace matched

namespace {

// The rate a source's recording is read at, as load_pcm gives it.
int32_t source_rate(const pcm_source& source) {
  return !source.has_rate ? 44100
         : source.rate > 0x7FFFFFFFu ? 0x7FFFFFFF
                                     : static_cast<int32_t>(source.rate);
}

int64_t reading_size(const tape_reading& reading) {
  int64_t n = 0;
  for (const burst_reading& burst : reading.bursts) n += static_cast<int64_t>(burst.bytes.size());
  return n;
}

}  // namespace

int32_t matched_threads() {
  unsigned there = std::thread::hardware_concurrency();
#if defined(__linux__)
  // The cores this process may run on (taskset, a container's share), where fewer than there are.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    there = std::min(there == 0 ? 8u : there, static_cast<unsigned>(CPU_COUNT(&allowed)));
#endif
  return static_cast<int32_t>(std::clamp(there, 1u, 8u));
}

int32_t read_pcm_matched(tape_reading& reading, const pcm_recording& r, int32_t baud,
                         int32_t threads) {
  if (baud != 300 && baud != 600 && baud != 1200) return -1;
  if (r.rate < 8000 || r.rate > 768000) return -1;
  matched::read_recording(reading, r, baud, {}, threads > 0 ? threads : matched_threads());
  return static_cast<int32_t>(reading_size(reading));
}

int32_t read_source_matched(tape_reading& reading, pcm_source& source, int32_t baud,
                            int32_t channel, int32_t threads) {
  const int32_t rate = source_rate(source);
  if (baud != 300 && baud != 600 && baud != 1200) return -1;
  if (rate < 8000 || rate > 768000 || source.frames <= 0) return -1;
  if (channel < -1 || channel >= source.channels) return -1;
  matched::frame_supply supply;
  supply.rate = rate;
  supply.channels = channel < 0 ? source.channels : 1;
  supply.bits = source.bits;
  supply.frames = source.frames;
  supply.stored_channels = source.channels;
  supply.first_channel = std::max(channel, 0);
  supply.source = &source;
  try {
    matched::read_recording(reading, supply, baud, {}, threads > 0 ? threads : matched_threads());
  } catch (const matched::frames_unreadable&) {
    reading.bursts.clear();
    return -2;
  }
  return static_cast<int32_t>(reading_size(reading));
}

int32_t decode_pcm_matched(std::vector<uint8_t>& out, const pcm_recording& r, int32_t baud) {
  tape_reading reading;
  if (read_pcm_matched(reading, r, baud) < 0) return -1;
  return static_cast<int32_t>(reading_bytes(reading, out));
}

int32_t read_wav_matched(tape_reading& reading, const std::string& path, int32_t baud) {
  input_file input = open_input(path);
  return read_wav_matched(reading, input, baud);
}

int32_t read_wav_matched(tape_reading& reading, input_file& input, int32_t baud) {
  if (baud != 300 && baud != 600 && baud != 1200) return -1;
  const std::string& path = input.name;
  try {
    // The recording is read where it lies; a read that fails or comes up short (the file shrank
    // after it was opened) takes the whole load below, so every message and result stays as
    // that gives them.
    pcm_source source;
    if (pcm_open(input, source) && source.frames > 0) {
      const int32_t rate = source_rate(source);
      if (rate < 8000 || rate > 768000) {
        std::fprintf(stderr, "Unsupported sample rate %d Hz in %s\n", rate, path.c_str());
        return -1;
      }
      const int32_t n = read_source_matched(reading, source, baud);
      if (n >= 0) return n;
    }
    pcm_recording recording;
    if (!load_pcm(input, recording)) {
      print_cannot_load(stderr, input, path);
      return -1;
    }
    if (recording.rate < 8000 || recording.rate > 768000) {
      std::fprintf(stderr, "Unsupported sample rate %d Hz in %s\n", recording.rate, path.c_str());
      return -1;
    }
    return read_pcm_matched(reading, recording, baud);
  } catch (const std::bad_alloc&) {
    // The same words as the default decoder's; nothing of this recording is kept.
    reading.bursts.clear();
    std::fprintf(stderr, "Cannot decode %s: out of memory\n", path.c_str());
    return -1;
  }
}

int32_t decode_wav_matched(std::vector<uint8_t>& out, const std::string& path, int32_t baud) {
  input_file input = open_input(path);
  return decode_wav_matched(out, input, baud);
}

int32_t decode_wav_matched(std::vector<uint8_t>& out, input_file& input, int32_t baud) {
  const std::string& path = input.name;
  tape_reading reading;
  if (read_wav_matched(reading, input, baud) < 0) return -1;
  const size_t before = out.size();
  try {
    return static_cast<int32_t>(reading_bytes(reading, out));
  } catch (const std::bad_alloc&) {
    out.resize(before);
    std::fprintf(stderr, "Cannot decode %s: out of memory\n", path.c_str());
    return -1;
  }
}
