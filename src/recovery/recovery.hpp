// Worn tapes, whole: a recording read every way the program knows, the readings lined up by
// where their bytes lie and combined into one tape image, several takes of one tape pooled block
// by block, and a report of where every block lies and where it came from.
//
// How a tape is recovered:
//   1. Readings (readings.cpp): the standard decoder as the run asks for it, the standard
//      decoder on each channel of a stereo recording alone and with a stronger smoothing, the
//      matched decoder, and the matched decoder on each channel alone; in threads.
//   2. Alignment (align.cpp): every byte of every reading placed in a slot by the frame where
//      its start bit begins, one slot per byte of the tape; and, per slot and reading, what the
//      reading says of it: a byte in step with its neighbours or out of step, no byte (one
//      there would overlap a byte of its own, or it heard no tone there), or nothing.
//   3. Vote (vote.cpp): per slot, the byte (or no byte) the readings agree on, each reading
//      weighed by how often it agrees with the others nearby, ties broken by confidence.
//   4. Combination (combine.cpp): at 300 baud every block is kept whole from a reading in which
//      both of its sums hold, at 1200 baud a record from a reading in which its structure holds
//      and which frames its bytes right (where the vote breaks it), and the rest comes from the
//      vote; at 600 baud all of it does.
//   5. Takes (merge.cpp): the combined tapes of several recordings of one tape, block matched to
//      block by what identifies it, each kept from a take in which it reads right.
//   After 4 and after 5, repair (repair.cpp): a 300-baud block whose sums still fail is mended
//      where turning one or two of its least sure bits (by the matched decoder's margins) makes
//      both sums hold and no other turn comes near it in likelihood; its verdict says so.
//   6. Report (report.cpp): one line per block or record, and a summary.
// Every stage hands the next one values; only the report prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/input_file.hpp"
#include "demodulator/reading.hpp"

// The ways a recording is read, in the order they are tried and preferred where they tie.
enum class reading_way : uint8_t {
  standard,        // the standard decoder with the run's settings, as without -best
  standard_left,   // the same on the left channel of a stereo recording alone
  standard_right,  // ... and on the right
  smoothed,        // the standard decoder with a stronger smoothing, for hiss
  matched,         // the matched decoder (-matched)
  matched_left,    // the matched decoder on each channel alone
  matched_right,
};

// The way's name in the report: "standard", "standard-left", "smoothed", "matched-right", ...
const char* reading_way_name(reading_way way);

struct way_reading {
  reading_way way = reading_way::standard;
  tape_reading reading;
};

// The settings of a run that -best reads with.
struct best_settings {
  int32_t baud = 300;
  int32_t smoothing = 3;
  int32_t mid = 1400;
  int32_t threshold = -1;
  bool display = false;  // the standard reading prints its picture, as without -best
};

// How much more the smoothed reading smooths than the run's own smoothing (in samples at 44100
// Hz): 3 + 6 = 9 keeps every byte of the clean recordings and reads hiss of a few dB more.
inline constexpr int32_t smoothing_for_hiss = 6;

// Reads an opened recording every way into readings (replaced), the standard reading first.
// The standard reading is read exactly as without -best, with its messages: when it fails the
// result is -1 and nothing else is read. The others come from the frames as stored, loaded
// once, and print nothing; one that cannot be made (a rate the matched decoder does not take)
// is left out. Nothing looks at the bytes' doubts but at 300 baud: elsewhere none are kept.
// Returns the readings made. Where the standard reading is made, made (if given) is called once
// with the readings of the standard decoder, in the order readings will hold them, as soon as
// they are all made: on the thread that made them while the matched decoder may still read, or
// here before the return. They stay as they are for the call only; an exception it throws is
// handed on once every reading has ended.
using standard_readings_made = std::function<void(const std::vector<const way_reading*>&)>;
int32_t read_every_way(input_file& input, const best_settings& settings,
                       std::vector<way_reading>& readings,
                       const standard_readings_made& made = {});

// -- Combined tapes ---------------------------------------------------------------------------

// Where a byte of a combined tape image came from.
inline constexpr int32_t from_vote = -1;

struct byte_origin {
  int64_t frame = 0;    // where its start bit begins in its take's recording
  int32_t take = 0;     // the recording (index in the run's takes)
  int8_t reading = 0;   // the reading (index in its take's readings, at most 8) it was kept from;
                        // for a voted byte, the most trusted of the readings that read it so
  bool voted = false;   // it came from the vote, not from a block kept whole
  uint8_t present = 0;  // the readings that read a byte there
  uint8_t agreeing = 0; // of them, those that read this one
  uint8_t alike = 0;    // those readings as bits: bit r for the reading of index r (up to 8)
  uint8_t flipped = 0;  // the bits a repair from the block's sums turned (bit j for 2^j)

