// Reading one recording every way. The standard reading is made exactly as the run would make
// it without -best (its messages, its picture, its refusals): a recording it cannot read gives
// no other reading. The others read the frames as stored where they lie, each with a source of
// its own over the one opened input, so that no reading copies the recording whole; each runs
// in a thread of its own, beside the standard reading where the input is a file (a pipe is read
// by the standard reading first, and held in memory by then).
#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "standard/shared_pass.hpp"
#include "standard/standard.hpp"
#include "matched/matched.hpp"
#include "recovery/recovery.hpp"
#include "recovery/stages.hpp"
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

// Gives back the room a reading's lists grew into and do not use: a decoder's lists grow by
// doubling, and seven readings of an hour held some 30 MiB that way until they were combined.
// Each list is copied on its own, so the copy costs no more than the largest list. The bytes'
// doubts go altogether but at 300 baud: only a 300-baud block is mended from its sums or has
// its bits weighed across takes, and they take 16 bytes a byte while the other readings run.
void fit(tape_reading& reading, int32_t baud) {
  reading.bursts.shrink_to_fit();
  for (burst_reading& b : reading.bursts) {
    b.bytes.shrink_to_fit();
    b.starts.shrink_to_fit();
    b.confidence.shrink_to_fit();
    if (baud == 300)
      b.doubt.shrink_to_fit();
    else
      std::vector<byte_doubt>().swap(b.doubt);
    b.speeds.shrink_to_fit();
  }
}

// A reading to make, and what became of it.
struct job {
  reading_way way;
  way_reading result;
  bool made = false;
  bool fed = false;          // made in the pass of another job
  std::vector<job*> with{};  // the standard readings made in this job's pass, beside its own
};

// The way of the standard decoder a reading is: its channel and smoothing.
shared_way standard_way_of(reading_way way, const best_settings& s) {
  switch (way) {
    case reading_way::standard_left:
      return {0, s.smoothing};
    case reading_way::standard_right:
      return {1, s.smoothing};
    case reading_way::standard:
      return {-1, s.smoothing};
    default:  // smoothed
      return {-1, s.smoothing > INT32_MAX - smoothing_for_hiss
                      ? INT32_MAX  // no less smoothing than the standard reading's
                      : s.smoothing + smoothing_for_hiss};
  }
}

// A job and those it reads with, in one pass over the recording.
void run_shared(job& j, const pcm_source& r, const best_settings& s) {
  std::vector<job*> all{&j};
  all.insert(all.end(), j.with.begin(), j.with.end());
  std::vector<shared_way> ways;
  for (job* k : all) ways.push_back(standard_way_of(k->way, s));
  std::vector<tape_reading> made;
  const std::vector<int32_t> bytes = read_source_shared(made, r, ways, s.baud, s.mid, s.threshold);
  for (size_t k = 0; k < all.size(); ++k) {
    all[k]->result.way = all[k]->way;
    all[k]->made = bytes[k] >= 0;
    if (all[k]->made) {
      all[k]->result.reading = std::move(made[k]);
      fit(all[k]->result.reading, s.baud);
    }
  }
}

void run_job(job& j, const pcm_source& r, const best_settings& s) {
  if (!j.with.empty()) {
    run_shared(j, r, s);
    return;
  }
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
      j.made = read_standard(j.result.reading, r, -1,
                             s.smoothing > INT32_MAX - smoothing_for_hiss
                                 ? INT32_MAX  // no less smoothing than the standard reading's
                                 : s.smoothing + smoothing_for_hiss,
                             s);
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
  if (j.made) fit(j.result.reading, s.baud);
}

