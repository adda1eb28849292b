// The conversion of recordings to tape files: each recording read (by the standard decoder,
// -matched, or every way with -best), its tape image appended to the run's and split into its
// files, with -merge the takes pooled first, and with -picture every recording drawn. The rate
// of every recording is checked before any decoder reads it, so that all of them refuse the same
// rates in the same words.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/descriptor.hpp"
#include "common/file_identity.hpp"
#include "common/stop_signal.hpp"
#include "standard/standard.hpp"
#include "standard/live.hpp"
#include "matched/matched.hpp"
#include "driver/stages.hpp"
#include "picture/picture.hpp"
#include "recovery/recovery.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"
#include "wavfile/rate_check.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using driver::input_is_not_an_output;
using driver::next_input;
using driver::wav_line_end;

// The picture of a run: one take a recording, each laid out once, when it comes. It is written
// anew after a recording while that costs little beside what it has cost so far: after each of
// the first recordings, then whenever the panels not yet written come to an eighth of those
// written, so that a run of many recordings writes each panel a few times rather than once
// per recording after it. Whatever is not written yet is written when the run ends, whether it
// ends well or at a bad recording, which so still leaves the picture of those before it.
//
// The picture changes nothing else the run writes: a file on the tape under its name (a
// recording A whose tape holds A.svg) is written as without -picture, and the picture is given
// up, with a message, and the run's status 1 once every recording is done.
struct run_picture {
  std::string path;
  picture_layout drawn;
  bool lost = false;           // a file from the tape took its name: never written again
  int64_t written_takes = 0;   // what the file holds
  size_t written_panels = 0;   // the length of their panels' text
  bool failed = false;         // a write failed, and was reported: the run ends
};

// Whether the picture is to be written now: some take is not in the file, and with `soon`, the
// panels not written come to an eighth of those written.
bool picture_due(const run_picture& picture, bool soon) {
  if (picture.failed || picture.lost || picture.drawn.takes == picture.written_takes) return false;
  return !soon || (picture.drawn.panels.size() - picture.written_panels) * 8 >= picture.written_panels;
}

// Whether the extractor writes a file of this name from the image: a block or record it writes
// (one whose name is a file's, not cut short, and at 300 baud a binary block or a text block
// with text in it).
bool tape_writes_file(int32_t baud, std::span<const uint8_t> image, const std::string& name) {
  auto writes = [&](const tape_name& n) {
    return !tape_name_has_control_byte(n) && host_file_name_from_tape_name(n) == name;
  };
  auto holds_text = [](const block300& b) {
    return b.type == block300_type_text && b.data.size() != 1 &&
           !(b.data.size() >= 2 && b.data[0] == 0xFF && b.data[1] == 0xFF);
  };
  if (baud == 300)
    for (const block300& b : parse_300(image).blocks)
      if ((b.type == block300_type_binary || holds_text(b)) && !b.cut_short && writes(b.name))
        return true;
  if (baud == 1200)
    for (const record1200& r : parse_1200(image).records)
      if (r.lengths_valid() && !r.cut_short() && writes(r.name)) return true;
  return false;
}

// A recording that gave nothing of the tape format at the run's rate is most often read at the
// wrong rate, or too worn for the decoder that read it: one line names it and what to try.
// Prints nothing when the tape image holds a block (300 baud) or a record (1200 baud).
void say_if_nothing(const std::string& name, const run_settings& settings,
                    std::span<const uint8_t> image) {
  const int32_t baud = settings.baud;
  const char* found = nullptr;
  if (image.empty())
    found = "no byte read";
  else if (baud == 300 && parse_300(image).blocks.empty())
    found = "no block found";
  else if (baud == 1200 && parse_1200(image).records.empty())
    found = "no record found";
  if (!found) return;
  const char* other = baud == 300    ? "-1200"
                      : baud == 1200 ? "-300"
                      : settings.best ? "-300 or -1200"
                                      : "-300, -1200";
  std::fprintf(stderr, "%s: %s at %d baud; try %s%s\n", name.c_str(), found, baud, other,
               settings.best ? "" : " or -best");
}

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

// What a recording conversion writes and must not write over: the tape image and the picture,
// and the files that may not be replaced by a file from the tape (the inputs, and once it
// exists the tape image; not the picture, see run_picture). Taken once, before anything is
// written.
struct wav_outputs {
  std::string image_name;
  driver::run_outputs outputs;
  std::vector<file_identity> kept_files;
  bool image_kept = false;
  std::optional<run_picture> picture;
};