  // Its least sure bits, from the surest reading with confidences that read it; none (no_bit)
  // when no such reading read it. Kept field by field: a million bytes of an hour's tape take
  // 32 bytes each so, where a byte_doubt among them would make them 40.
  byte_doubt doubt() const {
    byte_doubt d;
    d.bit[0] = doubt_bit[0];
    d.bit[1] = doubt_bit[1];
    d.margin[0] = doubt_margin[0];
    d.margin[1] = doubt_margin[1];
    d.rest = doubt_rest;
    return d;
  }
  void set_doubt(const byte_doubt& d) {
    doubt_bit[0] = d.bit[0];
    doubt_bit[1] = d.bit[1];
    doubt_margin[0] = d.margin[0];
    doubt_margin[1] = d.margin[1];
    doubt_rest = d.rest;
  }

 private:
  uint8_t doubt_bit[2] = {no_bit, no_bit};
  float doubt_margin[2] = {0.0f, 0.0f};
  float doubt_rest = 0.0f;
};
static_assert(sizeof(byte_origin) <= 32);

enum class block_verdict : uint8_t {
  sums_right,
  header_sum_wrong,
  data_sum_wrong,
  both_sums_wrong,
  cut_short,   // 300 baud: the block runs past the image's end; 1200: a range does
  no_sums,     // a 1200-baud record, read whole
  repaired_one_bit,   // 300 baud: both sums hold once its least sure bit was turned
  repaired_two_bits,  // ... once its two least sure bits that make them hold were turned
  bits_weighed,       // -merge, 300 baud: both sums hold once its bits were weighed across takes
};

// The verdict's words in the report: "sums right", "header sum wrong", ...
const char* block_verdict_text(block_verdict verdict);

// -merge: a block of the merged tape as one take read it, the block `block` of that take's own
// combined tape (its place and verdict there).
struct block_version {
  int32_t take = 0;
  size_t block = 0;
};

// One block (300 baud) or record (1200 baud) of a combined tape image, in image order: what the
// report prints, and what a picture of the tape draws.
struct kept_block {
  size_t at = 0;                 // its sync byte's offset in the image
  size_t end = 0;                // one past its last byte
  int32_t take = 0;              // the recording it came from
  int32_t reading = from_vote;   // the reading it was kept whole from, or from_vote
  int32_t closest = 0;           // for a voted block: the reading that reads most of it alike
  int64_t first_frame = 0;       // its sync byte's start bit, in its take's recording
  int64_t end_frame = 0;         // the end of its last byte there
  block_verdict verdict = block_verdict::sums_right;
  int32_t readings = 0;          // the readings of its take
  int32_t agreeing = 0;          // the fewest of them that read any one of its bytes alike
  int32_t disputed = 0;          // its bytes on which the readings disagreed
  int32_t takes_with_it = 1;     // -merge: the takes in which it was found
  bool several_takes = false;    // -merge: voted byte by byte across takes
  bool weighed = false;          // -merge: its bits weighed across takes (several_takes too)
  std::vector<block_version> versions;  // -merge: the block in every take found to have it, in
                                        // order of take; empty for what no take's block became
};

struct combined_tape {
  int32_t baud = 300;
  std::vector<uint8_t> image;
  std::vector<byte_origin> origin;  // per image byte
  std::vector<kept_block> blocks;   // the blocks or records parsed from image
  std::vector<int32_t> take_readings;  // per take: how many readings it was read in
  int64_t dropped = 0;              // slots where some reading read a byte and the vote none
  std::vector<int32_t> lone_takes;  // -merge: takes that share no block with the takes before
};

// What a recording itself shows, whatever its blocks hold: how loud it is and whether it clips,
// its offset, the hiss between bursts, how fast and how steadily the tape played, and whether
// the two channels of a stereo recording carry the same signal.
struct capture_figures {
  bool measured = false;   // false: the samples could not be read again; nothing below holds
  bool written = false;    // every sample lies at an end of the scale: a square wave written
                           // by a program, not a capture
  double peak = 0.0;       // the largest sample, of full scale (0 .. 1), the louder channel's
  double clipped = 0.0;    // the share of frames with a sample at either end of the scale
  double offset = 0.0;     // the mean sample less the centre, of full scale (-1 .. 1)
  bool has_gaps = false;   // there are stretches between or around the blocks to measure
  double noise_db = 0.0;   // the RMS level there, in dB of full scale
  double tone_db = 0.0;    // the RMS level where bytes were read, in dB of full scale
  bool has_speed = false;  // a reading of the standard decoder timed the tone
  double speed = 1.0;      // the median speed it timed (1: nominal)
  double wow = 0.0;        // half the spread of the middle 90 % of its speeds, a fraction
  bool stereo = false;
  double channels_alike = 1.0;  // the correlation of left and right within the tone (-1 .. 1)
  double right_to_left = 1.0;   // the right channel's RMS within the tone over the left's
};

// Measures a recording in one more pass over its samples, with the bytes read at baud by the
// reading of the standard decoder that read the most of them, and the speeds of the steadiest
// one. Prints nothing; figures.measured is false when it cannot be read again.
capture_figures measure_capture(input_file& input, const std::vector<way_reading>& readings,
                                int32_t baud);