// Runs each job in a thread of its own (or here when no thread can be had), and `here` on this
// thread meanwhile; after_shared on the thread of the job whose pass made the standard decoder's
// readings, once they are made. An exception in any of them (memory running out) is handed on
// once all have ended.
template <class Here, class AfterShared>
void run_jobs(std::vector<job>& jobs, const pcm_source& r, const best_settings& s, Here&& here,
              AfterShared&& after_shared) {
  std::vector<std::exception_ptr> failures(jobs.size() + 1);
  auto run = [&](size_t k) {
    try {
      run_job(jobs[k], r, s);
      if (!jobs[k].with.empty()) after_shared();
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<size_t> left;  // jobs no thread could be had for
  for (size_t k = 0; k < jobs.size(); ++k) {
    if (jobs[k].fed) continue;
    try {
      threads.emplace_back(run, k);
    } catch (const std::system_error&) {
      left.push_back(k);
    }
  }
  try {
    here();
  } catch (...) {
    failures.back() = std::current_exception();
  }
  for (size_t k : left) run(k);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
}

}  // namespace

void recovery::give_back_freed_memory() {
#if defined(__GLIBC__)
  // glibc keeps freed blocks below its threshold for mapping (1 MiB in these runs) in its pools,
  // one per thread that allocated them: the readings' lists, copied burst by burst or grown by
  // doubling, leave tens of MiB there. Whole free pages go back to the system.
  malloc_trim(0);
#endif
}

int32_t read_every_way(input_file& input, const best_settings& settings,
                       std::vector<way_reading>& readings, const standard_readings_made& made) {
  readings.clear();
  bool told = false;  // made has been called
  way_reading standard;
  standard.way = reading_way::standard;
  bool standard_read = false;
  auto read_standard_way = [&] {
    standard_read = read_wav(standard.reading, input, settings.baud, settings.smoothing,
                             settings.mid, settings.threshold, settings.display) >= 0;
    if (standard_read) fit(standard.reading, settings.baud);
  };
  // A pipe is opened again only after the standard reading, so that it is held whole before any
  // thread reads it: the threads then only copy from memory that no longer changes. A file is
  // read where it lies by every reading at once, the standard one beside the others; what they
  // read is thrown away if the standard reading refuses the recording.
  pcm_source recording;
  bool opened = false;
  if (!input.held) {
    opened = pcm_open(input, recording) && recording.frames > 0;
  } else {
    read_standard_way();
    if (!standard_read) return -1;
    opened = pcm_open(input, recording) && recording.frames > 0;
  }
  // The standard reading goes with the other readings of the standard decoder, in one pass
  // over the recording, where it reads the recording as it stands (a file, no picture, a rate it
  // decodes): there it reads exactly what read_wav reads, and prints nothing. Anywhere else, and
  // should that pass not read it, read_wav reads it by itself, with its messages.
  const bool standard_fed = opened && !input.held && !settings.display && recording.has_rate &&
                            recording.rate >= static_cast<uint32_t>(demod_min_rate) &&
                            recording.rate <= static_cast<uint32_t>(INT32_MAX);
  std::vector<job> jobs;
  if (opened) {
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
    if (standard_fed) jobs.push_back({reading_way::standard, {}, false});
    // The standard decoder's readings (of each channel, the smoothed one, and the standard one
    // where it goes with them) from one pass over the recording.
    job& first = jobs.front();
    for (job& j : jobs)
      if (&j != &first && (j.way == reading_way::standard_right ||
                           j.way == reading_way::smoothed || j.way == reading_way::standard)) {
        first.with.push_back(&j);
        j.fed = true;
      }
  }
  // The standard decoder's readings, once they are made in their pass with the standard one, in
  // the order readings will hold them; they stay where they are until the jobs have all ended.
  auto tell_shared = [&] {
    if (!made || !standard_fed || !jobs.back().made) return;
    std::vector<const way_reading*> standard_ones{&jobs.back().result};
    // Only the jobs of this pass are looked at: the others may still be running.
    for (const job& j : jobs)
      if (&j != &jobs.back() &&
          (j.way == reading_way::standard_left || j.way == reading_way::standard_right ||
           j.way == reading_way::smoothed) &&
          j.made)
        standard_ones.push_back(&j.result);
    made(standard_ones);
    told = true;
  };
  // Each reading alone: the standard decoder's are short, but three of them one after the other
  // take longer than a matched reading spread over its threads.
  run_jobs(
      jobs, recording, settings,
      [&] {
        if (!input.held && !standard_fed) read_standard_way();
      },
      tell_shared);
  if (standard_fed) {
    job& fed = jobs.back();
    if (fed.made) {
      standard.reading = std::move(fed.result.reading);
      standard_read = true;
    } else {
      read_standard_way();
    }
    jobs.pop_back();
  }
  recovery::give_back_freed_memory();  // what the readings worked in
  if (!standard_read) return -1;
  readings.push_back(std::move(standard));
  // Where the pass did not tell of them, the standard decoder's readings as they now lie.
  auto tell_now = [&] {
    if (!made || told) return;
    std::vector<const way_reading*> standard_ones;
    for (const way_reading& r : readings)
      if (r.way == reading_way::standard || r.way == reading_way::standard_left ||
          r.way == reading_way::standard_right || r.way == reading_way::smoothed)
        standard_ones.push_back(&r);
    made(standard_ones);
  };
  if (!opened) {
    tell_now();
    return 1;  // what the standard decoder read is all there is
  }
  for (job& j : jobs)
    if (j.made) readings.push_back(std::move(j.result));
  tell_now();
  return static_cast<int32_t>(readings.size());
}
