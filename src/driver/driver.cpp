// The driver: the option phase, the choice of the conversion from the first file argument, the
// output names, and the loop that feeds every input of the run into the same outputs.
//
// Every input of a run is converted the same way, chosen once from the first file argument; the
// outputs are removed once before the first input so that a run never extends what an earlier run
// left, and the first failure ends the run with status 1.
#include "driver/driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/file_identity.hpp"
#include "common/input_file.hpp"
#include "demodulator/demodulator.hpp"
#include "demodulator/matched.hpp"
#include "modulator/modulator.hpp"
#include "picture/picture.hpp"
#include "recovery/recovery.hpp"
#include "srecord/srecord.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/compose.hpp"
#include "tapeformat/record1200.hpp"
#include "wavfile/wavfile.hpp"

namespace {

// The work buffers of the tape-image and file-to-tape conversions: an input is read (and an
// S-record file loaded) for its first 1 MiB only.
constexpr size_t work_buffer_size = 1048576;

// The lowest address of a BASIC program's image: it starts with the work area at 0x70..0x7F.
constexpr int32_t basic_work_area = 0x70;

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

void print_usage(const char* program) {
  std::string base = path_base_name(program != nullptr ? program : "fsktape");
  std::fprintf(stderr,
               "%s [-300|-1200] [-s smoothing] [-m mid] [-t threshold] [-display] filename ...\n",
               base.c_str());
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
    {"--help", "print this help and exit"},
    {"--version", "print the version and exit"},
};

// The usage line with every option, then a line for each, on standard output.
void print_help(const char* program) {
  std::string base = path_base_name(program != nullptr ? program : "fsktape");
  std::printf("%s [-300|-600|-1200] [-s smoothing] [-m mid] [-t threshold] [-display] "
              "[-matched] [-best] [-merge] [-picture] filename ...\n",
              base.c_str());
  for (const option_help& h : option_helps) std::printf("  %-14s%s\n", h.option, h.meaning);
}

void print_version() { std::printf("fsktape %s\n", FSKTAPE_VERSION); }

bool ends_with_bin(std::string_view name) {
  return name.size() >= 4 && name.substr(name.size() - 4) == ".bin";
}

// Outputs are named after the base name of the first input and tape names after each input's:
// a path ending in a separator, or an empty argument, has none, and would give outputs named
// ".bin" and ".wav". Such an input is refused before anything is removed or written.
bool every_input_has_a_name(const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    if (!path_base_name(input).empty()) continue;
    std::fprintf(stderr, "No file name in \"%s\"\n", input.c_str());
    return false;
  }
  return true;
}

// The line ends of the driver's messages: the WAV conversion's end without one (as its
// "Cannot read %s" and "Cannot write %s" do), the other conversions' with a newline.
constexpr const char wav_line_end[] = "";
constexpr const char line_end[] = "\n";

// An output that is one of the inputs (the same file by device and inode: the same name, a link,
// another path to it) must be left alone: removing it would destroy the input, and the run would
// then read its own growing output back into itself. Checked before anything is removed.
bool outputs_are_not_inputs(const std::vector<std::string>& outputs,
                            const std::vector<std::string>& inputs, const char* end) {
  for (const std::string& output : outputs) {
    const std::optional<file_identity> id = identify_file(output);
    if (!id) continue;  // absent: nothing to lose
    for (const std::string& input : inputs) {
      if (identify_file(input) != id) continue;
      std::fprintf(stderr, "Cannot write %s: it is the input %s%s", output.c_str(), input.c_str(),
                   end);
      return false;
    }
  }
  return true;
}

// An input that was absent at the start but is named like an output has come into being as that
// output: it would be read while it is written. Checked before each input is read.
bool input_is_not_an_output(const std::string& input, const std::vector<std::string>& outputs,
                            const char* end) {
  const std::optional<file_identity> id = identify_file(input);
  if (!id) return true;
  for (const std::string& output : outputs) {
    if (identify_file(output) != id) continue;
    std::fprintf(stderr, "Cannot read %s: it is the output %s%s", input.c_str(), output.c_str(),
                 end);
    return false;
  }
  return true;
}

