// What a recording itself shows: one more pass over its samples, each channel reduced to 8 bits
// as the decoders read it, with the bytes of a reading of the standard decoder telling tone from
// the gaps between (a burst of the standard decoder runs on through hiss, its bytes do not);
// the speeds the readings of the standard decoder measured give the tape's speed and wow.
//
// The figures and when they call for advice:
//   peak      the largest distance of a sample from the centre, of full scale: below 10 %
//             (-20 dB) the tone is near the recording's own noise
//   clipped   frames with a sample at 0 or 255: more than 0.1 % of them; none in a recording
//             that rests at 0 or 255 between its blocks (see rests_at_an_end)
//   offset    the mean sample off the centre: more than 10 % of full scale
//   noise     RMS of the gaps, at least 50 ms away from any byte read, against the RMS of the
//             tone, where bytes were read: less than 15 dB below the tone
//   speed     the median speed: more than 3 % off nominal
//   wow       half the spread of the middle 90 % of speeds: more than 1 %
//   channels  the correlation of left and right within the tone: below 0.5; one channel's RMS
//             there under 0.3 of the other's (10 dB): that channel is nearly silent
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "recovery/recovery.hpp"
#include "recovery/stages.hpp"
#include "wavfile/pcm.hpp"

namespace {

constexpr int64_t piece_frames = 16384;
constexpr double gap_margin_seconds = 0.05;

template <typename... Values>
std::string formatted(const char* format, Values... values) {
  char text[200];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

double decibels(double fraction) { return 20.0 * std::log10(std::max(fraction, 1e-6)); }

// The stretches of frames where a reading read bytes one after another: each byte from its start
// bit for a byte's length, and stretches less than a byte apart as one.
using stretch = frame_stretch;

std::vector<stretch> tone_stretches(const tape_reading& reading, int32_t baud) {
  const int64_t length = baud > 0 ? std::max<int64_t>(1, 11 * int64_t{reading.rate} / baud) : 1;
  std::vector<stretch> stretches;
  for (const burst_reading& b : reading.bursts)
    for (const int64_t start : b.starts) {
      if (!stretches.empty() && start >= stretches.back().first &&
          start <= stretches.back().end + length) {
        stretches.back().end = std::max(stretches.back().end, start + length);
        continue;
      }
      stretches.push_back({start, start + length});
    }
  std::sort(stretches.begin(), stretches.end(),
            [](const stretch& x, const stretch& y) { return x.first < y.first; });
  return stretches;
}

// Sums over samples as stored (0 .. 255). The centre drops out of the spreads; the offset is
// the mean less 128.
struct sums {
  uint64_t sum = 0, squares = 0;
  int64_t count = 0;
};

// The RMS about their mean of samples with these sums.
double spread(const sums& s) {
  if (s.count <= 0) return 0.0;
  const double n = static_cast<double>(s.count);
  const double mean = static_cast<double>(s.sum) / n;
  return std::sqrt(std::max(0.0, static_cast<double>(s.squares) / n - mean * mean));
}

// The loops over samples go a block of a fixed size at a time, which compilers run in vector
// instructions at their usual optimisation, then the rest one by one. Sums of at most
// piece_frames samples fit 32 bits (16384 * 255 * 255 < 2^32).
constexpr size_t block = 32;

template <typename Each>
void each_sample(size_t n, Each each) {
  size_t i = 0;
  for (; i + block <= n; i += block)
    for (size_t k = 0; k < block; ++k) each(i + k);
  for (; i < n; ++i) each(i);
}

void add_samples(const uint8_t* samples, size_t n, sums& into) {
  uint32_t sum = 0, squares = 0;
  each_sample(n, [&](size_t i) {
    const uint32_t v = samples[i];
    sum += v;
    squares += v * v;
  });
  into.sum += sum;
  into.squares += squares;
  into.count += static_cast<int64_t>(n);
}

uint64_t add_products(const uint8_t* left, const uint8_t* right, size_t n) {
  uint32_t products = 0;
  each_sample(n, [&](size_t i) { products += uint32_t{left[i]} * right[i]; });
  return products;
}

// A sample at an end of the scale, as 1 or 0.
uint32_t at_end(uint8_t v) { return static_cast<uint32_t>(static_cast<uint8_t>(v + 1) <= 1); }

// Per channel: the whole recording's extremes, and the tone and the gaps summed.
struct channel_sums {
  uint8_t lowest = 255, highest = 0;
  int64_t at_ends = 0;  // samples at 0 or 255
  sums tone, gap;
};

// Whether the channel rests at an end of the scale in the gaps between its blocks: within two
// steps of 0 or 255. A program's square wave (as fsktape writes it: 0 and 255, the silence at
// 0) does, and so do its copies at 16 bits or another rate, whose tops lie at the ends or a step
// below and whose filters clip the overshoot at the edges: its waves reach the ends by their
// own shape, not because a louder wave was cut off. A capture through a sound card rests near
// the centre, AC-coupled, and its samples at the ends are clipping.
bool rests_at_an_end(const sums& gap) {
  if (gap.count <= 0) return false;
  const double mean = static_cast<double>(gap.sum) / static_cast<double>(gap.count);
  return mean <= 2.0 || mean >= 253.0;
}

// What the frames from `frame` on are, up to the returned frame: tone, gap or neither (near a
// stretch of tone, or beyond the stretches past `next`).
enum class frame_kind { tone, gap, near };
int64_t kind_until(const std::vector<stretch>& tones, size_t& next, int64_t frame, int64_t margin,
                   frame_kind& kind) {
  while (next < tones.size() && tones[next].end + margin <= frame) ++next;
  if (next == tones.size()) {
    kind = frame_kind::gap;
    return INT64_MAX;
  }
  const stretch& t = tones[next];
  if (frame + margin < t.first) {
    kind = frame_kind::gap;
    return t.first - margin;
  }
  if (frame < t.first) {
    kind = frame_kind::near;
    return t.first;
  }
  if (frame < t.end) {
    kind = frame_kind::tone;
    return t.end;
  }
  kind = frame_kind::near;
  return t.end + margin;
}

// The speed and wow of the steadiest reading of the standard decoder that timed most of the
// tone: a reading of a dead channel, or of a mix of two channels out of step, times its waves
// wrong and only seems to wow, while true wow shows in every reading alike. The matched decoder
// follows the speed too slowly to show fast wow, so its readings are left out.
void speed_figures(const std::vector<const way_reading*>& readings, capture_plan& figures) {
  std::vector<std::vector<float>> all;
  size_t most = 0;
  for (const way_reading* each : readings) {
    const way_reading& r = *each;
    if (r.way != reading_way::standard && r.way != reading_way::standard_left &&
        r.way != reading_way::standard_right && r.way != reading_way::smoothed)
      continue;
    std::vector<float>& speeds = all.emplace_back();
    for (const burst_reading& b : r.reading.bursts)
      for (const speed_reading& s : b.speeds) speeds.push_back(s.speed);
    most = std::max(most, speeds.size());
  }
  for (std::vector<float>& speeds : all) {
    if (speeds.empty() || 2 * speeds.size() < most) continue;
    std::sort(speeds.begin(), speeds.end());
    const size_t last = speeds.size() - 1;
    auto at = [&](double share) { return speeds[static_cast<size_t>(share * last + 0.5)]; };
    const double speed = at(0.5);
    const double wow = (at(0.95) - at(0.05)) / 2.0 / std::max(speed, 0.01);
    if (!figures.has_speed || wow < figures.wow) {
      figures.has_speed = true;
      figures.speed = speed;
      figures.wow = wow;
    }
  }
}

}  // namespace

capture_figures measure_capture(input_file& input, const std::vector<way_reading>& readings,
                                int32_t baud) {
  std::vector<const way_reading*> each;
  for (const way_reading& r : readings) each.push_back(&r);
  return measure_capture(input, plan_capture(each, baud));
}

capture_plan plan_capture(const std::vector<const way_reading*>& readings, int32_t baud) {
  capture_plan plan;
  if (readings.empty()) return plan;
  plan.any = true;
  // Tone is where the reading of the standard decoder that read the most bytes read them: the
  // mix of two channels out of step may cancel where each channel alone still reads.
  const tape_reading* most = &readings.front()->reading;
  int64_t most_bytes = -1;
  for (const way_reading* each : readings) {
    const way_reading& r = *each;
    if (r.way == reading_way::matched || r.way == reading_way::matched_left ||
        r.way == reading_way::matched_right)
      continue;
    int64_t bytes = 0;
    for (const burst_reading& b : r.reading.bursts) bytes += static_cast<int64_t>(b.bytes.size());
    if (bytes > most_bytes) {
      most = &r.reading;
      most_bytes = bytes;
    }
  }
  plan.rate = most->rate;
  plan.tone = tone_stretches(*most, baud);
  speed_figures(readings, plan);
  return plan;
}

namespace {

// The sums over the frames [from, to) of the recording, or over as many of them as it holds.
struct frame_sums {
  bool read = false;  // false: the samples could not be read
  channel_sums ch[2];
  uint64_t products = 0;  // left times right within the tone
  int64_t clipped = 0;    // frames with a sample at an end of the scale
  int64_t frames = 0;
};
constexpr int64_t stretch_frames = int64_t{1} << 23;  // the frames of a stretch read side by side

frame_sums sum_frames(pcm_source left, pcm_source right, bool stereo,
                      const std::vector<stretch>& tones, int64_t margin, int64_t from, int64_t to) {
  frame_sums out;
  left.next_frame = from;
  right.next_frame = from;
  size_t next_tone = 0;
  const int channels = stereo ? 2 : 1;
  channel_sums* ch = out.ch;
  uint64_t& products = out.products;
  int64_t& clipped = out.clipped;
  int64_t frames = from;
  std::vector<uint8_t> samples[2];
  samples[0].resize(piece_frames);
  samples[1].resize(piece_frames);
  while (frames < to) {
    const int64_t n =
        pcm_read_channel8(left, 0, samples[0].data(), std::min(piece_frames, to - frames));
    if (n < 0) return out;
    if (n == 0) break;
    if (stereo && pcm_read_channel8(right, 1, samples[1].data(), n) != n) return out;
    const uint8_t* l = samples[0].data();
    const uint8_t* r = samples[1].data();
    const size_t count = static_cast<size_t>(n);
    int64_t clips = 0;  // frames with a sample at an end of the scale
    for (int c = 0; c < channels; ++c) {
      const uint8_t* s = samples[c].data();
      uint8_t lo = ch[c].lowest, hi = ch[c].highest;
      uint32_t ends = 0;
      each_sample(count, [&](size_t i) {
        lo = std::min(lo, s[i]);
        hi = std::max(hi, s[i]);
        ends += at_end(s[i]);
      });
      ch[c].lowest = lo;
      ch[c].highest = hi;
      ch[c].at_ends += ends;
      clips = ends;
    }
    if (stereo) {
      uint32_t both = 0;
      each_sample(count, [&](size_t i) { both += at_end(l[i]) | at_end(r[i]); });
      clips = both;
    }
    clipped += clips;
    // The piece in runs of one kind.
    for (size_t i = 0; i < count;) {
      frame_kind kind;
      const int64_t until =
          kind_until(tones, next_tone, frames + static_cast<int64_t>(i), margin, kind);
      const size_t j = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(count), until - frames));
      if (kind != frame_kind::near)
        for (int c = 0; c < channels; ++c)
          add_samples(samples[c].data() + i, j - i,
                      kind == frame_kind::tone ? ch[c].tone : ch[c].gap);
      if (kind == frame_kind::tone && stereo) products += add_products(l + i, r + i, j - i);
      i = j;
    }
    frames += n;
  }
  out.frames = frames - from;
  out.read = true;
  return out;
}

}  // namespace

