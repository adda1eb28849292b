// The option phase and the texts of the command line: the usage line, --help and --version.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "driver/stages.hpp"

namespace {

// A decimal option value the way atoi reads it: leading white space, an optional sign, then digits
// up to the first non-digit; no digits give 0. Values beyond the 32-bit range stop at its ends
// rather than wrapping, so a huge value keeps its sign.
int32_t option_value(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; *p >= '0' && *p <= '9'; ++p) value = std::min(limit, value * 10 + (*p - '0'));
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(std::min(value, limit - 1));
}

// The lines of --help: every option, with what it does.
struct option_help {
  const char* option;
  const char* meaning;
};
constexpr option_help option_helps[] = {
    {"-300", "300 baud (the default)"},
    {"-600", "600 baud: recordings to tape images, tape images to audio"},
    {"-1200", "1200 baud (text cannot be sent)"},
    {"-s smoothing", "smoothing of a recording, in samples at 44100 Hz (default 3)"},
    {"-m mid", "baseline over 1/mid second; 0 or less: level 127 (default 1400)"},
    {"-t threshold", "threshold in Hz between the two tones (default: derived)"},
    {"-display", "print the waveform of every burst on standard output"},
    {"-matched", "read recordings with the noise-tolerant decoder"},
    {"-best", "read recordings every way, keep each block where it reads right"},
    {"-merge", "every recording is a take of one tape: pool their blocks (-best)"},
    {"-picture", "draw every recording, its blocks and verdicts into <first>.svg"},
    {"-report file", "write the -best report into file as tab-separated values (-best)"},
    {"-live", "decode a recording from a pipe as it arrives, files as they end"},
    {"-o dir", "write every output into the directory dir (it must exist)"},
    {"--help", "print this help and exit"},
    {"--version", "print the version and exit"},
};

// The help and the version are all a run writes: were they lost (a full disk, a pipe closed
// early, /dev/full), the run must not end as if they had been read. Flushes them and says so.
bool standard_output_written() {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  std::fputs("Cannot write standard output\n", stderr);
  return false;
}

}  // namespace

namespace driver {

void print_usage(const char* program) {
  std::string base = path_base_name(program != nullptr ? program : "fsktape");
  std::fprintf(stderr,
               "%s [-300|-1200] [-s smoothing] [-m mid] [-t threshold] [-display] filename ...\n",
               base.c_str());
}

bool print_help(const char* program) {
  std::string base = path_base_name(program != nullptr ? program : "fsktape");
  std::printf("%s [-300|-600|-1200] [-s smoothing] [-m mid] [-t threshold] [-display] "
              "[-matched] [-best] [-merge] [-picture] [-report file] [-live] [-o dir] "
              "filename ...\n",
              base.c_str());
  for (const option_help& h : option_helps) std::printf("  %-14s%s\n", h.option, h.meaning);
  return standard_output_written();
}

bool print_version() {
  std::printf("fsktape %s\n", FSKTAPE_VERSION);
  return standard_output_written();
}

}  // namespace driver

int parse_options(int argc, const char* const* argv, run_settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.empty() || arg[0] != '-') return i;
    int32_t* value = nullptr;
    if (arg == "-300") {
      settings.baud = 300;
    } else if (arg == "-600") {
      settings.baud = 600;
    } else if (arg == "-1200") {
      settings.baud = 1200;
    } else if (arg == "-s") {
      value = &settings.smoothing;
    } else if (arg == "-m") {
      value = &settings.mid;
    } else if (arg == "-t") {
      value = &settings.threshold;
    } else if (arg == "-display") {
      settings.display = true;
    } else if (arg == "-matched") {
      settings.matched = true;
    } else if (arg == "-best") {
      settings.best = true;
    } else if (arg == "-merge") {
      settings.best = true;
      settings.merge = true;
    } else if (arg == "-picture") {
      settings.picture = true;
    } else if (arg == "-report") {
      if (i + 1 >= argc) return 0;  // nothing to take, as for the other value options
      settings.best = true;
      settings.report = argv[++i];
    } else if (arg == "-live") {
      settings.live = true;
    } else if (arg == "-o") {
      if (i + 1 >= argc) return 0;  // no directory to take, as a value option without its value
      settings.output_dir = argv[++i];
    } else if (arg == "--help") {
      return options_want_help;
    } else if (arg == "--version") {
      return options_want_version;
    } else {
      std::fprintf(stderr, "Wrong option %s\n", argv[i]);
      return -1;
    }
    if (value != nullptr) {
      // A value option as the last argument has nothing to take: the arguments have run out
      // before a file, as with options alone.
      if (i + 1 >= argc) return 0;
      *value = option_value(argv[++i]);
    }
  }
  return 0;
}