// Removes the run's old outputs, so that it never extends what an earlier run left. Nothing to
// remove is no error; any other failure (a directory that cannot be written, a directory in the
// output's place) would leave the old output to be extended, so it ends the run, naming the
// first output that stayed, once every output has been tried.
bool remove_outputs(const std::vector<std::string>& outputs, const char* end) {
  const std::string* kept = nullptr;
  for (const std::string& output : outputs)
    if (::unlink(output.c_str()) != 0 && errno != ENOENT && kept == nullptr) kept = &output;
  if (kept == nullptr) return true;
  std::fprintf(stderr, "Cannot write %s%s", kept->c_str(), end);
  return false;
}

// Makes way for the run's outputs: refuses outputs that are inputs, then removes the old ones.
bool start_outputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                   const char* end) {
  return outputs_are_not_inputs(outputs, inputs, end) && remove_outputs(outputs, end);
}

// The picture of a run: one take a recording, drawn anew into its file after each, so that a
// run that stops at a bad recording still leaves the picture of those before it.
struct run_picture {
  std::string path;
  tape_picture drawn;
  std::optional<size_t> kept;  // where its identity stands among the files no tape may replace
};

// Reads one recording into reading and appends its tape image to tape: the same bytes and
// messages as decode_wav or decode_wav_matched give.
int32_t read_recording(const run_settings& settings, input_file& input, tape_reading& reading,
                       std::vector<uint8_t>& tape) {
  const int32_t n_bytes = settings.matched
                              ? read_wav_matched(reading, input, settings.baud)
                              : read_wav(reading, input, settings.baud, settings.smoothing,
                                         settings.mid, settings.threshold, settings.display);
  if (n_bytes < 0) return n_bytes;
  reading_bytes(reading, tape);
  return n_bytes;
}

// Adds the take of a recording to the picture, its levels read once more from the opened input,
// and writes the picture. False after "Cannot write %s" (no line end).
bool draw_take(run_picture& picture, input_file& input, const tape_reading& reading,
               int32_t baud) {
  picture_take take = describe_reading(input.name, reading, baud);
  if (!measure_levels(input, take.levels)) take.levels.clear();
  picture.drawn.takes.push_back(std::move(take));
  if (write_picture(picture.path, picture.drawn) >= 0) return true;
  std::fprintf(stderr, "Cannot write %s", picture.path.c_str());
  return false;
}

// The input named `name` when its turn comes: the first, opened once already for the choice of
// the run (a pipe could not be opened again), or a new one. Each input is opened only then, after
// the inputs before it have been converted.
input_file next_input(std::optional<input_file>& first, const std::string& name) {
  if (!first) return open_input(name);
  input_file in = std::move(*first);
  first.reset();
  return in;
}

// What a recording conversion writes and must not write over: the tape image and the picture,
// and the files that may not be replaced by a file from the tape (the inputs, and once they
// exist the tape image and the picture). Taken once, before anything is written.
struct wav_outputs {
  std::string image_name;
  std::vector<std::string> outputs;
  std::vector<file_identity> kept_files;
  bool image_kept = false;
  std::optional<run_picture> picture;
};

// Appends a tape image to the run's, adds the take of a recording to the picture (when there is
// one) and splits the image into its files. Returns false when the run ends there: "Cannot
// write %s" (no line end) when the image or the picture cannot be written; with no message of
// its own at 600 baud and after a write failure the extractor has reported.
bool keep_tape(wav_outputs& out, int32_t baud, std::span<const uint8_t> image, input_file* input,
               const tape_reading* reading) {
  if (file_append(out.image_name, image) < 0) {
    std::fprintf(stderr, "Cannot write %s", out.image_name.c_str());
    return false;
  }
  if (!out.image_kept)
    if (const std::optional<file_identity> id = identify_file(out.image_name)) {
      out.kept_files.push_back(*id);
      out.image_kept = true;
    }
  if (out.picture && input && reading) {
    run_picture& picture = *out.picture;
    if (!draw_take(picture, *input, *reading, baud)) return false;
    // Each drawing is a new file: its identity is taken anew.
    if (const std::optional<file_identity> id = identify_file(picture.path)) {
      if (!picture.kept) {
        picture.kept = out.kept_files.size();
        out.kept_files.push_back(*id);
      }
      out.kept_files[*picture.kept] = *id;
    }
  }
  return extract_tape_files(baud, image, out.kept_files) >= 0;
}

