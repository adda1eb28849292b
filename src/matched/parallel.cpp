// Threads for the matched decoder: a runner of independent jobs, and a reader of the recording
// for each thread. It promises that every job runs once, whatever threads can be had, and that
// no two threads share a source's place in the recording.
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "matched/stages.hpp"

namespace matched {

void run_parallel(int threads, size_t count, const std::function<void(size_t, int)>& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), count));
  std::vector<std::exception_ptr> failures(static_cast<size_t>(std::max(workers, 1)));
  auto work = [&](int worker) {
    try {
      for (size_t i; !failed && (i = next++) < count;) job(i, worker);
    } catch (...) {
      failures[static_cast<size_t>(worker)] = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> started;
  for (int w = 1; w < workers; ++w) {
    try {
      started.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // the threads there are share the jobs
    }
  }
  work(0);
  for (std::thread& t : started) t.join();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
}

supplies::supplies(const frame_supply& r, int threads) {
  const size_t n = static_cast<size_t>(std::max(threads, 1));
  if (r.source) sources.assign(n, *r.source);
  each.assign(n, r);
  if (r.source)
    for (size_t i = 0; i < n; ++i) each[i].source = &sources[i];
}

}  // namespace matched
