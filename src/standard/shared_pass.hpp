// Several readings of the standard decoder from one pass over a recording: each channel alone,
// the mix, with smoothings of their own, fed from frames read once instead of once a reading.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "demodulator/reading.hpp"
#include "wavfile/pcm.hpp"

// One reading to make: a channel (0 or 1) alone or the mix of both (-1), and its smoothing.
struct shared_way {
  int32_t channel = -1;
  int32_t smoothing = 3;
};

// Reads source (opened by pcm_open, at any frame) every way in ways into readings (resized to
// one a way), exactly as read_source reads each of them: returns per way what read_source
// returns. The frames are read once, a piece at a time, and handed to every way's decoder, each
// on a thread of its own (by itself afterwards where no thread can be had); a few pieces are
// held at most, so memory does not grow with the recording, and each decoder holds a smaller
// window of its crossings than it would alone (spilling more; the reading is the same). A way
// whose decoder would read the recording again (it could not keep what it needed) reads it
// again by itself afterwards.
std::vector<int32_t> read_source_shared(std::vector<tape_reading>& readings,
                                        const pcm_source& source,
                                        std::span<const shared_way> ways, int32_t baud,
                                        int32_t mid, int32_t threshold);