// Reads one take every way and combines its readings, or prints the driver's message for a
// recording that cannot be read (after the decoder's own). Returns false then. The standard
// reading is kept for the picture.
bool read_take(const run_settings& settings, input_file& input, int32_t take,
               combined_tape& tape, take_info& info, tape_reading& standard) {
  const best_settings how{settings.baud, settings.smoothing, settings.mid, settings.threshold,
                          settings.display};
  std::vector<way_reading> readings;
  if (read_every_way(input, how, readings) < 0) {
    std::fprintf(stderr, "Cannot read %s", input.name.c_str());
    return false;
  }
  info.name = input.name;
  info.rate = readings.front().reading.rate;
  for (const way_reading& r : readings) info.ways.push_back(r.way);
  tape = combine_readings(readings, settings.baud, take);
  standard = std::move(readings.front().reading);
  return true;
}

// -best and -merge: each recording read every way and combined. With -best each recording goes
// on as without it (its bytes appended and split into files), then comes its report. With
// -merge every recording is read first, as a take of one tape, and the pooled tape is kept
// once. The report comes after the listing, and not at all when the run ends before it. The
// picture draws each take's standard reading, as a run without -best would.
int run_best_conversion(const run_settings& settings, const std::vector<std::string>& inputs,
                        std::optional<input_file>& first, wav_outputs& out) {
  std::vector<combined_tape> tapes;
  std::vector<take_info> takes;
  std::vector<input_file> opened;
  std::vector<tape_reading> standards;
  for (const std::string& name : inputs) {
    if (!input_is_not_an_output(name, out.outputs, wav_line_end)) return 1;
    input_file input = next_input(first, name);
    combined_tape tape;
    take_info info;
    tape_reading standard;
    const int32_t take = settings.merge ? static_cast<int32_t>(takes.size()) : 0;
    if (!read_take(settings, input, take, tape, info, standard)) return 1;
    if (settings.merge) {
      tapes.push_back(std::move(tape));
      takes.push_back(std::move(info));
      if (out.picture) {
        opened.push_back(std::move(input));
        standards.push_back(std::move(standard));
      }
      continue;
    }
    if (!keep_tape(out, settings.baud, tape.image, &input, &standard)) return 1;
    print_report(stderr, tape, {info});
  }
  if (!settings.merge) return 0;
  const combined_tape merged = merge_takes(tapes, settings.baud);
  // The takes before the last go into the picture first; the last goes in with the tape.
  for (size_t t = 0; t + 1 < opened.size(); ++t)
    if (!draw_take(*out.picture, opened[t], standards[t], settings.baud)) return 1;
  const bool drawn = !opened.empty();
  if (!keep_tape(out, settings.baud, merged.image, drawn ? &opened.back() : nullptr,
                 drawn ? &standards.back() : nullptr))
    return 1;
  print_report(stderr, merged, takes);
  return 0;
}

// Recordings to tape files: every recording's bytes go to one tape image file, and each
// recording's own bytes are split into its tape files.
int run_wav_conversion(const run_settings& settings, const std::vector<std::string>& inputs,
                       std::optional<input_file>& first) {
  wav_outputs out;
  for (const std::string& input : inputs)
    if (const std::optional<file_identity> id = identify_file(input)) out.kept_files.push_back(*id);
  const std::string base = path_base_name(inputs.front());
  out.image_name = base + ".bin";
  out.outputs = {out.image_name};
  if (settings.picture) {
    out.picture = run_picture{base + ".svg", {}, std::nullopt};
    out.picture->drawn.title = base;
    out.picture->drawn.reading =
        std::to_string(settings.baud) + " baud, " +
        (settings.best ? "the standard reading of -best"
                       : settings.matched ? "-matched" : "the standard decoder");
    out.outputs.push_back(out.picture->path);
  }
  if (!start_outputs(out.outputs, inputs, wav_line_end)) return 1;
  if (settings.best) return run_best_conversion(settings, inputs, first, out);
  std::vector<uint8_t> tape;  // grows with the recording; decoding appends
  for (const std::string& input : inputs) {
    if (!input_is_not_an_output(input, out.outputs, wav_line_end)) return 1;
    tape.clear();
    input_file opened = next_input(first, input);
    tape_reading reading;
    int32_t n_bytes =
        out.picture ? read_recording(settings, opened, reading, tape)
        : settings.matched
            ? decode_wav_matched(tape, opened, settings.baud)
            : decode_wav(tape, opened, settings.baud, settings.smoothing, settings.mid,
                         settings.threshold, settings.display);
    if (n_bytes < 0) {
      std::fprintf(stderr, "Cannot read %s", input.c_str());
      return 1;
    }
    std::span<const uint8_t> decoded(tape.data(), std::min<size_t>(tape.size(), n_bytes));
    if (!keep_tape(out, settings.baud, decoded, &opened, &reading)) return 1;
  }
  return 0;
}

