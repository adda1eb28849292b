// A picture of a tape: per recording (a take), a time axis, the level of its tone, the speed the
// decoder measured along it, every block or record as a box coloured by its verdict, and marks
// where readings disagreed or a byte was voted. It is built in two stages: what is drawn, as
// values (the take's levels, speeds, bursts, boxes and marks, each placed by its frames), and the
// SVG writer, which lays those values out as text. A take's values come from a reading
// (describe_reading) or, with -best and -merge, from the combined tape and the readings it was
// combined from (describe_combined), and from the recording's own samples (the level meter).
//
// Size. Levels and speeds are drawn at picture_columns points a take, whatever its length; boxes,
// bursts and marks are drawn one by one up to a cap a take, past which neighbours share a shape.
// So a picture holds at most about 350 KB a take whatever it holds (ten thousand false blocks of
// noise and as many marks: 256 KB; 500 blocks with the long titles of -merge and marks in every
// few columns: 330 KB); a one-hour tape of 300 blocks takes about 140 KB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/input_file.hpp"
#include "demodulator/reading.hpp"
#include "recovery/recovery.hpp"

// The columns of a take's plot: one pixel each, and one level and speed value each.
inline constexpr int32_t picture_columns = 1000;
// Where frame 0 of every take lies, in pixels from the picture's left edge.
inline constexpr int32_t picture_left = 90;
// Marks of one kind within this many columns of each other share one triangle.
inline constexpr int32_t picture_mark_pixels = 4;

// What a box's colour says about its block or record.
enum class box_verdict {
  sums_right,        // both sums hold
  header_sum_wrong,  // the header sum does not hold (the data sum may not either)
  data_sum_wrong,    // the header holds, the data sum does not
  cut_short,         // the recording ends inside it
  no_sums,           // a 1200-baud record, which carries none: read as it came
  not_a_file,        // read, but holding no file (another block type, a name with control bytes)
  elsewhere,         // wrong in this take, and read right in another take
  repaired,          // both sums hold once one or two of its least sure bits were turned
};

// A block or record, over the frames it occupies (its leader included).
struct picture_box {
  int64_t first_frame = 0;
  int64_t last_frame = 0;
  box_verdict verdict = box_verdict::sums_right;
  std::string label;  // the listing text ("HELLO .B.1 0600 256"), as the tape has it
  std::string note;   // what the verdict means here ("data sum wrong (H:12 A:34)")
  // Drawn inside the box where it fits: the reading it was kept from where that is not the
  // standard one ("matched"), or "vote"; empty: nothing.
  std::string source = {};
  // Drawn inside the box before the source, where it fits, so that a printout can be read: the
  // block number ("3"; "end" for the block without data that ends a program), or a record's
  // name ("HELLO.B").
  std::string tag = {};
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
  int64_t count = 1;  // the places it stands for: itself and those after it nearby
};

// The level of the tone in one column: the quietest and the loudest 5 ms of it, each as the RMS
// of its samples about their mean (the louder channel's), a fraction of full scale (0 .. 1). A
// steady tone has both alike; a dropout pulls the quietest down, silence both.
struct level_column {
  float quiet = 0.0f;
  float loud = 0.0f;
};

// Blocks missing from a file (the "BLOCK MISSING AT" lines): where they should have been,
// between the blocks around them.
struct picture_gap {
  int64_t first_frame = 0;  // the end of the block before them
  int64_t last_frame = 0;   // the start of the block after them
  int32_t blocks = 1;       // how many are missing
  std::string label;        // as the message names them: "GAME  .B.2 0700-07ff"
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
  int64_t not_found = 0;  // -merge: blocks of the merged tape this take was not found to hold
  std::vector<picture_gap> gaps = {};  // in tape order
};

struct tape_picture {
  std::string title;    // what the picture is of, e.g. "side-a.wav"
  std::string reading;  // how the takes were read, e.g. "300 baud, standard decoder"
  std::vector<picture_take> takes;
};

