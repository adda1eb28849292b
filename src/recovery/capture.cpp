// What a recording itself shows: one more pass over its samples, each channel reduced to 8 bits
// as the decoders read it, with the bytes of a reading of the standard decoder telling tone from
// the gaps between (a burst of the standard decoder runs on through hiss, its bytes do not);
// the speeds the readings of the standard decoder measured give the tape's speed and wow.
//
// The figures and when they call for advice:
//   peak      the largest distance of a sample from the centre, of full scale: below 10 %
//             (-20 dB) the tone is near the recording's own noise
//   clipped   frames with a sample at 0 or 255: more than 0.1 % of them
//   offset    the mean sample off the centre: more than 10 % of full scale
//   noise     RMS of the gaps, at least 50 ms away from any byte read, against the RMS of the
//             tone, where bytes were read: less than 15 dB below the tone
//   speed     the median speed: more than 3 % off nominal
//   wow       half the spread of the middle 90 % of speeds: more than 1 %
//   channels  the correlation of left and right within the tone: below 0.5; one channel's RMS
//             there under 0.3 of the other's (10 dB): that channel is nearly silent
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "recovery/recovery.hpp"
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
struct stretch {
  int64_t first, end;
};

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

// Sums over the samples of one channel, each less 128, within the tone and in the gaps.
struct channel_sums {
  int64_t tone_sum = 0, gap_sum = 0;
  double tone_squares = 0.0, gap_squares = 0.0;
  int64_t tone_frames = 0, gap_frames = 0;
  int32_t lowest = 255, highest = 0;
};

// The RMS about their mean of samples with these sums.
double spread(int64_t sum, double squares, int64_t n) {
  if (n <= 0) return 0.0;
  const double mean = static_cast<double>(sum) / static_cast<double>(n);
  return std::sqrt(std::max(0.0, squares / static_cast<double>(n) - mean * mean));
}

