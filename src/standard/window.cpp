// The window of crossing codes the burst loop reads (see stages.hpp): dropped behind the reading,
// produced ahead of it, and, after a look ahead passed codes over, read back from the spill or
// produced again from where the held codes end.
//
// A recording whose list the window cannot hold is conditioned once for its histogram, and the
// codes past the window go to the spill on the way; the reading then takes them from there, so
// that one long burst, whose edge choice looks to its end before the first wave is counted, is
// conditioned once however long it runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/descriptor.hpp"
#include "standard/stages.hpp"

namespace {

constexpr size_t spill_header = 8;         // a record header's size in codes
// Codes gathered before a record is written: the file's writes and reads cost less per byte
// when they are few and large.
constexpr size_t spill_record = 1 << 17;

// Reads n bytes from offset at; false when they cannot all be had.
bool read_at(int fd, void* into, size_t n, int64_t at) {
  return read_full_at(fd, at, into, n) == static_cast<int64_t>(n);
}

// A byte a code for codes below 255, which tones at the usual rates give (half-waves below 127
// samples); 255 and the code's two bytes, low first, for the rest. Returns the end of out, which
// has room for 3 * n bytes.
uint8_t* pack_codes(const uint16_t* codes, size_t n, uint8_t* out) {
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      const __m128i last_single = _mm_set1_epi16(254);
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i + 8));
      __m128i over = _mm_or_si128(_mm_subs_epu16(a, last_single), _mm_subs_epu16(b, last_single));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) == 0xFFFF) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
        out += 16;
        i += 16;
        continue;
      }
    }
#endif
    for (size_t stop = std::min(n, i + 16); i < stop; ++i) {
      if (codes[i] < 255) {
        *out++ = static_cast<uint8_t>(codes[i]);
      } else {
        *out++ = 255;
        *out++ = static_cast<uint8_t>(codes[i]);
        *out++ = static_cast<uint8_t>(codes[i] >> 8);
      }
    }
  }
  return out;
}

// The n codes pack_codes made of the bytes from in on, to out. Returns false when the bytes end
// before them (size: the bytes there are).
bool unpack_codes(const uint8_t* in, size_t size, uint16_t* out, size_t n) {
  const uint8_t* end = in + size;
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16 && end - in >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(-1))) == 0) {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, zero));
        in += 16;
        i += 16;
        continue;
      }
    }
#endif
    for (size_t stop = std::min(n, i + 16); i < stop; ++i) {
      if (in == end) return false;
      if (*in != 255) {
        out[i] = *in++;
      } else {
        if (end - in < 3) return false;
        out[i] = static_cast<uint16_t>(in[1] | (in[2] << 8));
        in += 3;
      }
    }
  }
  return true;
}

// The record header: the count of codes, the bytes they were packed into (0: the codes as they
// are, when packing would not make them smaller), and the position of the last crossing.
struct record_header {
  uint32_t count = 0;
  uint32_t packed = 0;
  int64_t last = 0;
};
static_assert(sizeof(record_header) == spill_header * sizeof(uint16_t));

// Writes the gathered record, if any; false when the write fails.
bool spill_flush(code_spill& s) {
  size_t count = s.pending.size() - spill_header;
  if (count == 0) return true;
  record_header h{static_cast<uint32_t>(count), 0, s.pending_last};
  s.packed.resize(sizeof h + 3 * count);
  uint8_t* end = pack_codes(s.pending.data() + spill_header, count, s.packed.data() + sizeof h);
  auto packed = static_cast<size_t>(end - (s.packed.data() + sizeof h));
  bool raw = packed >= 2 * count;
  const void* record = s.packed.data();
  size_t size = sizeof h + packed;
  if (raw) {
    record = s.pending.data();
    size = s.pending.size() * sizeof(uint16_t);
  } else {
    h.packed = static_cast<uint32_t>(packed);
  }
  std::memcpy(raw ? static_cast<void*>(s.pending.data()) : s.packed.data(), &h, sizeof h);
  if (!write_all_at(s.file.fd, s.bytes, record, size)) return false;
  s.bytes += static_cast<int64_t>(size);
  s.pending.resize(spill_header);
  return true;
}