// The take of a recording named name that reading holds, read at baud: its bursts and speeds,
// and at 300 baud its blocks (parse_300), at 1200 baud its records (parse_1200), each with its
// listing text and verdict, placed at the frames of its bytes, and the gaps where blocks are
// missing from a file. Levels are left empty. Prints nothing.
picture_take describe_reading(const std::string& name, const tape_reading& reading, int32_t baud);

// -- -best and -merge -------------------------------------------------------------------------

// A take read every way, before what was kept of it is known: its standard reading's name, rate,
// frames and bursts (and its levels once measured), and the speeds each reading measured, in the
// order of the take's readings.
struct take_as_read {
  picture_take drawn;  // speeds, boxes and marks empty
  std::vector<std::vector<speed_reading>> speeds;
};

// The take of a recording named name read every way (the standard reading first, as
// read_every_way gives them). Levels are left empty. Prints nothing.
take_as_read describe_readings(const std::string& name, const std::vector<way_reading>& readings);

// The takes of a tape read with -best or pooled with -merge, in the order of takes: each the
// take as read (takes), its own combination of readings (combinations, the same index; with
// -best alone the result itself), the tape that was kept (result) and what the report knows of
// each take (infos). Each take is drawn with
//   - a box for every block or record of the result where this take holds it (with -merge the
//     take's own block matched to it), coloured by the verdict it was kept with, its title
//     naming the listing text, the verdict, the reading and the take it came from, and the
//     reading inside the box where it is not the standard one; a block this take reads wrong
//     that another take reads right is `elsewhere`; a block of the take that the result lost
//     keeps its own verdict;
//   - marks where its readings disagreed on a byte, where a byte was voted, and where takes
//     disagreed on a byte of a block voted across them; neighbouring marks of a kind merge
//     into one (picture_mark_pixels), so that a take holds at most a few hundred;
//   - the speed lane from the reading each block was kept from, the standard reading's elsewhere;
//   - a gap for the blocks missing from a file of the result, in the take both blocks around
//     them were kept from.
// Indices the values do not hold together on are passed over. Prints nothing.
std::vector<picture_take> describe_combined(std::vector<take_as_read> takes,
                                            std::span<const combined_tape> combinations,
                                            const combined_tape& result,
                                            std::span<const take_info> infos);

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

// A picture laid out a take at a time, for a picture that grows as its recordings are read: each
// take's panel is laid out once, when it is added, and of the take only what the legend needs is
// kept, so that writing the picture anew as recordings come does not lay out the takes before
// them again.
struct picture_layout {
  std::string title;    // as in tape_picture
  std::string reading;
  std::string panels = {};  // the SVG text of the takes' panels, in order
  int64_t takes = 0;
  // What the legend explains, since some take holds it: boxes read right in another take, the
  // two kinds of marks, readings named inside boxes.
  bool elsewhere = false, disagreements = false, votes = false, sources = false;
  bool repaired = false;
  bool missing = false;  // a gap where blocks are missing
};

// Lays take out as the next panel of layout. Prints nothing.
void picture_add_take(picture_layout& layout, const picture_take& take);

// The picture as SVG text: a title, a panel per take (time axis in m:ss, level, speed in per
// cent off the nominal, boxes with a <title> each, bursts, marks) and a legend. Every text that
// comes from outside (names on tape, file names) is escaped: bytes that are not printable ASCII
// or well-formed UTF-8 appear as \xNN.
std::string picture_svg(const tape_picture& picture);
// The same of the takes laid out so far.
std::string picture_svg(const picture_layout& layout);

// Writes picture_svg to path: to a new file beside it (created where nothing has its name, no
// link followed), renamed over path once complete, so that path holds either what it held or
// the whole new picture, and a link at path is replaced, never written through. Returns the
// bytes written (at most INT32_MAX), or -1 when it cannot be written, the new file removed and
// path left as it was. Prints nothing.
int32_t write_picture(const std::string& path, const picture_layout& layout);
int32_t write_picture(const std::string& path, const tape_picture& picture);

// "m:ss.mmm" for a frame at rate ("1:02.500"); the minutes go past 59 ("75:00.000").
std::string picture_time(int64_t frame, int32_t rate);