capture_figures measure_capture(input_file& input, const capture_plan& plan) {
  capture_figures figures;
  if (!plan.any) return figures;
  pcm_source left, right;
  if (!pcm_open(input, left) || left.frames <= 0) return figures;
  const bool stereo = left.channels == 2;
  if (stereo && !pcm_open(input, right)) return figures;
  figures.stereo = stereo;

  // Frames in tone, and frames far enough from any byte to be taken for the gaps.
  const int64_t margin = static_cast<int64_t>(gap_margin_seconds * std::max(plan.rate, 1));
  // The pass in stretches of frames side by side, each with sources of its own over the opened
  // ones: its sums are whole numbers, alike in any order.
  const int64_t count = (left.frames + stretch_frames - 1) / stretch_frames;
  std::vector<frame_sums> parts(static_cast<size_t>(count));
  recovery::side_by_side(parts.size(), [&](size_t k) {
    const int64_t from = static_cast<int64_t>(k) * stretch_frames;
    parts[k] = sum_frames(left, right, stereo, plan.tone, margin, from,
                          std::min(left.frames, from + stretch_frames));
  });
  const int channels = stereo ? 2 : 1;
  channel_sums ch[2];
  uint64_t products = 0;  // left times right within the tone
  int64_t clipped = 0, frames = 0;
  for (const frame_sums& part : parts) {
    if (!part.read) return figures;
    for (int c = 0; c < channels; ++c) {
      ch[c].lowest = std::min(ch[c].lowest, part.ch[c].lowest);
      ch[c].highest = std::max(ch[c].highest, part.ch[c].highest);
      ch[c].at_ends += part.ch[c].at_ends;
      for (const auto kind : {&channel_sums::tone, &channel_sums::gap}) {
        (ch[c].*kind).sum += (part.ch[c].*kind).sum;
        (ch[c].*kind).squares += (part.ch[c].*kind).squares;
        (ch[c].*kind).count += (part.ch[c].*kind).count;
      }
    }
    products += part.products;
    clipped += part.clipped;
    frames += part.frames;
  }
  if (frames == 0) return figures;

  figures.measured = true;
  figures.written = ch[0].at_ends + ch[1].at_ends == frames * channels;
  figures.clipped = static_cast<double>(clipped) / static_cast<double>(frames);
  bool square_wave = true;  // every channel rests at an end between its blocks
  for (int c = 0; c < channels; ++c) square_wave = square_wave && rests_at_an_end(ch[c].gap);
  if (square_wave) figures.clipped = 0.0;
  // The louder channel's figures; the offset (within the tone, where it costs headroom) of the
  // channel further off.
  double tone = 0.0, gap = 0.0;
  for (int c = 0; c < channels; ++c) {
    const channel_sums& k = ch[c];
    if (k.tone.count > 0) {
      const double mean = static_cast<double>(k.tone.sum) / static_cast<double>(k.tone.count);
      if (std::fabs(mean - 128.0) > std::fabs(figures.offset * 128.0))
        figures.offset = (mean - 128.0) / 128.0;
    }
    figures.peak =
        std::max({figures.peak, (128.0 - k.lowest) / 128.0, (k.highest - 128.0) / 128.0});
    tone = std::max(tone, spread(k.tone));
    gap = std::max(gap, spread(k.gap));
  }
  figures.peak = std::min(figures.peak, 1.0);
  figures.has_gaps = ch[0].gap.count > 0 && ch[0].tone.count > 0;
  // A gap of digital silence has no noise to speak of: one step of the 8-bit scale stands for it.
  figures.noise_db = decibels(std::max(gap, 0.5) / 128.0);
  figures.tone_db = decibels(tone / 128.0);
  if (stereo && ch[0].tone.count > 0) {
    const double n = static_cast<double>(ch[0].tone.count);
    const double sl = spread(ch[0].tone), sr = spread(ch[1].tone);
    const double covariance = static_cast<double>(products) / n -
                              static_cast<double>(ch[0].tone.sum) / n *
                                  static_cast<double>(ch[1].tone.sum) / n;
    figures.channels_alike =
        sl > 0.0 && sr > 0.0 ? std::clamp(covariance / (sl * sr), -1.0, 1.0) : 0.0;
    figures.right_to_left = sl > 0.0 ? sr / sl : sr > 0.0 ? 1e6 : 1.0;
  }

  figures.has_speed = plan.has_speed;
  figures.speed = plan.speed;
  figures.wow = plan.wow;
  return figures;
}

