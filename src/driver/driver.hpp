// The command line and the conversion driver: options, the kind of the run (chosen from the first
// file argument), the output names in the current directory (or -o's), and the loop over the
// inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/file_identity.hpp"
#include "tapeformat/tape_name.hpp"

// The run's settings; the driver checks no range (the demodulator does).
struct run_settings {
  int32_t baud = 300;
  int32_t smoothing = 3;
  int32_t mid = 1400;
  int32_t threshold = -1;
  bool display = false;
  bool matched = false;  // -matched: decode recordings with the noise-tolerant demodulator
  bool best = false;     // -best: read recordings every way and keep what reads right
  bool merge = false;    // -merge: every recording is a take of one tape (implies best)
  bool picture = false;  // -picture: draw every recording, its blocks and verdicts, as SVG
  std::string report;    // -report FILE: the -best report's rows as TSV (implies best)
  bool live = false;     // -live: decode a recording from a pipe as it arrives
  std::optional<std::string> output_dir;  // -o: the directory every output goes into
  // With -o, the directory the run was started in, ending in '/': the run works in the output
  // directory, and reaches an input named relative to where it started through this path.
  std::string origin;
};

// parse_options's results when an option asks for something else than a conversion.
inline constexpr int options_want_help = -2;     // "--help"
inline constexpr int options_want_version = -3;  // "--version"

// The option phase. Returns the index of the first file argument (> 0), 0 when the arguments run
// out before one, also when a value option is the last argument (the caller prints the usage
// line), -1 after printing "Wrong option %s\n", or, at the first "--help" or "--version" (which
// end the phase), options_want_help or options_want_version. Values are read like atoi,
// stopping at the ends of the 32-bit range instead of overflowing. Never reads past
// argv[argc - 1].
int parse_options(int argc, const char* const* argv, run_settings& settings);

// The whole program: returns the exit status, 0 or 1. A failed allocation ends the run with
// "Out of memory\n" and status 1.
int fsktape_main(int argc, const char* const* argv);

// The part of path after its last '/' or '\\' (the whole path when it has neither).
std::string path_base_name(std::string_view path);

// The tape name of a file: its name part (up to its last '.' that is not its first character)
// upper-cased into bytes 0..5, spaces after, then '.' and the type character.
tape_name make_tape_name(std::string_view base_name, char type);

// Splits a decoded tape image into its files: extract_300 at 300 baud, extract_1200 at 1200 baud,
// -1 with nothing done at any other rate. No file is written over one of inputs. Without listing,
// the listing lines are left out.
int32_t extract_tape_files(int32_t baud, std::span<const uint8_t> image,
                           std::span<const file_identity> inputs = {}, bool listing = true);
