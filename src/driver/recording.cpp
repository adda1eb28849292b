// The conversion of recordings to tape files: each recording read (by the standard decoder,
// -matched, or every way with -best), its tape image appended to the run's and split into its
// files, with -merge the takes pooled first, and with -picture every recording drawn.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/file_identity.hpp"
#include "common/stop_signal.hpp"
#include "demodulator/demodulator.hpp"
#include "demodulator/live.hpp"
#include "demodulator/matched.hpp"
#include "driver/stages.hpp"
#include "picture/picture.hpp"
#include "recovery/recovery.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using driver::input_is_not_an_output;
using driver::next_input;
using driver::wav_line_end;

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

// The take of a recording read by one decoder, its levels read once more from the opened input.
picture_take draw_reading(input_file& input, const tape_reading& reading, int32_t baud) {
  picture_take take = describe_reading(input.name, reading, baud);
  if (!measure_levels(input, take.levels)) take.levels.clear();
  return take;
}

// Adds takes to the picture and writes it. False after "Cannot write %s" (no line end).
bool add_to_picture(run_picture& picture, std::vector<picture_take> takes) {
  for (picture_take& take : takes) picture.drawn.takes.push_back(std::move(take));
  if (write_picture(picture.path, picture.drawn) >= 0) return true;
  std::fprintf(stderr, "Cannot write %s", picture.path.c_str());
  return false;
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

// Appends bytes to the run's tape image. False after "Cannot write %s" (no line end).
bool append_image(wav_outputs& out, std::span<const uint8_t> image) {
  if (file_append(out.image_name, image) < 0) {
    std::fprintf(stderr, "Cannot write %s", out.image_name.c_str());
    return false;
  }
  if (!out.image_kept)
    if (const std::optional<file_identity> id = identify_file(out.image_name)) {
      out.kept_files.push_back(*id);
      out.image_kept = true;
    }
  return true;
}

// Adds takes to the picture and writes it anew. False after "Cannot write %s" (no line end).
bool redraw(wav_outputs& out, std::vector<picture_take> takes) {
  run_picture& picture = *out.picture;
  if (!add_to_picture(picture, std::move(takes))) return false;
  // Each drawing is a new file: its identity is taken anew.
  if (const std::optional<file_identity> id = identify_file(picture.path)) {
    if (!picture.kept) {
      picture.kept = out.kept_files.size();
      out.kept_files.push_back(*id);
    }
    out.kept_files[*picture.kept] = *id;
  }
  return true;
}

// Appends a tape image to the run's, adds the takes draw() returns to the picture (when there is
// one) and splits the image into its files. Returns false when the run ends there: "Cannot
// write %s" (no line end) when the image or the picture cannot be written; with no message of
// its own at 600 baud and after a write failure the extractor has reported.
template <typename Draw>
bool keep_tape(wav_outputs& out, int32_t baud, std::span<const uint8_t> image, Draw draw) {
  if (!append_image(out, image)) return false;
  if (out.picture && !redraw(out, draw())) return false;
  return extract_tape_files(baud, image, out.kept_files) >= 0;
}

// After a stop (Ctrl-C) while recording i was read, the first recording the run leaves unread:
// the stop ends the reading of the run, not only of that recording. None without a stop, or
// after the last recording.
const std::string* first_unread(const std::vector<std::string>& inputs, size_t i) {
  return stop_requested() && i + 1 < inputs.size() ? &inputs[i + 1] : nullptr;
}

// The end of a run that a stop cut short: what was read is written, and the rest is named.
int stopped_before(const std::string* unread) {
  if (!unread) return 0;
  std::fprintf(stderr, "Stopped before %s%s", unread->c_str(), wav_line_end);
  return 1;
}

// Reads one take every way and combines its readings, or prints the driver's message for a
// recording that cannot be read (after the decoder's own). Returns false then. With a picture,
// what it draws of the readings and the recording's levels go into drawn.
bool read_take(const run_settings& settings, input_file& input, int32_t take,
               combined_tape& tape, take_info& info, take_as_read* drawn) {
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
  if (drawn) {
    *drawn = describe_readings(input.name, readings);
    if (!measure_levels(input, drawn->drawn.levels)) drawn->drawn.levels.clear();
  }
  return true;
}

// -best and -merge: each recording read every way and combined. With -best each recording goes
// on as without it (its bytes appended and split into files), then comes its report. With
// -merge every recording is read first, as a take of one tape, and the pooled tape is kept
// once. The report comes after the listing, and not at all when the run ends before it. The
// picture draws what was kept: with -best each recording's combined tape, with -merge the pooled
// tape in every take, all takes at once, once they are pooled.
int run_best_conversion(const run_settings& settings, const std::vector<std::string>& inputs,
                        std::optional<input_file>& first, wav_outputs& out) {
  std::vector<combined_tape> tapes;
  std::vector<take_info> takes;
  std::vector<take_as_read> drawn;
  const std::string* unread = nullptr;
  for (size_t i = 0; i < inputs.size() && !unread; ++i) {
    const std::string& name = inputs[i];
    if (!input_is_not_an_output(driver::input_path(settings, name), name, out.outputs,
                                wav_line_end))
      return 1;
    input_file input = next_input(first, settings, name);
    if (input.held) catch_stop_signals();
    combined_tape tape;
    take_info info;
    take_as_read as_read;
    const int32_t take = settings.merge ? static_cast<int32_t>(takes.size()) : 0;
    if (!read_take(settings, input, take, tape, info, out.picture ? &as_read : nullptr)) return 1;
    unread = first_unread(inputs, i);
    if (settings.merge) {
      tapes.push_back(std::move(tape));
      takes.push_back(std::move(info));
      if (out.picture) drawn.push_back(std::move(as_read));
      continue;
    }
    auto draw = [&] {
      std::vector<take_as_read> one;
      one.push_back(std::move(as_read));
      return describe_combined(std::move(one), std::span(&tape, 1), tape, std::span(&info, 1));
    };
    if (!keep_tape(out, settings.baud, tape.image, draw)) return 1;
    print_report(stderr, tape, {info});
  }
  if (!settings.merge) return stopped_before(unread);
  const combined_tape merged = merge_takes(tapes, settings.baud);
  if (out.picture) out.picture->drawn.reading += ": " + report_summary(merged);
  auto draw = [&] { return describe_combined(std::move(drawn), tapes, merged, takes); };
  if (!keep_tape(out, settings.baud, merged.image, draw)) return 1;
  print_report(stderr, merged, takes);
  return stopped_before(unread);
}

// -live: each recording read as it comes, its bursts appended to the tape image and its files
// written as soon as they are settled. With a picture, the picture is drawn as it stands before
// each recording (so that its name is kept from the tape's files, as when it is drawn before
// them) and with the recording once it has been read.
int run_live_conversion(const run_settings& settings, const std::vector<std::string>& inputs,
                        std::optional<input_file>& first, wav_outputs& out) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    if (!input_is_not_an_output(driver::input_path(settings, input), input, out.outputs,
                                wav_line_end))
      return 1;
    input_file opened = next_input(first, settings, input);
    if (opened.held) catch_stop_signals();
    if (out.picture && !redraw(out, {})) return 1;
    driver::live_extraction ex;
    ex.baud = settings.baud;
    auto take = [&](const burst_reading& burst) {
      return append_image(out, burst.bytes) &&
             driver::live_extract(ex, burst.bytes, false, out.kept_files);
    };
    tape_reading reading;
    const int32_t n_bytes = read_live(reading, opened, settings.baud, settings.smoothing,
                                      settings.mid, settings.threshold, take,
                                      out.picture.has_value());
    if (n_bytes == -2) return 1;  // a write failed, and was reported
    if (n_bytes < 0) {
      // A read that failed on the way still leaves the files of what was read.
      if (!reading.bursts.empty() && append_image(out, {}))
        (void)driver::live_extract(ex, {}, true, out.kept_files);
      std::fprintf(stderr, "Cannot read %s", input.c_str());
      return 1;
    }
    if (!append_image(out, {})) return 1;  // a recording without bytes leaves its image too
    if (out.picture) {
      std::vector<picture_take> one;
      one.push_back(draw_reading(opened, reading, settings.baud));
      if (!redraw(out, std::move(one))) return 1;
    }
    if (!driver::live_extract(ex, {}, true, out.kept_files)) return 1;
    if (const std::string* unread = first_unread(inputs, i)) return stopped_before(unread);
  }
  return 0;
}

}  // namespace