std::vector<std::string> capture_report(const std::string& name, const capture_figures& f) {
  if (!f.measured) return {};
  // A recording of the scale's two ends alone is one a program wrote (as fsktape does), not a
  // capture: its figures would only call for advice that does not apply.
  if (f.written)
    return {"capture of " + name + ": a square wave at full scale, as written by a program"};
  std::string line = formatted("capture of %s: peak %.0f dB, clipped %.1f %%, offset %+.1f %%",
                               name.c_str(), decibels(f.peak), f.clipped * 100.0, f.offset * 100.0);
  if (f.has_gaps)
    line += formatted(", noise between blocks %.0f dB (%.0f dB below the tone)", f.noise_db,
                      f.tone_db - f.noise_db);
  if (f.has_speed)
    line += formatted(", speed %+.1f %% off nominal, wow %.1f %%", (f.speed - 1.0) * 100.0,
                      f.wow * 100.0);
  if (f.stereo) line += formatted(", left and right alike %.2f", f.channels_alike);
  std::vector<std::string> lines{line};
  // Samples that never leave the centre by more than a step of the 8-bit scale (digital
  // silence, as rounded) carry no signal to record louder.
  const bool no_signal = f.peak <= 1.0 / 128.0;
  if (f.clipped > 0.001)
    lines.push_back(formatted("clipped %.1f %% of the time: record 6 dB lower", f.clipped * 100.0));
  else if (f.peak < 0.1 && !no_signal)
    lines.push_back(formatted("peak only %.0f dB of full scale: record about %.0f dB louder",
                              decibels(f.peak), -6.0 - decibels(f.peak)));
  if (std::fabs(f.offset) > 0.1)
    lines.push_back(formatted("offset %+.0f %% of full scale: it costs headroom; record through "
                              "a line input",
                              f.offset * 100.0));
  if (f.has_gaps && f.tone_db - f.noise_db < 15.0)
    lines.push_back(formatted("noise only %.0f dB below the tone: clean the heads, check the "
                              "azimuth and keep the leads away from mains hum",
                              f.tone_db - f.noise_db));
  if (f.has_speed && std::fabs(f.speed - 1.0) > 0.03)
    lines.push_back(formatted("plays %.1f %% %s: check the deck's speed",
                              std::fabs(f.speed - 1.0) * 100.0, f.speed > 1.0 ? "fast" : "slow"));
  if (f.has_speed && f.wow > 0.01)
    lines.push_back(formatted("wow of %.1f %%: clean the capstan and the pinch roller, or use "
                              "another deck",
                              f.wow * 100.0));
  const bool right_silent = f.right_to_left < 0.3, left_silent = f.right_to_left > 1.0 / 0.3;
  if (f.stereo && (right_silent || left_silent))
    lines.push_back(formatted("the %s channel is nearly silent (%.0f dB below the other): record "
                              "the %s one alone",
                              right_silent ? "right" : "left",
                              -decibels(right_silent ? f.right_to_left : 1.0 / f.right_to_left),
                              right_silent ? "left" : "right"));
  else if (f.stereo && f.channels_alike < -0.5)
    lines.push_back(formatted("left and right opposed (%.2f): one channel is inverted and their "
                              "mix cancels; record one channel alone",
                              f.channels_alike));
  else if (f.stereo && f.channels_alike < 0.5)
    lines.push_back(formatted("left and right alike only %.2f: adjust the head's azimuth, or "
                              "record one channel alone",
                              f.channels_alike));
  return lines;
}
