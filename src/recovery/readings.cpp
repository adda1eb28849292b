// Reading one recording every way. The standard reading comes first and alone, exactly as the
// run would read it without -best (its messages, its picture, its refusals): a recording it
// cannot read is not read at all. The others read the frames as stored where they lie, each
// with a source of its own over the one opened input (a pipe is already held in memory by then),
// so that no reading copies the recording whole; they run in threads of their own: the matched
// readings take most of the time, each channel's about as long as the whole recording's, while
// the standard decoder's three are quick and share one.
#include <exception>
#include <system_error>
#include <thread>

#include "demodulator/demodulator.hpp"
#include "demodulator/matched.hpp"
#include "recovery/recovery.hpp"
#include "wavfile/pcm.hpp"

namespace {

// One channel (0 or 1), or the mix of both (-1), through the standard decoder.
bool read_standard(tape_reading& reading, pcm_source source, int32_t channel, int32_t smoothing,
                   const best_settings& s) {
  return read_source(reading, source, channel, s.baud, smoothing, s.mid, s.threshold) >= 0;
}

// The recording as stored (-1), or one channel of it as a mono recording would be read.
bool read_matched(tape_reading& reading, pcm_source source, int32_t channel,
                  const best_settings& s) {
  return read_source_matched(reading, source, s.baud, channel) >= 0;
}

// A reading to make, and what became of it.
struct job {
  reading_way way;
  way_reading result;
  bool made = false;
};

void run_job(job& j, const pcm_source& r, const best_settings& s) {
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
      j.made = read_matched(j.result.reading, r, -1, s);
      break;
    case reading_way::matched_left:
      j.made = read_matched(j.result.reading, r, 0, s);
      break;
    case reading_way::matched_right:
      j.made = read_matched(j.result.reading, r, 1, s);
      break;
  }
}

// Runs groups of jobs, each group in a thread of its own (or here when no thread can be had).
// An exception in any of them (memory running out) is handed on once all have ended.
void run_groups(std::vector<std::vector<job*>>& groups, const pcm_source& r,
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

  // Opened again here, after the standard reading, so that a pipe is held whole before any
  // thread reads it: the threads then only copy from memory that no longer changes.
  pcm_source recording;
  if (!pcm_open(input, recording) || recording.frames <= 0)
    return 1;  // what the standard decoder read is all there is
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