// The same in two steps: what the pass needs of the readings, taken from them at once (the
// readings of the standard decoder, in the order the readings hold them; the others are passed
// over), and the pass, which then looks at them no more and may run while they are combined,
// or while the matched decoder still reads.
struct frame_stretch {
  int64_t first, end;
};
struct capture_plan {
  bool any = false;                 // there were readings to plan from
  int32_t rate = 0;                 // the rate of the reading that tells the tone
  std::vector<frame_stretch> tone;  // where it read bytes one after another, in order
  bool has_speed = false;           // as in capture_figures
  double speed = 1.0;
  double wow = 0.0;
};
capture_plan plan_capture(const std::vector<const way_reading*>& readings, int32_t baud);
capture_figures measure_capture(input_file& input, const capture_plan& plan);

// The capture figures as the report's line ("capture of side-a.wav: peak -3 dB, ..."), then a
// line of advice for each figure that is off ("clipped 2 % of the time: record 6 dB lower");
// nothing when they were not measured. Without line ends.
std::vector<std::string> capture_report(const std::string& name, const capture_figures& figures);

// Where a block of a combined tape lies in the recording it was kept from: from the first byte
// of its leader (where that leader was read in the same take) to the last frame of its last
// byte. The report and the picture both give these frames.
struct block_frames {
  int64_t first = 0;
  int64_t last = 0;
};
block_frames kept_block_frames(const combined_tape& tape, size_t block);
// kept_block_frames of every block of a tape, in order.
std::vector<block_frames> kept_blocks_frames(const combined_tape& tape);

// The record of one take for the report: its name, rate, the ways it was read, what the
// recording itself shows, and where the blocks of its own combination lie (kept_blocks_frames):
// with -merge a block kept from this take is placed where this take has it, as the picture
// places it, leader and all.
struct take_info {
  std::string name;
  int32_t rate = 44100;
  std::vector<reading_way> ways;
  capture_figures capture = {};
  std::vector<block_frames> frames = {};
};

// Lines up the readings of one recording and combines them (see the outline above). take is
// the index written into the origins. Prints nothing.
combined_tape combine_readings(const std::vector<way_reading>& readings, int32_t baud,
                               int32_t take);
// The same, taking the bytes of the matched decoder's readings into the combination instead of
// copying them: their bursts keep their frames and speeds, and lose their bytes, starts,
// confidences and doubts (what the capture's figures and the picture use of a reading stays).
// The readings of the standard decoder are only read, and may be read meanwhile.
combined_tape combine_readings_taking(std::vector<way_reading>& readings, int32_t baud,
                                      int32_t take);

// Pools the combined tapes of several takes of one tape: blocks matched by tape name, type,
// number, address and length (records by name and addresses), each kept from a take in which
// it reads right, once, in tape order; blocks found in one take only are kept too. Prints
// nothing.
combined_tape merge_takes(const std::vector<combined_tape>& takes, int32_t baud);

// What a combined or merged tape came to, the report's summary line without its line end: "9 of
// 9 blocks read right", "7 of 9 blocks read right, 1 repaired from the sums", "1 record read
// alike by every reading (no sums at 1200 baud)", "no block found".
std::string report_summary(const combined_tape& tape);

// The report's header row and its rows, one a block or record, each without its line end: the
// fields are separated by tabs, and no field holds a tab or a line end (see report.cpp).
std::string report_header();
std::vector<std::string> report_rows(const combined_tape& tape,
                                     const std::vector<take_info>& takes);

// The agreement field of a block of tape, without the takes it was found in: "read right by 3
// of 3 readings", "read alike by every reading", "read alike by 2 of 3 readings, 5 bytes
// disputed".
std::string report_agreement(const combined_tape& tape, const kept_block& block);

// What to do next: a line for each stretch of a recording to record again, neighbouring bad
// blocks as one ("record again 3:12-3:25: GAME  .B.7, GAME  .B.8"), then each take's capture
// report. Without line ends.
std::vector<std::string> report_advice(const combined_tape& tape,
                                       const std::vector<take_info>& takes);

// Prints the report of a combined or merged tape on out: the header row and the rows (neither
// when there is no block), the takes that share no block with the others, the summary and the
// advice. Returns the lines printed.
int32_t print_report(std::FILE* out, const combined_tape& tape,
                     const std::vector<take_info>& takes);

// Whether path names a device or a FIFO (following links): a report is written into it as it
// stands, and it is not an output to remove.
bool report_file_is_special(const std::string& path);
// -report FILE: the report's header row and rows as tab-separated values, for scripts. Creates
// path anew holding the header row (whatever the name stood for, a link included, is removed,
// never written through; a device or a FIFO is written into), and returns its descriptor, or -1
// when it cannot be made.
int report_file_create(const std::string& path);
// Appends the rows of a tape's report to a report file. False when they cannot be written.
bool report_file_add(int fd, const combined_tape& tape, const std::vector<take_info>& takes);
