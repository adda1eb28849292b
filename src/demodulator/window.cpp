// The window of crossing codes the burst loop reads (see stages.hpp): dropped behind the reading,
// produced ahead of it, and, after a look ahead passed codes over, read back from the spill or
// produced again from where the held codes end.
//
// A recording whose list the window cannot hold is conditioned once for its histogram, and the
// codes past the window go to the spill on the way; the reading then takes them from there, so
// that one long burst, whose edge choice looks to its end before the first wave is counted, is
// conditioned once however long it runs.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "demodulator/stages.hpp"

namespace {

constexpr size_t spill_header = 8;         // codes' worth: the count and the last position
constexpr size_t spill_record = 1 << 15;   // codes gathered before a record is written

bool write_at(std::FILE* f, const void* from, size_t n, int64_t at) {
  const auto* p = static_cast<const char*>(from);
  while (n > 0) {
    ssize_t w = ::pwrite(fileno(f), p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    at += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_at(std::FILE* f, void* into, size_t n, int64_t at) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    ssize_t r = ::pread(fileno(f), p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    at += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes the gathered record, if any; false when the write fails.
bool spill_flush(code_spill& s) {
  size_t count = s.pending.size() - spill_header;
  if (count == 0) return true;
  auto count32 = static_cast<uint32_t>(count);
  std::memcpy(s.pending.data(), &count32, sizeof count32);
  std::memcpy(s.pending.data() + 4, &s.pending_last, sizeof s.pending_last);
  size_t size = s.pending.size() * sizeof(uint16_t);
  if (!write_at(s.file.get(), s.pending.data(), size, s.bytes)) return false;
  s.bytes += static_cast<int64_t>(size);
  s.pending.resize(spill_header);
  return true;
}

// Adds the codes from index from on, the last crossing among them at last, to the spill; the
// first codes add start it. A failure leaves it broken for good.
void spill_add(code_spill& s, const crossing_codes& codes, int64_t from, int64_t last) {
  if (s.broken) return;
  if (!s.file) {
    s.file.reset(std::tmpfile());
    if (!s.file) {
      s.broken = true;
      return;
    }
    s.begin = s.end = s.held_index = from;
    s.pending.reserve(spill_record + (1 << 16));
    s.pending.assign(spill_header, 0);
  }
  if (from != s.end) {
    s.broken = true;
    return;
  }
  s.pending.insert(s.pending.end(), codes.begin(), codes.end());
  s.pending_last = last;
  s.end += static_cast<int64_t>(codes.size());
  if (s.pending.size() - spill_header >= spill_record && !spill_flush(s)) s.broken = true;
}

// Reads the record at offset at into the end of into; its code count comes back, or 0 when the
// read fails (into is then as it was).
int64_t spill_read(code_spill& s, int64_t at, crossing_codes& into, int64_t& last) {
  uint16_t header[spill_header];
  if (!read_at(s.file.get(), header, sizeof header, at)) return 0;
  uint32_t count;
  std::memcpy(&count, header, sizeof count);
  std::memcpy(&last, header + 4, sizeof last);
  size_t held = into.size();
  into.resize(held + count);
  if (count == 0 ||
      !read_at(s.file.get(), into.data() + held, count * sizeof(uint16_t),
               at + static_cast<int64_t>(sizeof header))) {
    into.resize(held);
    return 0;
  }
  return count;
}

int64_t record_size(int64_t count) {
  return static_cast<int64_t>((spill_header + static_cast<size_t>(count)) * sizeof(uint16_t));
}

// Moves the reader on by count samples, a piece at a time.
bool skip_samples(sample_reader& reader, int64_t count) {
  constexpr int64_t piece = 65536;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[piece]);
  for (int64_t left = count; left > 0; left -= piece)
    if (!reader.read(buffer.get(), static_cast<size_t>(std::min(left, piece)))) return false;
  return true;
}

// A producer of the codes from index on, the crossing before them at last: the samples from
// just after that crossing condition to exactly the codes that follow it.
bool restart_at(code_window& w, int64_t index, int64_t last) {
  w.producer.reset();
  int64_t from = last + 1;
  if (!w.reader->restart() || !skip_samples(*w.reader, from)) return false;
  w.producer = start_crossings(*w.reader, w.count, w.rate, w.smoothing, w.mid, from);
  w.produced = index;
  return true;
}

// A producer of the codes from the held ones' end on.
bool restart_at_end(code_window& w) { return restart_at(w, w.end(), w.end_last); }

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
  if (spill.ready() && end() >= spill.begin && end() < spill.end) {
    int64_t last = 0;
    int64_t count = end() == spill.held_index ? spill_read(spill, spill.held_at, codes, last) : 0;
    if (count > 0) {
      spill.held_index += count;
      spill.held_at += record_size(count);
      end_last = last;
      complete = end() == spill.end;  // the producer ended the list there
      return true;
    }
    spill.broken = true;  // the codes come from the samples from here on
  }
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
  if (spill.ready() && from >= spill.begin && from < spill.end) {
    int64_t at = from == spill.held_index ? spill.held_at
                 : from == spill.ahead_index ? spill.ahead_at
                                             : -1;
    scratch.clear();
    int64_t last = 0;
    int64_t count = at >= 0 ? spill_read(spill, at, scratch, last) : 0;
    if (count > 0) {
      spill.ahead_index = from + count;
      spill.ahead_at = at + record_size(count);
      spill.ahead_last = last;
      return true;
    }
    spill.broken = true;
    // The samples again, from where this look ahead stands (the held codes' end is seen to below).
    if (from != end()) {
      if (from != spill.ahead_index || !can_restart ||
          !restart_at(*this, from, spill.ahead_last)) {
        failed = true;
        return false;
      }
      producer_finished = false;
    }
  }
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

bool code_window::pass_over() {
  int64_t from = produced;
  if (!ahead(from)) {
    if (use_spill && !failed && producer_finished && !spill.broken && spill.file) {
      if (spill_flush(spill)) spill.whole = true;
      else spill.broken = true;
    }
    return false;
  }
  if (use_spill) spill_add(spill, scratch, from, produced_last(*producer));
  return true;
}