namespace driver {

// Recordings to tape files: every recording's bytes go to one tape image file, and each
// recording's own bytes are split into its tape files.
int run_wav_conversion(const run_settings& settings, const std::vector<std::string>& inputs,
                       std::optional<input_file>& first) {
  wav_outputs out;
  const std::vector<std::string> paths = input_paths(settings, inputs);
  for (const std::string& path : paths)
    if (const std::optional<file_identity> id = identify_file(path)) out.kept_files.push_back(*id);
  const std::string base = path_base_name(inputs.front());
  out.image_name = base + ".bin";
  out.outputs = {out.image_name};
  if (settings.picture) {
    out.picture = run_picture{base + ".svg", {}, std::nullopt};
    out.picture->drawn.title = base;
    out.picture->drawn.reading =
        std::to_string(settings.baud) + " baud, " +
        (settings.merge ? "-merge: every recording a take of one tape, read every way, the "
                          "takes pooled"
         : settings.best ? "-best: every recording read every way, its readings combined"
         : settings.matched ? "-matched"
                            : "the standard decoder");
    out.outputs.push_back(out.picture->path);
  }
  if (!start_outputs(out.outputs, paths, inputs, wav_line_end)) return 1;
  if (settings.best) return run_best_conversion(settings, inputs, first, out);
  if (settings.live) return run_live_conversion(settings, inputs, first, out);
  std::vector<uint8_t> tape;  // grows with the recording; decoding appends
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    if (!input_is_not_an_output(input_path(settings, input), input, out.outputs, wav_line_end))
      return 1;
    tape.clear();
    input_file opened = next_input(first, settings, input);
    if (opened.held) catch_stop_signals();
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
    auto draw = [&] {
      std::vector<picture_take> one;
      one.push_back(draw_reading(opened, reading, settings.baud));
      return one;
    };
    if (!keep_tape(out, settings.baud, decoded, draw)) return 1;
    if (const std::string* unread = first_unread(inputs, i)) return stopped_before(unread);
  }
  return 0;
}

}  // namespace driver
