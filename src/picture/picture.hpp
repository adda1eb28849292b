// A picture of a tape: per recording (a take), a time axis, the level of its tone, the speed the
// decoder measured along it, every block or record as a box coloured by its verdict, and marks
// where readings disagreed. It is built in two stages: what is drawn, as values (the take's
// levels, speeds, bursts, boxes and marks, each placed by its frames), and the SVG writer, which
// lays those values out as text. A take's values come from a reading (describe_reading) and the
// recording's own samples (the level meter); a combiner of several readings or takes fills the
// same values, with the verdicts and marks of its choices.
//
// Size. Levels and speeds are drawn at picture_columns points a take, whatever its length; boxes,
// bursts and marks are drawn one by one up to a cap a take, past which neighbours share a shape.
// So a picture holds at most about 300 KB a take whatever it holds (ten thousand false blocks of
// noise and as many marks: 256 KB); a one-hour tape of 300 blocks takes about 140 KB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/input_file.hpp"
#include "demodulator/reading.hpp"

// The columns of a take's plot: one pixel each, and one level and speed value each.
inline constexpr int32_t picture_columns = 1000;
// Where frame 0 of every take lies, in pixels from the picture's left edge.
inline constexpr int32_t picture_left = 90;

// What a box's colour says about its block or record.
enum class box_verdict {
  sums_right,        // both sums hold
  header_sum_wrong,  // the header sum does not hold (the data sum may not either)
  data_sum_wrong,    // the header holds, the data sum does not
  cut_short,         // the recording ends inside it
  no_sums,           // a 1200-baud record, which carries none: read as it came
  not_a_file,        // read, but holding no file (another block type, a name with control bytes)
  elsewhere,         // wrong here, and read right by another reading or take
};

// A block or record, over the frames it occupies (its leader included).
struct picture_box {
  int64_t first_frame = 0;
  int64_t last_frame = 0;
  box_verdict verdict = box_verdict::sums_right;
  std::string label;  // the listing text ("HELLO .B.1 0600 256"), as the tape has it
  std::string note;   // what the verdict means here ("data sum wrong (H:12 A:34)")
};

// A stretch of tone that a reading took bytes from.
struct picture_burst {
  int64_t first_frame = 0;
  int64_t last_frame = 0;
  int64_t bytes = 0;
};

// A place to look at: readings disagreed there, or a byte was voted.
enum class mark_kind { disagreement, vote };

struct picture_mark {
  int64_t frame = 0;
  mark_kind kind = mark_kind::disagreement;
  std::string note;
};

// The level of the tone in one column: the quietest and the loudest 5 ms of it, each as the RMS
// of its samples about their mean (the louder channel's), a fraction of full scale (0 .. 1). A
// steady tone has both alike; a dropout pulls the quietest down, silence both.
struct level_column {
  float quiet = 0.0f;
  float loud = 0.0f;
};

struct picture_take {
  std::string name;   // the recording's file name, as given
  int32_t rate = 0;   // frames per second
  int64_t frames = 0;
  std::vector<level_column> levels;    // picture_columns, evenly over the frames; empty: unknown
  std::vector<speed_reading> speeds;   // in order of frame
  std::vector<picture_burst> bursts;   // in order of frame
  std::vector<picture_box> boxes;      // in tape order
  std::vector<picture_mark> marks;
};

struct tape_picture {
  std::string title;    // what the picture is of, e.g. "side-a.wav"
  std::string reading;  // how the takes were read, e.g. "300 baud, standard decoder"
  std::vector<picture_take> takes;
};

// The take of a recording named name that reading holds, read at baud: its bursts and speeds,
// and at 300 baud its blocks (parse_300), at 1200 baud its records (parse_1200), each with its
// listing text and verdict, placed at the frames of its bytes. Levels are left empty. Prints
// nothing.
picture_take describe_reading(const std::string& name, const tape_reading& reading, int32_t baud);

// The level meter: the levels of a recording fed to it as stored, a piece at a time, in
// interleaved frames of 8-bit unsigned or 16-bit signed little-endian samples, one or two
// channels (bits other than 16 count as 8, channels other than 2 as 1, as the WAV reader takes
// them), over a recording of frames frames at rate.
struct level_meter {
  int32_t bits = 8;
  int32_t channels = 1;
  int64_t frames = 0;
  int64_t windows = 1;       // 5 ms each, or a little more: they tile the frames evenly
  int64_t window = 0;        // the window being summed
  int64_t window_start = 0;  // its frames
  int64_t window_end = 0;
  int64_t next = 0;          // the frame the next fed byte begins
  std::vector<uint8_t> partial;  // the bytes of a frame split between two pieces
  // The window being summed, per channel, in the samples' own steps (8-bit less 128, or 16-bit).
  int64_t window_frames = 0;
  int64_t sum[2] = {0, 0};
  int64_t squares[2] = {0, 0};
  std::vector<level_column> levels;
  std::vector<bool> seen;  // per column: a window has covered it
};

level_meter make_level_meter(int32_t rate, int32_t bits, int32_t channels, int64_t frames);
void level_feed(level_meter& meter, std::span<const uint8_t> bytes);
// The picture_columns levels of what was fed: each column from the windows that cover any of its
// frames (a column of no frames, in a recording shorter than the columns, from the column its
// place lies in).
// Frames missing at the end count as silence.
std::vector<level_column> level_finish(level_meter& meter);

// The levels of a WAV recording, read once more from its data chunk (a pipe or a FIFO from the
// memory its first reading left; see common/input_file.hpp). Returns false, levels emptied, when
// it cannot be read. Prints nothing.
bool measure_levels(input_file& input, std::vector<level_column>& levels);

// The picture as SVG text: a title, a panel per take (time axis in m:ss, level, speed in per
// cent off the nominal, boxes with a <title> each, bursts, marks) and a legend. Every text that
// comes from outside (names on tape, file names) is escaped: bytes that are not printable ASCII
// or well-formed UTF-8 appear as \xNN.
std::string picture_svg(const tape_picture& picture);

// Writes picture_svg to path as a new file in its place: whatever the name stood for (a link
// included) is removed first, and the file is created only if nothing has taken the name since.
// Returns >= 0, or -1 when it cannot be written. Prints nothing.
int32_t write_picture(const std::string& path, const tape_picture& picture);

// "m:ss.mmm" for a frame at rate ("1:02.500"); the minutes go past 59 ("75:00.000").
std::string picture_time(int64_t frame, int32_t rate);