// Writes the picture. False after "Cannot write %s" (no line end).
bool write_run_picture(wav_outputs& out) {
  run_picture& picture = *out.picture;
  driver::settle_output(out.outputs, picture.path);  // written anew whole, or left as it was
  if (write_picture(picture.path, picture.drawn) < 0) {
    picture.failed = true;
    std::fprintf(stderr, "Cannot write %s", picture.path.c_str());
    return false;
  }
  picture.written_takes = picture.drawn.takes;
  picture.written_panels = picture.drawn.panels.size();
  return true;
}

// Appends bytes to the run's tape image. False after "Cannot write %s" (no line end).
bool append_image(wav_outputs& out, std::span<const uint8_t> image) {
  if (!driver::append_output(out.outputs, out.image_name, image)) {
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

// Gives the picture up when the tape holds a file of its name: the tape's file is written as
// without -picture.
void give_up_picture_for(wav_outputs& out, int32_t baud, std::span<const uint8_t> image) {
  if (out.picture && !out.picture->lost && tape_writes_file(baud, image, out.picture->path)) {
    std::fprintf(stderr, "Cannot write %s: the tape holds a file of that name\n",
                 out.picture->path.c_str());
    out.picture->lost = true;
    driver::settle_output(out.outputs, out.picture->path);  // the tape's file
  }
}

// Appends a tape image to the run's, splits the image into its files, and adds the takes draw()
// returns to the picture (when there is one and no file of the tape took its name; written
// when due). Returns false when the run ends there: "Cannot write %s" (no line end) when the
// image or the picture cannot be written; with no message of its own at 600 baud and after a
// write failure the extractor has reported. Without listing the
// extractor lists nothing (a report follows that lists every block).
template <typename Draw>
bool keep_tape(wav_outputs& out, int32_t baud, std::span<const uint8_t> image, Draw draw,
               bool listing = true) {
  if (!append_image(out, image)) return false;
  // The files first: a picture that cannot be written must not cost the recording its files.
  const bool extracted = extract_tape_files(baud, image, out.kept_files, listing) >= 0;
  give_up_picture_for(out, baud, image);
  if (!extracted) return false;
  if (out.picture && !out.picture->lost) {
    for (const picture_take& take : draw()) picture_add_take(out.picture->drawn, take);
    if (picture_due(*out.picture, true) && !write_run_picture(out)) return false;
  }
  return true;
}

// The status of a run that converted every recording: 1 when its picture was given up.
int finished(const wav_outputs& out) { return out.picture && out.picture->lost ? 1 : 0; }

// After a stop (Ctrl-C) while recording i was read, the first recording the run leaves unread:
// the stop ends the reading of the run, not only of that recording. None without a stop, or
// after the last recording.
const std::string* first_unread(const std::vector<std::string>& inputs, size_t i) {
  return stop_requested() && i + 1 < inputs.size() ? &inputs[i + 1] : nullptr;
}

// The end of a run that a stop cut short: what was read is written, and the rest is named.
// Otherwise the status of a run that converted every recording.
int stopped_before(const std::string* unread, const wav_outputs& out) {
  if (!unread) return finished(out);
  std::fprintf(stderr, "Stopped before %s%s", unread->c_str(), wav_line_end);
  return 1;
}

// Reads one take every way and combines its readings, or prints the driver's message for a
// recording that cannot be read (after the decoder's own, or the refusal of its rate). Returns false then. With a picture,
// what it draws of the readings and the recording's levels go into drawn.
bool read_take(const run_settings& settings, input_file& input, int32_t take,
               combined_tape& tape, take_info& info, take_as_read* drawn) {
  const best_settings how{settings.baud, settings.smoothing, settings.mid, settings.threshold,
                          settings.display};
  // The capture's pass over the samples reads the recording once the readings of the standard
  // decoder (whose bytes and speeds it measures by) are made, in a thread of its own where one
  // can be had: beside the matched decoder's readings and the combination.
  std::exception_ptr failure;
  capture_plan plan;
  auto measure = [&] {
    try {
      info.capture = measure_capture(input, plan);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  struct joined {
    std::thread thread;
    ~joined() {
      if (thread.joinable()) thread.join();
    }
  } measuring;
  auto start_measuring = [&](const std::vector<const way_reading*>& standard) {
    plan = plan_capture(standard, settings.baud);
    try {
      measuring.thread = std::thread(measure);
    } catch (const std::system_error&) {
      measure();
    }
  };
  std::vector<way_reading> readings;
  if (!recording_rate_usable(input) || read_every_way(input, how, readings, start_measuring) < 0) {
    std::fprintf(stderr, "Cannot read %s", input.name.c_str());
    return false;
  }
  info.name = input.name;
  info.rate = readings.front().reading.rate;
  for (const way_reading& r : readings) info.ways.push_back(r.way);
  // Without a picture, nothing looks at the speeds the matched decoder measured (the capture's
  // figures take those of the standard decoder): they go before the combination.
  if (!drawn)
    for (way_reading& r : readings)
      if (r.way == reading_way::matched || r.way == reading_way::matched_left ||
          r.way == reading_way::matched_right)
        for (burst_reading& b : r.reading.bursts) std::vector<speed_reading>().swap(b.speeds);
  tape = combine_readings_taking(readings, settings.baud, take);
  if (measuring.thread.joinable()) measuring.thread.join();
  if (failure) std::rethrow_exception(failure);
  info.frames = kept_blocks_frames(tape);
  if (drawn) {
    *drawn = describe_readings(input.name, readings);
    if (!measure_levels(input, drawn->drawn.levels)) drawn->drawn.levels.clear();
  }
  return true;
}

// The -report file, made before the first recording is read: no tape file may replace it.
// False after "Cannot write %s" (no line end).
bool start_report_file(const std::string& path, fd_guard& file, wav_outputs& out) {
  file.fd = report_file_create(path);
  if (file.fd < 0) {
    std::fprintf(stderr, "Cannot write %s", path.c_str());
    return false;
  }
  if (const std::optional<file_identity> id = identify_file(path)) out.kept_files.push_back(*id);
  driver::settle_output(out.outputs, path);
  return true;
}

// Prints a tape's report and adds its rows to the -report file, if there is one. False after
// "Cannot write %s" (no line end).
bool report_tape(const combined_tape& tape, const std::vector<take_info>& takes,
                 const run_settings& settings, const fd_guard& file) {
  print_report(stderr, tape, takes);
  if (file.fd < 0 || report_file_add(file.fd, tape, takes)) return true;
  std::fprintf(stderr, "Cannot write %s", settings.report.c_str());
  return false;
}

// -best and -merge: each recording read every way and combined. With -best each recording goes
// on as without it (its bytes appended and split into files, but not listed), then comes its
// report, which lists every block. With -merge every recording is read first, as a take of one
// tape, and the pooled tape is kept once. The report comes after the files are written, and not
// at all when the run ends before it. The picture draws what was kept: with -best each
// recording's combined tape, with -merge the pooled tape in every take, all takes at once, once
// they are pooled.
int run_best_conversion(const run_settings& settings, const std::vector<std::string>& inputs,
                        std::optional<input_file>& first, wav_outputs& out) {
#if defined(__GLIBC__)
  // The readings run side by side, each on threads of its own, and take and free large buffers
  // burst by burst. glibc raises its threshold for mapping a block of its own to the largest
  // one freed (up to 32 MiB) and keeps blocks below it in its pools, one per thread, once they
  // are freed: an hour of 16-bit stereo at 1200 baud held 330 MiB at its peak, about 150 MiB
  // of it free. A fixed threshold hands every block of 1 MiB and more back as it is freed, for
  // the time it takes to map one.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  fd_guard report_file(-1);
  if (!settings.report.empty() && !start_report_file(settings.report, report_file, out)) return 1;
  std::vector<combined_tape> tapes;
  std::vector<take_info> takes;
  std::vector<take_as_read> drawn;
  const std::string* unread = nullptr;
  for (size_t i = 0; i < inputs.size() && !unread; ++i) {
    const std::string& name = inputs[i];
    if (!input_is_not_an_output(driver::input_path(settings, name), name, out.outputs.names,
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
    if (!keep_tape(out, settings.baud, tape.image, draw, false)) return 1;
    say_if_nothing(name, settings, tape.image);
    if (!report_tape(tape, {info}, settings, report_file)) return 1;
  }
  if (!settings.merge) return stopped_before(unread, out);
  // Once every take is read, before the pooled tape's listing: the takes that gave nothing.
  for (size_t t = 0; t < tapes.size(); ++t)
    say_if_nothing(takes[t].name, settings, tapes[t].image);
  const combined_tape merged = merge_takes(tapes, settings.baud);
  if (out.picture) out.picture->drawn.reading += ": " + report_summary(merged);
  auto draw = [&] { return describe_combined(std::move(drawn), tapes, merged, takes); };
  if (!keep_tape(out, settings.baud, merged.image, draw, false)) return 1;
  if (!report_tape(merged, takes, settings, report_file)) return 1;
  return stopped_before(unread, out);
}

// -live: each recording read as it comes, its bursts appended to the tape image and its files
// written as soon as they are settled; the picture, when asked for, takes each recording once
// it has been read (given up, as in the other runs, when the tape holds a file of its name).
int run_live_conversion(const run_settings& settings, const std::vector<std::string>& inputs,
                        std::optional<input_file>& first, wav_outputs& out) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    if (!input_is_not_an_output(driver::input_path(settings, input), input, out.outputs.names,
                                wav_line_end))
      return 1;
    input_file opened = next_input(first, settings, input);
    if (opened.held) catch_stop_signals();
    driver::live_extraction ex;
    ex.baud = settings.baud;
    auto take = [&](const burst_reading& burst) {
      return append_image(out, burst.bytes) &&
             driver::live_extract(ex, burst.bytes, false, out.kept_files);
    };
    tape_reading reading;
    const int32_t n_bytes =
        !recording_rate_usable(opened)
            ? -1
            : read_live(reading, opened, settings.baud, settings.smoothing, settings.mid,
                        settings.threshold, take, out.picture.has_value());
    if (n_bytes == -2) return 1;  // a write failed, and was reported
    if (n_bytes < 0) {
      // A read that failed on the way still leaves the files of what was read.
      if (!reading.bursts.empty() && append_image(out, {}))
        (void)driver::live_extract(ex, {}, true, out.kept_files);
      std::fprintf(stderr, "Cannot read %s", input.c_str());
      return 1;
    }
    if (!append_image(out, {})) return 1;  // a recording without bytes leaves its image too
    if (!driver::live_extract(ex, {}, true, out.kept_files)) return 1;
    give_up_picture_for(out, settings.baud, ex.image);
    if (out.picture && !out.picture->lost) {
      picture_add_take(out.picture->drawn, draw_reading(opened, reading, settings.baud));
      if (picture_due(*out.picture, true) && !write_run_picture(out)) return 1;
    }
    say_if_nothing(input, settings, ex.image);
    if (const std::string* unread = first_unread(inputs, i)) return stopped_before(unread, out);
  }
  return finished(out);
}

// The recordings each read by one decoder (the standard one, or -matched).
int run_recordings(const run_settings& settings, const std::vector<std::string>& inputs,
                   std::optional<input_file>& first, wav_outputs& out) {
  std::vector<uint8_t> tape;  // grows with the recording; decoding appends
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    if (!input_is_not_an_output(driver::input_path(settings, input), input, out.outputs.names,
                                wav_line_end))
      return 1;
    tape.clear();
    input_file opened = next_input(first, settings, input);
    if (opened.held) catch_stop_signals();
    tape_reading reading;
    int32_t n_bytes =
        !recording_rate_usable(opened) ? -1
        : out.picture                  ? read_recording(settings, opened, reading, tape)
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
    say_if_nothing(input, settings, decoded);
    if (const std::string* unread = first_unread(inputs, i)) return stopped_before(unread, out);
  }
  return finished(out);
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
  std::vector<std::string> outputs{out.image_name};
  if (settings.picture) {
    out.picture.emplace();
    out.picture->path = base + ".svg";
    out.picture->drawn.title = base;
    out.picture->drawn.reading =
        std::to_string(settings.baud) + " baud, " +
        (settings.merge ? "-merge: every recording a take of one tape, read every way, the "
                          "takes pooled"
         : settings.best ? "-best: every recording read every way, its readings combined"
         : settings.matched ? "-matched"
                            : "the standard decoder");
    outputs.push_back(out.picture->path);
  }
  // The report file is an output like the others, and no other output may share its name
  // (also when written another way, as ./rec.wav.bin).
  if (!settings.report.empty()) {
    // The place each name reaches, links and ".." resolved as far as the path exists (an
    // absolute path or ../out/rec.wav.bin reaches the tape image as well as rec.wav.bin).
    auto place = [](const std::string& name) {
      std::error_code error;
      const std::filesystem::path whole = std::filesystem::absolute(name, error);
      if (error) return std::filesystem::path(name).lexically_normal();
      const std::filesystem::path p = std::filesystem::weakly_canonical(whole, error);
      return (error ? whole : p).lexically_normal();
    };
    const std::filesystem::path report = place(settings.report);
    if (std::any_of(outputs.begin(), outputs.end(),
                    [&](const std::string& o) { return place(o) == report; })) {
      std::fprintf(stderr, "Cannot write %s: it is another output of the run",
                   settings.report.c_str());
      return 1;
    }
    // A device or a FIFO (/dev/stdout, a pipe to a script) is written into as it stands, never
    // removed; any other report is an output like the others.
    if (!report_file_is_special(settings.report)) outputs.push_back(settings.report);
  }
  if (!start_outputs(out.outputs, outputs, paths, inputs, wav_line_end)) return 1;
  int status = settings.best   ? run_best_conversion(settings, inputs, first, out)
               : settings.live ? run_live_conversion(settings, inputs, first, out)
                               : run_recordings(settings, inputs, first, out);
  if (out.picture && picture_due(*out.picture, false) && !write_run_picture(out)) status = 1;
  return status;
}

}  // namespace driver
