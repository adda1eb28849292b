// The live reading (live.hpp): the samples after the last burst handed on are held, read anew
// by the standard decoder's stages whenever enough has come, and the bursts whose end is certain
// are handed on and dropped.
#include "standard/live.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>

#include "standard/standard.hpp"
#include "standard/stages.hpp"
#include "wavfile/pcm.hpp"

namespace {

// A stretch this long is handed on whole, bursts cut or not: its positions must stay far inside
// the 32-bit range the conditioning works in. Some 6 hours at 44100 Hz without a gap.
constexpr int64_t held_most = int64_t{1} << 30;

// The half-waves of a histogram that either tone gives, even off speed: a 2400 Hz half-wave is
// rate / 4800 frames, a 1200 Hz one rate / 2400. Returns the frames they cover.
int64_t tone_frames(const std::vector<int64_t>& histogram, int32_t rate) {
  const int64_t last = static_cast<int64_t>(histogram.size()) - 2;  // the last counts "and more"
  int64_t frames = 0;
  for (int64_t k = std::max(1, rate / 9600); k <= std::min<int64_t>(last, rate / 1200); ++k)
    frames += k * histogram[static_cast<size_t>(k)];
  return frames;
}

struct live_reader {
  live_reader(tape_reading& r, const std::function<bool(const burst_reading&)>& t, int32_t rate_,
              int32_t baud_, int32_t smoothing_, int32_t mid_, int32_t threshold_)
      : reading(r), take(t), rate(rate_), baud(baud_), smoothing(smoothing_), mid(mid_),
        threshold(threshold_) {}

  tape_reading& reading;
  const std::function<bool(const burst_reading&)>& take;
  int32_t rate, baud, smoothing, mid, threshold;
  std::vector<uint8_t> held;   // the samples from frame base on
  int64_t base = 0;
  std::vector<int64_t> histogram;  // the calibration's; empty until calibrated
  int64_t margin = 0;       // the frames after a burst's last one that make its end certain
  size_t read_at = 0;       // the held samples at the last reading
  size_t checked_at = 0;    // the held samples at the last try to calibrate
  int64_t n_bytes = 0;

  // Calibrates on the samples held (all from the first), once they hold enough tone or the
  // recording has ended.
  void try_calibrate(bool ended) {
    checked_at = held.size();
    std::vector<uint8_t> samples = held;  // the conditioning works in place
    crossing_list list;
    condition_crossings(samples, rate, smoothing, mid, list);
    if (!ended && held.size() < static_cast<size_t>(held_most) &&
        tone_frames(list.histogram, rate) < int64_t{live_calibration_seconds} * rate)
      return;
    histogram = list.histogram;
    std::vector<int64_t> smoothed = histogram;
    calibration cal;
    calibrate_histogram(smoothed, rate, threshold, cal);
    // The conditioning's reach past a position (the smoothing passes and the baseline window),
    // then a whole gap: a burst whose last wave lies that far inside the held samples has ended
    // whatever comes next.
    const int64_t passes = std::max<int64_t>((int64_t{smoothing} * rate + 22050) / 44100, 0);
    const int64_t window = mid > 0 ? rate / mid : 0;
    margin = passes + 1 + window + cal.gap_limit + 64;
  }

  // Reads the held samples, hands on the bursts whose end is certain (all of them once the
  // recording has ended) and drops the samples before the next reading's start. False when take
  // refuses a burst.
  bool read_held(bool ended) {
    read_at = held.size();
    ended = ended || held.size() >= static_cast<size_t>(held_most);
    std::vector<uint8_t> samples = held;
    tape_reading part;
    read_samples_calibrated(part, samples, rate, baud, smoothing, mid, threshold, histogram);
    const auto n = static_cast<int64_t>(held.size());
    int64_t next = 0;  // the first frame held for the next reading
    for (burst_reading& burst : part.bursts) {
      if (!ended && burst.last_frame + margin >= n) break;
      next = burst.last_frame + 1;  // where the decoder's search for the next burst begins
      burst.first_frame += base;
      burst.last_frame += base;
      for (int64_t& start : burst.starts) start += base;
      for (speed_reading& speed : burst.speeds) speed.frame += base;
      n_bytes += static_cast<int64_t>(burst.bytes.size());
      reading.bursts.push_back(std::move(burst));
      if (!take(reading.bursts.back())) return false;
    }
    if (part.bursts.empty() && n > int64_t{live_idle_seconds} * rate)
      next = n - int64_t{live_idle_seconds} * rate;
    if (ended) next = n;
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(next));
    base += next;
    read_at -= static_cast<size_t>(next);
    checked_at = held.size();
    return true;
  }

