// The stages of recovery.hpp's outline, for the files that make them and their tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "demodulator/reading.hpp"
#include "recovery/recovery.hpp"

namespace recovery {

// A reading's bytes in one list, each with where it lies and its burst. The lists are views:
// of the flat reading's own copies, or, for a reading whose bytes lie in one burst already in
// order, of that burst itself (which must then outlive the flat reading and stay as it is).
struct flat_reading {
  std::span<const uint8_t> bytes;
  std::span<const int64_t> starts;
  std::span<const float> confidence;  // per byte, when has_confidence; 0 where a burst gives none
  std::span<const byte_doubt> doubt;  // per byte, when has_doubt; no_bit where a burst gives none
  std::vector<size_t> burst_begin;    // per burst: the index of its first byte
  std::vector<int64_t> burst_first, burst_last;  // per burst: its first and last frame
  bool has_confidence = false;    // the decoder gives one (else confidence is empty)
  bool has_doubt = false;         // the decoder gives doubts (else doubt is empty: no_bit)
  // Readings of one family (one decoder on one signal, smoothed differently) make the same
  // mistakes: in a vote their claims count as one. The index of the family's first reading.
  size_t family = 0;
  // The byte's confidence, 0 where the decoder gives none.
  float confidence_of(size_t i) const { return has_confidence ? confidence[i] : 0.0f; }
  // The index of the burst byte i lies in.
  size_t burst_of(size_t i) const {
    return static_cast<size_t>(std::upper_bound(burst_begin.begin(), burst_begin.end(), i) -
                               burst_begin.begin()) - 1;
  }
  // Read by the standard decoder (on the mix, a channel, or smoothed); the run's own standard
  // reading is the first reading of a combination when there is one.
  bool standard_decoder = false;

  // The copies the views show, when they are copies.
  std::vector<uint8_t> own_bytes;
  std::vector<int64_t> own_starts;
  std::vector<float> own_confidence;
  std::vector<byte_doubt> own_doubt;

