// What the standard decoder's stages share inside the folder: the producer that conditions a
// recording into crossing codes a tile at a time (condition.cpp), the window of codes the burst
// loop reads and that produces more as the reading moves on (window.cpp), and the byte recovery
// that takes a burst's waves a piece at a time (recovery.cpp), and the edge choice's sums of
// half-wave changes (edge.cpp). The burst loop itself is in decode.cpp.
//
// Memory stays flat in the recording's length: the codes are held in a window of at most
// stream_limits::codes (more only for a reader that cannot start again; the rest wait in a
// temporary file), and a burst's waves in a window that grows only while a search for a start
// bit runs through more waves than it holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "standard/standard.hpp"

using crossing_codes = std::vector<uint16_t, huge_page_allocator<uint16_t>>;

inline constexpr int32_t interval_cap = 32767;
inline constexpr int32_t look_ahead_entries = 64;  // zero entries after the waves: no bounds tests


// One crossing's distance from the one before and its kind, from the codes at p, which moves past
// them. The caller makes sure codes remain.
inline int64_t read_distance(const uint16_t*& p, int& kind) {
  uint32_t code = *p;
  kind = static_cast<int>(code & 1);
  if (code >= 2) {
    ++p;
    return code >> 1;
  }
  int64_t distance = p[1] | (int64_t{p[2]} << 16);
  p += 3;
  return distance;
}

// ---- the producer (condition.cpp) ----

struct crossing_producer;
struct crossing_producer_deleter {
  void operator()(crossing_producer* p) const;
};
using producer_handle = std::unique_ptr<crossing_producer, crossing_producer_deleter>;

// A producer of the list of the count samples a reader hands over, from sample from on (the
// reader must stand there): its codes are those of the whole list after the last crossing before
// from, code for code.
producer_handle start_crossings(sample_reader& reader, int64_t count, int32_t rate,
                                int32_t smoothing, int32_t mid, int64_t from);

// Conditions the next tile and appends the codes it completes to into (whole crossings only).
// Returns 1 while more follows, 0 when the list is finished (its last codes appended), -1 when a
// read fails.
int produce_crossings(crossing_producer& producer, crossing_codes& into);

// The position of the last crossing produced (from - 1 before the first).
int64_t produced_last(const crossing_producer& producer);
// The working length L of the whole recording.
int64_t produced_length(const crossing_producer& producer);
// The half-wave histogram of the stretch, complete once the list is finished.
const std::vector<int64_t>& produced_histogram(const crossing_producer& producer);

// ---- the window of codes (window.cpp) ----

// The codes that the first pass over a recording passes over while the window is full, kept in
// a temporary file (made in $TMPDIR, else /tmp, and unlinked at once, so that nothing is left
// behind however the run ends) so that the reading takes them from there rather than conditioning
// the samples again: records of whole crossings, each a header (the count of its codes, their
// packed size and the position of its last crossing: 16 bytes, in this machine's byte order, as
// the file lives only as long as the reading) followed by the codes, mostly a byte each. Any
// failure to make, write or read it leaves the codes to be produced again from the samples, as
// without it.
struct code_spill {
  struct file_descriptor {
    int fd = -1;
    file_descriptor() = default;
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor();
  };
  file_descriptor file;
  bool broken = false;  // it cannot be used: the codes come from the samples
  bool whole = false;   // it holds every code from begin to the end of the list
  int64_t begin = 0;    // the codes begin .. end - 1 of the list
  int64_t end = 0;
  int64_t bytes = 0;    // the size of the records written
  crossing_codes pending;  // a record being gathered: a header's worth of room, then codes
  std::vector<uint8_t> packed;  // a record's codes packed, as written or read
  int64_t pending_last = -1;
  int64_t held_index = 0, held_at = 0;    // the record that starts at the window's end ...
  int64_t ahead_index = -1, ahead_at = 0; // ... and the one after the last look ahead's,
  int64_t ahead_last = -1;                // after the crossing at ahead_last

  bool ready() const { return whole && !broken; }
};

// The crossing list as the burst loop reads it: the codes from first on, as far as they are held.
// Codes are dropped from the front when the reading no longer needs them and produced at the end
// when it reads on; codes that a look ahead passed over without keeping (when the window was
// full) are read back from the spill, or without it produced again from where the held ones end,
// when the reading reaches them.
struct code_window {
  crossing_codes codes;   // the codes first .. first + codes.size() - 1 of the list
  int64_t first = 0;
  int64_t length = 0;     // L
  int64_t end_last = -1;  // the position of the last crossing held (-1: none before)
  bool complete = false;  // no codes follow the held ones
  bool failed = false;    // a read failed: the reading cannot go on

  // Where the codes come from when not all are held.
  sample_reader* reader = nullptr;
  int64_t count = 0;
  int32_t rate = 0, smoothing = 0, mid = 0;
  producer_handle producer;
  int64_t produced = 0;  // the index of the producer's next code
  bool producer_finished = false;
  crossing_codes scratch;

  int64_t end() const { return first + static_cast<int64_t>(codes.size()); }
  const uint16_t* at(int64_t index) const { return codes.data() + (index - first); }

  // Drops the codes before index keep, when that frees enough to be worth the move.
  void drop_before(int64_t keep);
  // Whether more codes may be held with the codes from keep on kept.
  bool has_room(int64_t keep) const { return !can_restart || end() - keep < hold_max; }
  // Produces more codes at the end. Returns false at the end of the list, or when a read fails
  // (failed is set).
  bool more();
  // Produces the next codes from index from on, which is the end of the held ones or where the
  // last call left off, into scratch without holding them. Returns false at the end of the list
  // or on a failed read.
  bool ahead(int64_t from);

  bool can_restart = false;  // the reader can start again: codes need not all be held
  int64_t hold_max = 0;      // then the most codes held from the reading on