  // Takes the samples just read (the recording has ended after them with ended), and reads
  // when enough has come: a quarter of a second, or a 32nd of what is held, so that a burst
  // that runs for minutes is not read anew every quarter of a second (a reading of the held
  // samples takes about a ten-thousandth of their time).
  bool more(bool ended) {
    if (histogram.empty()) {
      if (!ended && held.size() - checked_at < std::max<size_t>(rate / 2, checked_at / 4))
        return true;
      try_calibrate(ended);
      if (histogram.empty()) return true;
    }
    if (!ended && held.size() - read_at < std::max<size_t>(rate / 4, read_at / 32)) return true;
    return read_held(ended);
  }
};

}  // namespace

int32_t read_live(tape_reading& reading, input_file& input, int32_t baud, int32_t smoothing,
                  int32_t mid, int32_t threshold,
                  const std::function<bool(const burst_reading&)>& take, bool keep_input) {
  const char* name = input.name.c_str();
  // The data chunk's size is not waited for: a program writing into a pipe cannot know it.
  input.streaming = input.held;
  pcm_source source;
  const bool opened = pcm_open(input, source);
  // A data chunk of size 0 from a pipe is one whose writer could not say: it goes to the end.
  if (opened && input.streaming && source.data_bytes == 0)
    source.frames = (input.hold_limit - source.data_offset) / pcm_frame_bytes(source);
  if (!opened || source.frames <= 0) {
    if (input.too_big)
      std::fprintf(stderr, "Cannot decode %s: more than 4 GiB from a pipe or device\n", name);
    else
      std::fprintf(stderr, "Cannot open %s\n", name);
    return -1;
  }
  if (!source.has_rate) {
    std::fprintf(stderr, "Cannot decode %s: no sample rate\n", name);
    return -1;
  }
  if (source.rate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    std::fprintf(stderr, "Cannot decode %s: sample rate %u Hz is too high\n", name, source.rate);
    return -1;
  }
  const auto rate = static_cast<int32_t>(source.rate);
  if (rate < demod_min_rate) {
    std::fprintf(stderr, "Cannot decode %s: sample rate %d Hz is too low\n", name, rate);
    return -1;
  }
  if (baud != 300 && baud != 600 && baud != 1200) return -1;
  reading = {rate, 0, {}};
  live_reader live{reading, take, rate, baud, smoothing, mid, threshold};
  // A tenth of a second at a time: a read waits until that much has come.
  const int64_t piece = std::max(rate / 10, 1);
  bool read_failed = false;
  try {
    for (bool ended = false; !ended;) {
      const size_t old = live.held.size();
      live.held.resize(old + static_cast<size_t>(piece));
      const int64_t got = pcm_read_mono8(source, live.held.data() + old, piece);
      live.held.resize(old + static_cast<size_t>(std::max<int64_t>(got, 0)));
      reading.frames += std::max<int64_t>(got, 0);
      read_failed = got < 0;
      ended = got < piece;
      if (!keep_input)
        input_release_before(input, source.data_offset +
                                        source.next_frame * pcm_frame_bytes(source));
      if (!live.more(ended)) return -2;
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Cannot decode %s: out of memory\n", name);
    return -1;
  }
  // The input has ended: a later reader (the picture's levels) sees its true size.
  input.streaming = false;
  if (input.too_big) {
    std::fprintf(stderr, "Cannot decode %s: more than 4 GiB from a pipe or device\n", name);
    return -1;
  }
  if (read_failed) {
    std::fprintf(stderr, "Cannot decode %s: a read failed\n", name);
    return -1;
  }
  return static_cast<int32_t>(std::min<int64_t>(live.n_bytes, std::numeric_limits<int32_t>::max()));
}