  flat_reading() = default;
  flat_reading(flat_reading&&) = default;  // a vector's storage stays where it is when moved
  flat_reading& operator=(flat_reading&&) = default;
  flat_reading(const flat_reading&) = delete;  // the views would show the original's copies
  flat_reading& operator=(const flat_reading&) = delete;
};

// Runs work(0), ..., work(count - 1) side by side, on as many threads as the cores the process
// may run on (here, one after the other, where no thread can be had); each must touch only what
// is its own. An exception in any of them (memory running out) is handed on once all have ended.
void side_by_side(size_t count, const std::function<void(size_t)>& work);

// Hands the pages of memory freed and held for reuse back to the system, where the C library
// keeps them (glibc); nothing elsewhere.
void give_back_freed_memory();

flat_reading flatten(const tape_reading& reading, size_t family, bool standard_decoder);
// The same, emptying the reading's bytes, starts, confidences and doubts burst by burst as they
// are taken (its bursts keep their frames and speeds), so the two are never both held whole.
flat_reading flatten_taking(tape_reading& reading, size_t family, bool standard_decoder);

// What a reading says about one slot.
enum class claim : uint8_t {
  abstains,   // it cannot tell: no byte there, but its bytes around it are out of step
  none,       // no byte there: outside its bursts, or a byte there would overlap one of its
              // own that is in step
  silent,     // no byte there: it heard no tone there, in a short gap between two of its
              // bursts (weaker: a decoder may lose a faint tone that another still reads)
  in_step,    // a byte there, one byte from its neighbours in its burst
  half_step,  // a byte there, one byte from one neighbour, out of step with the other
  stray,      // a byte there, out of step with its neighbours
};

// The readings lined up: slot after slot in the order of the tape, each holding at most one
// byte of each reading, those whose start bits lie within a tolerance of the slot's first.
struct alignment {
  size_t readings = 0;
  int64_t byte_frames = 0;           // one byte (11 bits) in frames, as the readings space them
  std::vector<int64_t> frame;        // per slot: the earliest start in it
  std::vector<int32_t> entry;        // slot * readings + r: r's byte there, or -1
  std::vector<claim> claims;         // slot * readings + r
  int64_t tolerance = 1;             // a byte's start lies less than this from its slot's frame
  size_t slots() const { return frame.size(); }
};

// The slot byte i of reading r lies in, found by its start (no table of them is kept: an hour
// read seven ways has millions of bytes).
size_t slot_of(const alignment& aligned, std::span<const flat_reading> readings, size_t r,
               size_t i);

// Lines up the readings of a recording at rate and baud. Readings without a byte take no part
// (every claim of theirs is abstains).
alignment align_readings(std::span<const flat_reading> readings, int32_t rate, int32_t baud);

// The vote's outcome at one slot.
inline constexpr int16_t no_byte = -1;
struct slot_choice {
  int16_t value = no_byte;  // the byte, or no_byte
  uint8_t present = 0;      // readings with a byte in the slot
  uint8_t agreeing = 0;     // of them, those that read value
  int32_t reading = -1;     // the most trusted reading that read value (-1 with no_byte)
};

// Votes every slot: each reading's claim weighed by how often, in the slots around, it agrees
// with the outcome (refined a few times from an unweighted start), a stray byte less than a
// byte in step and an unsure byte less than a sure one; a family's claims on one value count
// once. Equal scores go to the value with the surest byte, then to the earliest reading.
// The standard reading (readings[0], when it is of the standard decoder) is guarded: where
// another reading of the standard decoder confirms it nearby and a reading of another decoder
// disagrees with it wildly there, that reading's claims do not count.
std::vector<slot_choice> vote_slots(const alignment& aligned,
                                    std::span<const flat_reading> readings);

// Whether reading r's byte in slot s (if it has one) shows that its framing went wrong: it is not
// one byte from both its neighbours (the stop bits were not where they belong, or bytes were
// lost around it), or its decoder read its start or a stop bit the wrong way (a confidence
// below 0).
bool misframed(const alignment& aligned, std::span<const flat_reading> readings, size_t s,
               size_t r);

// Appends the bytes the vote found in slots [from, to) to a tape, with their origins.
void append_voted(combined_tape& tape, const alignment& aligned,
                  std::span<const slot_choice> votes, std::span<const flat_reading> readings,
                  size_t from, size_t to, int32_t take);

// Fills in a tape's blocks from its image and origins, once they are assembled.
void describe_blocks(combined_tape& tape);

// Makes sure the 300-baud blocks kept at the offsets in kept_at are found where they lie when
// the image is split: leaves out voted sync bytes whose blocks run into them, and puts a leader
// byte between two kept blocks that touch (the extractor passes over the byte after a block).
// kept_at is kept up to date.
void keep_blocks_findable(combined_tape& tape, std::vector<size_t>& kept_at);

// -- Repair from the sums (repair.cpp) --------------------------------------------------------

// The least sure bits of the byte the readings read as value in slot s: those of the reading
// with confidences that is surest of its weakest bit, or none (no_bit) where no such reading
// read value there.
byte_doubt slot_doubt(const alignment& aligned, std::span<const flat_reading> readings, size_t s,
                      uint8_t value);

// Mends the 300-baud blocks of a tape whose sums fail where turning one or two of their least
// sure bits (by the doubts of their bytes' origins) makes both sums hold, and no other turn of
// at most two bits that does comes near it in likelihood. A block with a byte no reading gave
// confidences for is left as it is, and so are the sync and length bytes. The bits turned are
// marked in the origins (describe_blocks gives such a block a verdict of its own). Returns the
// blocks mended.
int32_t repair_blocks(combined_tape& tape);

// The odds that a bit read with this margin was read wrong, as the repair reckons them.
double wrong_bit_odds(float margin);
// Whether sums that hold confirm a block made without them (its bits weighed across takes):
// wrong_bits is the sum of log(1 + odds) over its bits, each bit's odds of being wrong; true
// where the block is far likelier right than wrong with sums that hold by chance.
bool sums_confirm(double wrong_bits);

// -- Bits weighed across takes (soft.cpp) -----------------------------------------------------

// The byte several takes read at one place, each bit the sign of their evidence added up (each
// take's margins, weighed by the share of its readings that read the byte so), and its doubts
// from the sums; no doubts (no_bit) unless every take's byte came with margins. wrong_bits: the
// sum over its bits of log(1 + the odds that the bit is wrong), by the summed margins.
struct weighed_byte {
  uint8_t value = 0;
  byte_doubt doubt = {};
  double wrong_bits = 0.0;
};
weighed_byte weigh_bits(std::span<const uint8_t> values, std::span<const byte_origin> origins);

}  // namespace recovery