// A new empty file for the spill, open for reading and writing and already unlinked, in the
// directory $TMPDIR names (/tmp when it is unset or empty); -1 when it cannot be made there.
int make_spill_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/fsktape-spill-XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) return -1;
  ::unlink(name.c_str());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Makes the spill ready to take the codes from index from on: it starts there, or goes on
// from where it ends. False when it cannot (it is broken then, for good).
bool spill_open(code_spill& s, int64_t from) {
  if (s.broken) return false;
  if (s.file.fd < 0) {
    s.file.fd = make_spill_file();
    if (s.file.fd < 0) {
      s.broken = true;
      return false;
    }
    s.begin = s.end = s.held_index = from;
    s.pending.reserve(spill_record + (1 << 16));
    s.pending.assign(spill_header, 0);
  }
  if (from != s.end) s.broken = true;
  return !s.broken;
}

// Reads the record at offset at into the end of into; its code count comes back, or 0 when the
// read fails (into is then as it was). last and size (the record's bytes) come back with it.
int64_t spill_read(code_spill& s, int64_t at, crossing_codes& into, int64_t& last, int64_t& size) {
  record_header h;
  if (!read_at(s.file.fd, &h, sizeof h, at) || h.count == 0) return 0;
  size_t held = into.size();
  into.resize(held + h.count);
  bool read = false;
  if (h.packed == 0) {
    read = read_at(s.file.fd, into.data() + held, h.count * sizeof(uint16_t),
                   at + static_cast<int64_t>(sizeof h));
    size = static_cast<int64_t>(sizeof h + h.count * sizeof(uint16_t));
  } else {
    s.packed.resize(h.packed);
    read = read_at(s.file.fd, s.packed.data(), h.packed, at + static_cast<int64_t>(sizeof h)) &&
           unpack_codes(s.packed.data(), h.packed, into.data() + held, h.count);
    size = static_cast<int64_t>(sizeof h + h.packed);
  }
  if (!read) {
    into.resize(held);
    return 0;
  }
  last = h.last;
  return h.count;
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

code_spill::file_descriptor::~file_descriptor() {
  if (fd >= 0) ::close(fd);
}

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
    int64_t last = 0, size = 0;
    int64_t count =
        end() == spill.held_index ? spill_read(spill, spill.held_at, codes, last, size) : 0;
    if (count > 0) {
      spill.held_index += count;
      spill.held_at += size;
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
    int64_t last = 0, size = 0;
    int64_t count = at >= 0 ? spill_read(spill, at, scratch, last, size) : 0;
    if (count > 0) {
      spill.ahead_index = from + count;
      spill.ahead_at = at + size;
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
  if (!use_spill || !spill_open(spill, produced)) return ahead(produced);
  if (failed || producer_finished) return false;
  // The producer appends to the record being gathered, which saves a copy of every code.
  for (;;) {
    size_t before = spill.pending.size();
    int more_to_come = produce_crossings(*producer, spill.pending);
    if (more_to_come < 0) {
      failed = true;
      return false;
    }
    if (more_to_come == 0) producer_finished = true;
    auto added = static_cast<int64_t>(spill.pending.size() - before);
    produced += added;
    spill.end += added;
    if (added > 0) spill.pending_last = produced_last(*producer);
    if (spill.pending.size() - spill_header >= spill_record || producer_finished) {
      // Codes a failed write loses are produced again from the samples when the reading
      // reaches them, as they would be without the spill.
      if (!spill_flush(spill)) spill.broken = true;
      spill.whole = producer_finished && !spill.broken;
    }
    if (added > 0 || producer_finished) return added > 0;
  }
}
