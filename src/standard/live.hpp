// Reading a recording as it comes in (-live): the standard decoder, run on the stretch of the
// recording after the last burst it handed on, again each time a little more has come, so that
// each burst is handed on as soon as its end is certain rather than once the recording ends.
//
// The standard decoder calibrates on the whole recording; this one on its first seconds of tone
// (live_calibration_seconds of half-waves of either tone), and keeps that calibration. Before
// then nothing is read; a recording that ends sooner is calibrated on all of it. The conditioning
// looks only forward (each smoothed sample and each baseline value is made from the samples at
// and after it), so a stretch that starts just after a burst conditions exactly as the whole
// recording does there, and with the same calibration the bursts are those of the whole
// recording. Where the two can differ: the calibration (a tape whose speed drifts, or whose first
// seconds are not the tape's own tone); a stretch of more than live_idle_seconds without a burst
// that yields bytes, of which only the last live_idle_seconds are kept for the next reading.
#pragma once

#include <cstdint>
#include <functional>

#include "common/input_file.hpp"
#include "demodulator/reading.hpp"

// The tone a live reading gathers before it calibrates, in seconds of half-waves.
inline constexpr int32_t live_calibration_seconds = 3;
// How much of a stretch without any burst a live reading keeps for its next reading.
inline constexpr int32_t live_idle_seconds = 2;

// Reads the recording of input as it comes (a pipe is read as it is written, a file where it
// lies), calling take for each burst that yields bytes, in order, as soon as its end is certain
// (at the end of the recording for the last ones), with frames counted from the recording's
// first. reading receives every burst handed on and the recording's rate and length. Messages as
// decode_wav's: "Cannot open %s\n", "Cannot decode %s: ...\n". Returns the bytes of the reading;
// -1 when the recording cannot be loaded or decoded, or when a read fails on the way (after the
// bursts read until then are handed on; "Cannot decode %s: a read failed\n" or "... more than 4
// GiB from a pipe or device\n"); -2, printing nothing, when take returns false, which ends the
// reading there. Unless keep_input is set (for a second look at the recording, as the picture
// takes), a pipe's bytes are let go of as they are read, so that memory stays flat however long
// the capture runs.
int32_t read_live(tape_reading& reading, input_file& input, int32_t baud, int32_t smoothing,
                  int32_t mid, int32_t threshold,
                  const std::function<bool(const burst_reading&)>& take, bool keep_input = false);