// The speed and wow of the steadiest reading of the standard decoder that timed most of the
// tone: a reading of a dead channel, or of a mix of two channels out of step, times its waves
// wrong and only seems to wow, while true wow shows in every reading alike. The matched decoder
// follows the speed too slowly to show fast wow, so its readings are left out.
void speed_figures(const std::vector<way_reading>& readings, capture_figures& figures) {
  std::vector<std::vector<float>> all;
  size_t most = 0;
  for (const way_reading& r : readings) {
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
  capture_figures figures;
  if (readings.empty()) return figures;
  // Tone is where the reading of the standard decoder that read the most bytes read them: the
  // mix of two channels out of step may cancel where each channel alone still reads.
  const tape_reading* most = &readings.front().reading;
  int64_t most_bytes = -1;
  for (const way_reading& r : readings) {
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
  const tape_reading& standard = *most;
  pcm_source left, right;
  if (!pcm_open(input, left) || left.frames <= 0) return figures;
  const bool stereo = left.channels == 2;
  if (stereo && !pcm_open(input, right)) return figures;
  figures.stereo = stereo;

  // Frames in tone, and frames far enough from any byte to be taken for the gaps.
  const std::vector<stretch> tones = tone_stretches(standard, baud);
  const int64_t margin = static_cast<int64_t>(gap_margin_seconds * std::max(standard.rate, 1));
  size_t next_tone = 0;

  channel_sums sums[2];
  double products = 0.0;  // left times right, each less 128, within the tone
  int64_t clipped = 0, frames = 0;
  int64_t between = 0;  // samples that lie between the ends of the scale
  std::vector<uint8_t> samples[2];
  samples[0].resize(piece_frames);
  samples[1].resize(piece_frames);
  for (;;) {
    const int64_t n = pcm_read_channel8(left, 0, samples[0].data(), piece_frames);
    if (n < 0) return figures;
    if (n == 0) break;
    if (stereo && pcm_read_channel8(right, 1, samples[1].data(), n) != n) return figures;
    for (int64_t i = 0; i < n; ++i, ++frames) {
      while (next_tone < tones.size() && tones[next_tone].end + margin <= frames) ++next_tone;
      const stretch* b = next_tone < tones.size() ? &tones[next_tone] : nullptr;
      const bool tone = b && frames >= b->first && frames < b->end;
      const bool gap = !b || frames + margin < b->first;
      bool clip = false;
      int32_t centred[2] = {0, 0};
      for (int c = 0; c < (stereo ? 2 : 1); ++c) {
        const int32_t s = samples[c][static_cast<size_t>(i)];
        channel_sums& ch = sums[c];
        centred[c] = s - 128;
        ch.lowest = std::min(ch.lowest, s);
        ch.highest = std::max(ch.highest, s);
        const bool end = s == 0 || s == 255;
        clip = clip || end;
        between += !end;
        const double square = static_cast<double>(centred[c]) * centred[c];
        if (tone) {
          ch.tone_sum += centred[c];
          ch.tone_squares += square;
          ++ch.tone_frames;
        } else if (gap) {
          ch.gap_sum += centred[c];
          ch.gap_squares += square;
          ++ch.gap_frames;
        }
      }
      if (tone && stereo) products += static_cast<double>(centred[0]) * centred[1];
      clipped += clip;
    }
  }
  if (frames == 0) return figures;

  figures.measured = true;
  figures.written = between == 0;
  figures.clipped = static_cast<double>(clipped) / static_cast<double>(frames);
  // The louder channel's figures; the offset (within the tone, where it costs headroom) of the
  // channel further off.
  double tone = 0.0, gap = 0.0;
  for (int c = 0; c < (stereo ? 2 : 1); ++c) {
    const channel_sums& ch = sums[c];
    if (ch.tone_frames > 0) {
      const double mean = static_cast<double>(ch.tone_sum) / static_cast<double>(ch.tone_frames);
      if (std::fabs(mean) > std::fabs(figures.offset * 128.0)) figures.offset = mean / 128.0;
    }
    figures.peak = std::max({figures.peak, (128.0 - ch.lowest) / 128.0, (ch.highest - 128.0) / 128.0});
    tone = std::max(tone, spread(ch.tone_sum, ch.tone_squares, ch.tone_frames));
    gap = std::max(gap, spread(ch.gap_sum, ch.gap_squares, ch.gap_frames));
  }
  figures.peak = std::min(figures.peak, 1.0);
  figures.has_gaps = sums[0].gap_frames > 0 && sums[0].tone_frames > 0;
  // A gap of digital silence has no noise to speak of: one step of the 8-bit scale stands for it.
  figures.noise_db = decibels(std::max(gap, 0.5) / 128.0);
  figures.tone_db = decibels(tone / 128.0);
  if (stereo && sums[0].tone_frames > 0) {
    const double n = static_cast<double>(sums[0].tone_frames);
    const double l = spread(sums[0].tone_sum, sums[0].tone_squares, sums[0].tone_frames);
    const double r = spread(sums[1].tone_sum, sums[1].tone_squares, sums[1].tone_frames);
    const double covariance = products / n - static_cast<double>(sums[0].tone_sum) / n *
                                                 static_cast<double>(sums[1].tone_sum) / n;
    figures.channels_alike = l > 0.0 && r > 0.0 ? std::clamp(covariance / (l * r), -1.0, 1.0) : 0.0;
    figures.right_to_left = l > 0.0 ? r / l : r > 0.0 ? 1e6 : 1.0;
  }

  speed_figures(readings, figures);
  return figures;
}

std::vector<std::string> capture_report(const std::string& name, const capture_figures& f) {
  if (!f.measured) return {};
  // A recording of the scale's two ends alone is one a program wrote (as fsktape does), not a
  // capture: its figures would only call for advice that does not apply.
  if (f.written) return {"capture of " + name + ": a square wave at full scale, as written by a program"};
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
  if (f.clipped > 0.001)
    lines.push_back(formatted("clipped %.1f %% of the time: record 6 dB lower", f.clipped * 100.0));
  else if (f.peak < 0.1)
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
