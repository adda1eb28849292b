// One pass over a recording for several readings of the standard decoder. A feed reads the
// frames a piece at a time into a ring of a few pieces; each way's decoder, on a thread of its
// own, takes every piece in turn and reduces it to its own samples (a channel or the mix) as
// pcm_read_channel8 and pcm_read_mono8 would, so its samples, and its reading, are those of
// read_source. A piece is read again into only once every decoder still reading is past it.
// The decoders read a recording once from its start (they keep or spill what they need); one
// that asks to start again, which the feed cannot do, is read again by itself afterwards.
#include "standard/shared_pass.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "standard/standard.hpp"
#include "wavfile/reduce.hpp"

namespace {

constexpr int64_t piece_frames = 65536;
constexpr size_t ring_pieces = 8;

struct frame_feed {
  pcm_source source;
  int32_t frame_bytes = 1;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> ring;
  std::vector<int64_t> frames_in;  // per place in the ring: the frames of the piece held there
  int64_t read_pieces = 0;         // pieces read so far (piece k lies at k % ring_pieces)
  bool ended = false;              // no piece comes after read_pieces (the input's end, or an error)
  std::vector<int64_t> wanted;     // per way: the piece it takes next; max once it reads no more

  // Reads pieces until the input ends, each once every way still reading is past the piece
  // it replaces.
  void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] {
          return *std::min_element(wanted.begin(), wanted.end()) >
                 read_pieces - static_cast<int64_t>(ring_pieces);
        });
        if (*std::min_element(wanted.begin(), wanted.end()) ==
            std::numeric_limits<int64_t>::max()) {
          ended = true;  // every way has read what it reads
          return;
        }
      }
      // The place is free: no way reads it until the piece is published below.
      const size_t at = static_cast<size_t>(read_pieces % static_cast<int64_t>(ring_pieces));
      const int64_t got = pcm_read_frames(source, ring[at].data(), piece_frames);
      std::lock_guard<std::mutex> held(lock);
      if (got <= 0) {
        ended = true;
        changed.notify_all();
        return;
      }
      frames_in[at] = got;
      ++read_pieces;
      if (got < piece_frames) ended = true;  // the input ended early
      changed.notify_all();
      if (ended) return;
    }
  }

  // Way k reads no more: the pieces need not wait for it.
  void leave(size_t k) {
    std::lock_guard<std::mutex> held(lock);
    wanted[k] = std::numeric_limits<int64_t>::max();
    changed.notify_all();
  }
};

// The samples of one way, from the feed.
struct fed_reader final : sample_reader {
  frame_feed& feed;
  size_t way = 0;
  int32_t channel = -1;
  int64_t piece = 0;   // the piece being taken
  int64_t offset = 0;  // frames of it taken
  bool read_any = false;
  bool wanted_restart = false;

  fed_reader(frame_feed& f, size_t k, int32_t c) : feed(f), way(k), channel(c) {}

  bool read(uint8_t* into, size_t n) override {
    read_any = read_any || n > 0;
    auto left = static_cast<int64_t>(n);
    while (left > 0) {
      int64_t frames = 0;
      size_t at = 0;
      {
        std::unique_lock<std::mutex> held(feed.lock);
        feed.changed.wait(held, [&] { return feed.read_pieces > piece || feed.ended; });
        if (feed.read_pieces <= piece) return false;  // the recording ends before them
        at = static_cast<size_t>(piece % static_cast<int64_t>(ring_pieces));
        frames = feed.frames_in[at];
      }
      const int64_t take = std::min(left, frames - offset);
      const uint8_t* from = feed.ring[at].data() + offset * feed.frame_bytes;
      if (channel < 0)
        reduce_to_mono8(from, take, feed.source.bits, feed.source.channels, into);
      else
        reduce_channel8(from, take, feed.source.bits, feed.source.channels, channel, into);
      into += take;
      left -= take;
      offset += take;
      if (offset == frames) {
        std::lock_guard<std::mutex> held(feed.lock);
        ++piece;
        offset = 0;
        feed.wanted[way] = piece;
        feed.changed.notify_all();
      }
    }
    return true;
  }

  // Only before the first sample: the feed goes one way.
  bool restart() override {
    if (!read_any) return true;
    wanted_restart = true;
    return false;
  }
};

bool way_readable(const pcm_source& source, int32_t channel) {
  return channel >= -1 && channel < source.channels && source.frames > 0 && source.has_rate &&
         source.rate <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
}

}  // namespace

std::vector<int32_t> read_source_shared(std::vector<tape_reading>& readings,
                                        const pcm_source& source,
                                        std::span<const shared_way> ways, int32_t baud,
                                        int32_t mid, int32_t threshold) {
  readings.assign(ways.size(), {});
  std::vector<int32_t> result(ways.size(), -1);
  frame_feed feed;
  feed.source = source;
  pcm_rewind(feed.source);
  feed.frame_bytes = pcm_frame_bytes(feed.source);
  feed.ring.assign(ring_pieces,
                   std::vector<uint8_t>(static_cast<size_t>(piece_frames * feed.frame_bytes)));
  feed.frames_in.assign(ring_pieces, 0);
  feed.wanted.assign(ways.size(), std::numeric_limits<int64_t>::max());
  std::vector<size_t> fed;  // the ways the feed serves
  for (size_t k = 0; k < ways.size(); ++k)
    if (way_readable(source, ways[k].channel)) {
      feed.wanted[k] = 0;
      fed.push_back(k);
    }
  std::vector<fed_reader> readers;
  readers.reserve(ways.size());
  for (size_t k = 0; k < ways.size(); ++k) readers.emplace_back(feed, k, ways[k].channel);
  std::vector<std::exception_ptr> failures(ways.size() + 1);
  // Several decoders side by side each hold a window of a quarter of the codes one decoder
  // alone holds, and spill the rest: the same reading, in a quarter of the memory.
  stream_limits limits;
  limits.codes /= 4;
  auto decode = [&](size_t k) {
    try {
      std::vector<uint8_t> scratch;
      result[k] = decode_reader(scratch, &readings[k], readers[k], source.frames,
                                static_cast<int32_t>(source.rate), baud, ways[k].smoothing, mid,
                                threshold, limits);
    } catch (...) {
      failures[k] = std::current_exception();
    }
    feed.leave(k);
  };
  std::vector<std::thread> threads;
  std::vector<size_t> alone;  // no thread could be had: read by itself afterwards
  for (size_t k : fed) {
    try {
      threads.emplace_back(decode, k);
    } catch (const std::system_error&) {
      feed.leave(k);
      readers[k].wanted_restart = true;
      alone.push_back(k);
    }
  }
  try {
    feed.run();
  } catch (...) {
    failures.back() = std::current_exception();
    std::lock_guard<std::mutex> held(feed.lock);
    feed.ended = true;
    feed.changed.notify_all();
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
  for (size_t k = 0; k < ways.size(); ++k) {
    if (!way_readable(source, ways[k].channel)) continue;  // read_source refuses it too
    if (result[k] >= 0 || !readers[k].wanted_restart) continue;
    pcm_source own = source;
    result[k] = read_source(readings[k], own, ways[k].channel, baud, ways[k].smoothing, mid,
                            threshold);
  }
  return result;
}
