// Reading one recording every way. The standard reading comes first and alone, exactly as the
// run would read it without -best (its messages, its picture, its refusals): a recording it
// cannot read is not read at all. The others come from the frames as stored, loaded once, and
// run in threads of their own: the matched readings take most of the time, each channel's about
// as long as the whole recording's, while the standard decoder's three are quick and share one.
#include <exception>
#include <system_error>
#include <thread>

#include "demodulator/demodulator.hpp"
#include "demodulator/matched.hpp"
#include "recovery/recovery.hpp"
#include "wavfile/pcm.hpp"
#include "wavfile/reduce.hpp"

namespace {

// One channel of a stereo recording as stored, as a mono recording of its own.
pcm_recording channel_alone(const pcm_recording& r, int32_t channel) {
  pcm_recording one;
  one.rate = r.rate;
  one.bits = r.bits;
  one.channels = 1;
  const size_t width = r.bits == 16 ? 2 : 1;
  const size_t frame = width * static_cast<size_t>(r.channels);
  one.data.reserve(r.data.size() / 2);
  for (size_t at = static_cast<size_t>(channel) * width; at + width <= r.data.size(); at += frame)
    one.data.insert(one.data.end(), r.data.begin() + static_cast<std::ptrdiff_t>(at),
                    r.data.begin() + static_cast<std::ptrdiff_t>(at + width));
  return one;
}

// The 8-bit samples of one channel (0 or 1), or of the mix of both (-1), as the WAV reader
// makes them for the standard decoder.
std::vector<uint8_t> samples_of(const pcm_recording& r, int32_t channel) {
  const int64_t frame = (r.bits == 16 ? 2 : 1) * (r.channels == 2 ? 2 : 1);
  const int64_t count = static_cast<int64_t>(r.data.size()) / frame;
  std::vector<uint8_t> out(static_cast<size_t>(count));
  if (channel < 0)
    reduce_to_mono8(r.data.data(), count, r.bits, r.channels, out.data());
  else
    reduce_channel8(r.data.data(), count, r.bits, r.channels, channel, out.data());
  return out;
}

bool read_standard(tape_reading& reading, const pcm_recording& r, int32_t channel,
                   int32_t smoothing, const best_settings& s) {
  std::vector<uint8_t> samples = samples_of(r, channel);
  return read_samples(reading, samples, r.rate, s.baud, smoothing, s.mid, s.threshold,
                      nullptr) >= 0;
}

// A reading to make, and what became of it.
struct job {
  reading_way way;
  way_reading result;
  bool made = false;
};

void run_job(job& j, const pcm_recording& r, const best_settings& s) {
  j.result.way = j.way;
  switch (j.way) {
    case reading_way::standard:
      break;  // made before the others
    case reading_way::standard_left:
      j.made = read_standard(j.result.reading, r, 0, s.smoothing, s);
      break;
    case reading_way::standard_right:
      j.made = read_standard(j.result.reading, r, 1, s.smoothing, s);
      break;
    case reading_way::smoothed:
      j.made = read_standard(j.result.reading, r, -1, s.smoothing + smoothing_for_hiss, s);
      break;
    case reading_way::matched:
      j.made = read_pcm_matched(j.result.reading, r, s.baud) >= 0;
      break;
    case reading_way::matched_left:
      j.made = read_pcm_matched(j.result.reading, channel_alone(r, 0), s.baud) >= 0;
      break;
    case reading_way::matched_right:
      j.made = read_pcm_matched(j.result.reading, channel_alone(r, 1), s.baud) >= 0;
      break;
  }
}

// Runs groups of jobs, each group in a thread of its own (or here when no thread can be had).
// An exception in any of them (memory running out) is handed on once all have ended.
void run_groups(std::vector<std::vector<job*>>& groups, const pcm_recording& r,
                const best_settings& s) {
  std::vector<std::exception_ptr> failures(groups.size());
  auto run_group = [&](size_t g) {
    try {
      for (job* j : groups[g]) run_job(*j, r, s);
    } catch (...) {
      failures[g] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t g = 1; g < groups.size(); ++g) {
    try {
      threads.emplace_back(run_group, g);
    } catch (const std::system_error&) {
      run_group(g);
    }
  }
  if (!groups.empty()) run_group(0);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
}

}  // namespace

int32_t read_every_way(input_file& input, const best_settings& settings,
                       std::vector<way_reading>& readings) {
  readings.clear();
  way_reading standard;
  standard.way = reading_way::standard;
  if (read_wav(standard.reading, input, settings.baud, settings.smoothing, settings.mid,
               settings.threshold, settings.display) < 0)
    return -1;
  readings.push_back(std::move(standard));

  pcm_recording recording;
  if (!load_pcm(input, recording)) return 1;  // what the standard decoder read is all there is
  std::vector<job> jobs;
  const bool stereo = recording.channels == 2;
  if (stereo) {
    jobs.push_back({reading_way::standard_left, {}, false});
    jobs.push_back({reading_way::standard_right, {}, false});
  }
  jobs.push_back({reading_way::smoothed, {}, false});
  jobs.push_back({reading_way::matched, {}, false});
  if (stereo) {
    jobs.push_back({reading_way::matched_left, {}, false});
    jobs.push_back({reading_way::matched_right, {}, false});
  }
  // The standard decoder's readings together; each matched reading alone.
  std::vector<std::vector<job*>> groups(1);
  for (job& j : jobs) {
    if (j.way == reading_way::matched || j.way == reading_way::matched_left ||
        j.way == reading_way::matched_right)
      groups.push_back({&j});
    else
      groups.front().push_back(&j);
  }
  run_groups(groups, recording, settings);
  for (job& j : jobs)
    if (j.made) readings.push_back(std::move(j.result));
  return static_cast<int32_t>(readings.size());
}
