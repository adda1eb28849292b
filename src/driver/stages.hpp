// The parts of a run, for the files that make them: the option phase and its texts
// (options.cpp), the outputs a run makes way for and the inputs it opens in turn (outputs.cpp),
// the conversions of tape images and of files to send (conversions.cpp), the conversion of
// recordings with -best, -merge, -picture and -live (recording.cpp), and the splitting of a tape
// image into its files while it comes in (live.cpp). driver.cpp chooses among them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/input_file.hpp"
#include "driver/driver.hpp"
#include "tapeformat/block300.hpp"

namespace driver {

// The usage line printed when the arguments run out before a file, on standard error.
void print_usage(const char* program);
// --help: the usage line with every option, then a line for each, on standard output. False
// after "Cannot write standard output\n" (on standard error) when it could not be written.
bool print_help(const char* program);
// --version: "fsktape" and the version, on standard output; false as for print_help.
bool print_version();

bool ends_with_bin(std::string_view name);

// The line ends of the driver's messages: the WAV conversion's end without one (as its
// "Cannot read %s" and "Cannot write %s" do), the other conversions' with a newline.
inline constexpr const char wav_line_end[] = "";
inline constexpr const char line_end[] = "\n";

// Outputs are named after the base name of the first input and tape names after each input's:
// a path ending in a separator, or an empty argument, has none, and would give outputs named
// ".bin" and ".wav". Such an input is refused with "No file name in \"%s\"\n" before anything is
// removed or written.
bool every_input_has_a_name(const std::vector<std::string>& inputs);

// The outputs of a run: the tape image, the WAV, the picture, the report. An earlier run's are
// removed before the first input, so that a run never extends them; the first write of each
// goes to a new file beside its name, put in place once complete, so that a write that fails (a
// full disk) leaves no output cut short. Later writes extend the output in place (cut back when
// they fail).
struct run_outputs {
  std::vector<std::string> names;
  std::vector<bool> settled;  // written by this run (or to be left alone from now on)
};

// Makes way for the run's outputs: refuses outputs that are inputs ("Cannot write %s: it is the
// input %s"; the inputs found by paths, from input_paths, and named as given in inputs), then
// removes the old outputs, refusing where one cannot be removed (a directory in its place, a
// directory that cannot be written: "Cannot write %s"). end is the line end of the messages.
// False when the run ends there; names the outputs in outputs otherwise.
bool start_outputs(run_outputs& outputs, const std::vector<std::string>& names,
                   const std::vector<std::string>& paths, const std::vector<std::string>& inputs,
                   const char* end);

// Marks the output of that name as written by the run (or as to be left as it stands).
void settle_output(run_outputs& outputs, const std::string& name);

// write(path) for the output of that name: on the output itself once the run has written it,
// else on a new file put in its place when write returns true (the output is settled either
// way, so that a failed first write leaves nothing behind). Returns what write returned, false
// when the new file cannot be made or put in place.
bool write_output(run_outputs& outputs, const std::string& name,
                  const std::function<bool(const std::string&)>& write);

// file_append of the bytes to the output of that name, through write_output.
bool append_output(run_outputs& outputs, const std::string& name,
                   std::span<const uint8_t> bytes);

// An input that was absent at the start but is named like an output has come into being as that
// output: it would be read while it is written. Checked before each input is read; false after
// "Cannot read %s: it is the output %s". path is where the input is found (input_path).
bool input_is_not_an_output(const std::string& path, const std::string& input,
                            const std::vector<std::string>& outputs, const char* end);

// The input named `name` when its turn comes: the first, opened once already for the choice of
// the run (a pipe could not be opened again), or a new one, opened where input_path finds it and
// named as given.
input_file next_input(std::optional<input_file>& first, const run_settings& settings,
                      const std::string& name);

// Where an input named as given on the command line is found once the run works in its output
// directory: through the directory the run started in, unless the name is absolute.
std::string input_path(const run_settings& settings, const std::string& name);
std::vector<std::string> input_paths(const run_settings& settings,
                                     const std::vector<std::string>& names);

// -o: makes the output directory the run's working directory, keeping in settings.origin the
// directory the run started in. False after "Cannot write into %s: %s\n" (the directory as
// given and the reason) when it cannot be entered or the starting directory cannot be named.
bool enter_output_dir(run_settings& settings);

// The splitting of one recording's tape image into its files while its bytes come (-live).
struct live_extraction {
  int32_t baud = 300;
  std::vector<uint8_t> image;  // the recording's bytes so far
  size_t done = 0;             // the blocks or records written
  write300_state state300;
  bool lost = false;           // at 1200 baud, a record whose name names no file
};

// Adds bytes to the image and writes the files of the blocks or records that no later byte can
// change, with their listing and reports (all that are left once ended). Files that are one of
// kept are not written. Returns false when the run ends there: after the extractor's message
// when a file cannot be written, or (ended) lost; at 600 baud once ended, with no message.
bool live_extract(live_extraction& ex, std::span<const uint8_t> bytes, bool ended,
                  std::span<const file_identity> kept);

// The conversions, each returning the exit status. first is the first input, opened already.
int run_wav_conversion(const run_settings& settings, const std::vector<std::string>& inputs,
                       std::optional<input_file>& first);
int run_tape_image_conversion(const run_settings& settings,
                              const std::vector<std::string>& inputs,
                              std::optional<input_file>& first);
int run_file_to_tape_conversion(const run_settings& settings,
                                const std::vector<std::string>& inputs,
                                std::optional<input_file>& first);

}  // namespace driver