  // ahead from where the producer stands, for the first pass over the list, which runs to its
  // end: the codes passed over go to the spill (with use_spill) to be read back later.
  bool pass_over();
  bool use_spill = false;
  code_spill spill;
};

// ---- the edge choice (edge.cpp) ----

// Edge choice: the half-wave lengths change where a bit cell begins, so the side whose
// half-waves change more (B: above the baseline, A: below) starts the cells. A burst's walk runs
// from its start to the first half-wave at the gap limit, which ends it without a change: the
// gap is no part of the burst, and with a fixed baseline the silence after every burst lies on
// one side and would tip each edge towards it. The end of the data ends it without a change too,
// since the half-wave it cuts off has no length to compare. A crossing of the same kind as the
// one before adds no change either: it ends no half-wave. A few steps of noise in a gap cross the
// baseline (a rounded-down mean) one way only, in runs of such crossings far too short to end the
// walk, and their lengths, counted, would outweigh the burst's own changes.
//
// Bursts can start thousands of times within one walk (short pairs of half-waves among long ones
// open a burst each and end it a wave later), so the walks are not repeated: the changes of the
// crossings from the third of the burst on are summed once, over a stretch of the list that only
// moves forward. Its front stops where the last walk stopped; the next burst's walk, if it starts
// before there, stops there too, and only the changes before its own third crossing are taken
// back out. Every crossing is then added once and taken out at most once. The front may run far
// ahead of the reading; when the window cannot hold what lies between, it looks ahead without
// holding.
struct edge_walk {
  code_window& window;
  int64_t gap_limit;
  bool started = false;
  int64_t low = 0;            // the sums hold the crossings from code low ...
  int64_t low_previous = 0;   // (the distance and kind of the crossing before low)
  int low_kind = 0;
  int64_t high = 0;           // ... to code high
  int64_t high_previous = 0;  // (the distance and kind of the crossing before high)
  int high_kind = 0;
  bool stopped = false;       // a gap or the end of the list at high
  int64_t below = 0, changes = 0;

  // The edge (crossing_rising or crossing_falling) of a burst from its first two half-waves,
  // first (from the burst start, capped; first_rose: it ends at a rising crossing) and second
  // (the distance between the crossings that end them; rose: the second is a rising crossing),
  // and the changes after them; after is the code after the second's crossing. Codes before keep
  // may be dropped. Bursts come in order.
  int choose(int64_t after, int64_t first, int first_rose, int64_t second, int rose,
             int64_t keep);
  // Takes the crossings before code keep out of the sums, before the window drops them: no
  // later burst starts before keep.
  void fold(int64_t keep);

 private:
  void walk_held(int64_t& from, int64_t to, int64_t& previous, int& kind, int64_t& into_below,
                 int64_t& into_changes, bool stops, bool& at_gap);
  void extend(int64_t keep);
};

// ---- byte recovery (recovery.cpp) ----

// The memory of the start-bit search, kept from burst to burst so that its memory is taken once.
struct start_memory {
  struct note {
    int64_t entry = -1;  // the entry it is for, counted over all bursts
    int32_t after = 0;   // the entry after the start bit, less this one (0: no start bit)
    int32_t start = 0;   // the entry where that start bit begins, less this one
  };
  std::vector<note> ring = std::vector<note>(1024);  // entry e at e & (size - 1)
  int64_t base = 0;  // the count of the bursts before, so entries never repeat
  std::vector<int64_t> path;
  int64_t pending = -1;    // a search from this entry waits for more waves ...
  int64_t pending_at = 0;  // ... at this one

  // The place for entry q, for floor <= q: the entries before floor are no longer needed.
  note& at(int64_t q, int64_t floor) {
    if (static_cast<uint64_t>(q - floor) >= ring.size()) grow(q - floor + 1, floor);
    return ring[static_cast<size_t>(base + q) & (ring.size() - 1)];
  }
  void grow(int64_t need, int64_t floor);
};

// Byte recovery over one burst's waves, which come a piece at a time: every attempt whose
// outcome the waves held so far decide is made as they come, and the rest once the burst is
// known to end. The bytes are exactly those of the whole burst's recovery.
struct burst_recovery {
  int32_t baud = 300, gap_limit = 0, threshold = 0;
  std::vector<int16_t> waves;  // the burst's entries first .. first + held - 1, then room
  int64_t first = 0;
  int64_t held = 0;
  int64_t attempt = 0;  // where the next attempt begins
  start_memory memory;

  std::vector<uint8_t>* out = nullptr;
  std::vector<int64_t>* starts = nullptr;  // with positions
  int64_t summed = 0;       // the entry ...
  int64_t summed_frame = 0;  // ... and the frame where it begins

  // Starts a burst whose first wave begins at frame.
  void begin(std::vector<uint8_t>& into, std::vector<int64_t>* starts_into, int64_t frame);
  // Room for n entries after those held; valid until the next call.
  int16_t* room(int64_t n);
  void wrote(int64_t n) { held += n; }
  int64_t count() const { return first + held; }
  // Recovers what the waves held decide; with last, the burst ends after them, and the next
  // burst may begin.
  void work(bool last);
};

// ---- a reading calibrated elsewhere (live.cpp) ----

// read_samples, calibrated from the histogram given (histogram_size(rate) counters, counted but
// not smoothed) instead of the samples' own: for a recording read in stretches as it comes,
// which keeps the calibration of its first seconds. Returns the bytes of the reading, or -1 as
// read_samples does.
int32_t read_samples_calibrated(tape_reading& reading, std::vector<uint8_t>& samples, int32_t rate,
                                int32_t baud, int32_t smoothing, int32_t mid, int32_t threshold,
                                std::vector<int64_t> histogram);
