// The driver: the option phase, the choice of the conversion from the first file argument, and
// the program's end on a failed allocation.
//
// Every input of a run is converted the same way, chosen once from the first file argument; the
// outputs are removed once before the first input so that a run never extends what an earlier run
// left, and the first failure ends the run with status 1.
#include "driver/driver.hpp"

#include <csignal>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "driver/stages.hpp"
#include "wavfile/wavfile.hpp"

namespace {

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
  if (first == options_want_help) return driver::print_help(argc > 0 ? argv[0] : nullptr) ? 0 : 1;
  if (first == options_want_version) return driver::print_version() ? 0 : 1;
  if (first < 0) return 1;
  if (first == 0) {
    driver::print_usage(argc > 0 ? argv[0] : nullptr);
    return 0;
  }
  // The live reading is the standard decoder's: the others read a recording whole.
  if (settings.live && (settings.display || settings.matched || settings.best)) {
    std::fputs("-live reads with the standard decoder alone: not with -display, -matched, -best "
               "or -merge\n",
               stderr);
    return 1;
  }
  const std::vector<std::string> inputs(argv + first, argv + argc);
  if (!driver::every_input_has_a_name(inputs)) return 1;
  if (settings.output_dir && !driver::enter_output_dir(settings)) return 1;
  // The first input is opened once, for the choice and for its conversion.
  std::optional<input_file> opened(open_input(driver::input_path(settings, inputs.front())));
  opened->name = inputs.front();
  // A recording is known by its content, whatever its name; so is a WAV of a layout not read. A
  // name ending in ".bin" comes before the other audio containers: a tape image may start with
  // bytes that look like one (an MP3 frame header). Such a recording is refused rather than
  // sent to tape as a text.
  const capture_format format = identify_capture(*opened);
  if (format.kind == capture_kind::recording)
    return driver::run_wav_conversion(settings, inputs, opened);
  const bool is_bin = driver::ends_with_bin(inputs.front());
  if (format.kind == capture_kind::refused ||
      (format.kind == capture_kind::refused_container && !is_bin)) {
    std::fputs(format.refusal.c_str(), stderr);
    return 1;
  }
  if (is_bin) return driver::run_tape_image_conversion(settings, inputs, opened);
  return driver::run_file_to_tape_conversion(settings, inputs, opened);
}

}  // namespace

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
