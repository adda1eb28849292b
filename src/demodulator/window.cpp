// The window of crossing codes the burst loop reads (see stages.hpp): dropped behind the reading,
// produced ahead of it, and produced again from where the held codes end after a look ahead
// passed codes over.
#include <algorithm>
#include <memory>

#include "demodulator/stages.hpp"

namespace {

// Moves the reader on by count samples, a piece at a time.
bool skip_samples(sample_reader& reader, int64_t count) {
  constexpr int64_t piece = 65536;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[piece]);
  for (int64_t left = count; left > 0; left -= piece)
    if (!reader.read(buffer.get(), static_cast<size_t>(std::min(left, piece)))) return false;
  return true;
}

// A producer of the codes from the held ones' end on: the samples from just after the last held
// crossing condition to exactly the codes that follow it.
bool restart_at_end(code_window& w) {
  w.producer.reset();
  int64_t from = w.end_last + 1;
  if (!w.reader->restart() || !skip_samples(*w.reader, from)) return false;
  w.producer = start_crossings(*w.reader, w.count, w.rate, w.smoothing, w.mid, from);
  w.produced = w.end();
  return true;
}

}  // namespace

void code_window::drop_before(int64_t keep) {
  if (complete) return;  // everything is held already: a move would free nothing
  int64_t behind = keep - first;
  if (behind <= 0 || behind < static_cast<int64_t>(codes.size()) / 2) return;
  codes.erase(codes.begin(), codes.begin() + static_cast<ptrdiff_t>(behind));
  first = keep;
}

bool code_window::more() {
  if (complete || failed) return false;
  if (!producer || produced != end() || producer_finished) {
    if (!can_restart || !restart_at_end(*this)) {
      failed = true;
      return false;
    }
    producer_finished = false;
  }
  for (;;) {
    size_t before = codes.size();
    int more_to_come = produce_crossings(*producer, codes);
    if (more_to_come < 0) {
      failed = true;
      return false;
    }
    produced += static_cast<int64_t>(codes.size() - before);
    if (codes.size() > before) end_last = produced_last(*producer);
    if (more_to_come == 0) {
      producer_finished = true;
      complete = true;
    }
    if (codes.size() > before) return true;
    if (complete) return false;
  }
}

bool code_window::ahead(int64_t from) {
  if (failed) return false;
  if (!producer || produced != from) {
    if (from != end() || complete) return false;  // only the held codes' end can be restarted
    if (!can_restart || !restart_at_end(*this)) {
      failed = true;
      return false;
    }
    producer_finished = false;
  }
  if (producer_finished) return false;  // the list ended where the last look ahead stopped
  scratch.clear();
  for (;;) {
    int more_to_come = produce_crossings(*producer, scratch);
    if (more_to_come < 0) {
      failed = true;
      return false;
    }
    if (more_to_come == 0) producer_finished = true;
    if (!scratch.empty()) {
      produced = from + static_cast<int64_t>(scratch.size());
      return true;
    }
    if (producer_finished) return false;
  }
}