// Tape images to audio: every input's bytes are modulated into one WAV.
int run_tape_image_conversion(const run_settings& settings,
                              const std::vector<std::string>& inputs,
                              std::optional<input_file>& first) {
  const std::string wav_name = path_base_name(inputs.front()) + ".wav";
  const std::vector<std::string> outputs{wav_name};
  if (!start_outputs(outputs, inputs, line_end)) return 1;
  std::vector<uint8_t> buffer(work_buffer_size);
  for (const std::string& input : inputs) {
    if (!input_is_not_an_output(input, outputs, line_end)) return 1;
    input_file opened = next_input(first, input);
    int32_t n_bytes = file_read(opened, buffer);
    if (n_bytes < 0) {
      std::fprintf(stderr, "Cannot read %s\n", input.c_str());
      return 1;
    }
    if (bin_to_wav(wav_name, settings.baud, std::span(buffer).first(n_bytes)) < 0) {
      std::fprintf(stderr, "Cannot write %s\n", wav_name.c_str());
      return 1;
    }
  }
  return 0;
}

// Appends one input's composed blocks to the tape image file. A negative count (a rate the
// composition does not support) is not passed on: nothing is appended, and the WAV step that
// follows fails at the same rate and reports it.
bool append_composed(const std::string& image_name, int32_t n_composed,
                     const std::vector<uint8_t>& blocks) {
  if (n_composed < 0) return true;
  std::span<const uint8_t> composed(blocks.data(), std::min<size_t>(blocks.size(), n_composed));
  if (file_append(image_name, composed) >= 0) return true;
  std::fprintf(stderr, "Cannot write %s\n", image_name.c_str());
  return false;
}

// Tape blocks and records carry 16-bit addresses: a program reaching past 0xFFFF (S2 or S3
// records) would wrap round to address 0 on tape, so it is refused before anything of it is
// written.
bool fits_16_bit_addresses(const std::string& input, int32_t lowest, int32_t n_image) {
  const int64_t last = int64_t{lowest} + n_image - 1;
  if (last <= 0xFFFF) return true;
  std::fprintf(stderr,
               "Cannot put %s on tape: its addresses 0x%04X-0x%04llX do not fit in 16 bits\n",
               input.c_str(), static_cast<unsigned>(lowest), static_cast<unsigned long long>(last));
  return false;
}

// S-record and text files to tape: every input is laid out as tape blocks appended to one tape
// image file and modulated into one WAV.
int run_file_to_tape_conversion(const run_settings& settings,
                                const std::vector<std::string>& inputs,
                                std::optional<input_file>& first) {
  const std::string base = path_base_name(inputs.front());
  const std::string image_name = base + ".bin";
  const std::string wav_name = base + ".wav";
  const std::vector<std::string> outputs{image_name, wav_name};
  if (!start_outputs(outputs, inputs, line_end)) return 1;
  std::vector<uint8_t> image(work_buffer_size);
  std::vector<uint8_t> blocks;  // grows: one input's blocks can outgrow its image
  for (const std::string& input : inputs) {
    if (!input_is_not_an_output(input, outputs, line_end)) return 1;
    // The loader leaves the bytes no record covers as they were: without clearing, the gaps of
    // this input's image would carry an earlier input's bytes onto its tape.
    std::fill(image.begin(), image.end(), uint8_t{0});
    blocks.clear();
    const std::string input_base = path_base_name(input);
    int32_t lowest = 0;
    input_file opened = next_input(first, input);
    int32_t n_image = srec_load(opened, image, lowest, false);
    if (opened.too_big) {
      std::fprintf(stderr, "Cannot read %s: more than 4 GiB from a pipe or device\n", input.c_str());
      return 1;
    }
    if (n_image <= 0) {
      int32_t n_text = text_file_read(opened, image);
      if (n_text <= 0) {
        std::fprintf(stderr, "Cannot read %s\n", input.c_str());
        return 1;
      }
      const std::span<const uint8_t> text = std::span(image).first(n_text);
      const tape_name name = make_tape_name(input_base, 'S');
      if (!append_composed(image_name, compose_text(blocks, settings.baud, name, text), blocks))
        return 1;
      if (text_to_wav(wav_name, settings.baud, name, text) < 0) {
        std::fprintf(stderr, "Cannot write %s\n", wav_name.c_str());
        return 1;
      }
      continue;
    }
    if (!fits_16_bit_addresses(input, lowest, n_image)) return 1;
    const std::span<const uint8_t> loaded = std::span(image).first(n_image);
    tape_name name;
    int32_t n_composed;
    if (lowest == basic_work_area) {
      name = make_tape_name(input_base, settings.baud == 300 ? 'B' : 'S');
      n_composed = compose_basic(blocks, settings.baud, name, lowest, loaded);
    } else {
      name = make_tape_name(input_base, 'B');
      n_composed = compose_binary(blocks, settings.baud, name, lowest, loaded);
    }
    if (!append_composed(image_name, n_composed, blocks)) return 1;
    // A BASIC program's audio carries its memory image as a binary program, like any other.
    if (image_to_wav(wav_name, settings.baud, name, lowest, loaded) < 0) {
      std::fprintf(stderr, "Cannot write %s\n", wav_name.c_str());
      return 1;
    }
  }
  return 0;
}

// A write beyond the file-size limit (ulimit -f) would kill the process with SIGXFSZ, leaving no
// message and an output cut short. Ignored, the write fails (EFBIG) and is reported like a full
// disk. Likewise a picture piped into a reader that stops early (head) would kill it with SIGPIPE
// before its outputs are written; ignored, the picture's writes fail (EPIPE), the picture stops
// and the conversion goes on.
void ignore_write_signals() {
  (void)std::signal(SIGXFSZ, SIG_IGN);
  (void)std::signal(SIGPIPE, SIG_IGN);
}

int run(int argc, const char* const* argv) {
  run_settings settings;
  int first = parse_options(argc, argv, settings);
  if (first == options_want_help) {
    print_help(argc > 0 ? argv[0] : nullptr);
    return 0;
  }
  if (first == options_want_version) {
    print_version();
    return 0;
  }
  if (first < 0) return 1;
  if (first == 0) {
    print_usage(argc > 0 ? argv[0] : nullptr);
    return 0;
  }
  const std::vector<std::string> inputs(argv + first, argv + argc);
  if (!every_input_has_a_name(inputs)) return 1;
  // The first input is opened once, for the choice and for its conversion.
  std::optional<input_file> opened(open_input(inputs.front()));
  if (wav_is_wave(*opened)) return run_wav_conversion(settings, inputs, opened);
  if (ends_with_bin(inputs.front())) return run_tape_image_conversion(settings, inputs, opened);
  return run_file_to_tape_conversion(settings, inputs, opened);
}

}  // namespace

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

int fsktape_main(int argc, const char* const* argv) {
  ignore_write_signals();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory\n", stderr);
  } catch (const std::length_error&) {
    std::fputs("Out of memory\n", stderr);
  }
  return 1;
}

std::string path_base_name(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

tape_name make_tape_name(std::string_view base_name, char type) {
  tape_name name;
  name.fill(' ');
  // A leading '.' does not start an extension: ".hidden" is all name.
  size_t name_length = base_name.size();
  const size_t dot = base_name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name_length = dot;
  const size_t copied = std::min<size_t>(name_length, 6);
  for (size_t i = 0; i < copied; ++i) {
    const char c = base_name[i];
    name[i] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  name[6] = '.';
  name[7] = static_cast<uint8_t>(type);
  return name;
}

int32_t extract_tape_files(int32_t baud, std::span<const uint8_t> image,
                           std::span<const file_identity> inputs) {
  if (baud == 300) return extract_300(image, inputs);
  if (baud == 1200) return extract_1200(image, inputs);
  return -1;
}
