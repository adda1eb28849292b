// The conversions that make audio: tape images to audio, and S-record and text files to tape
// images and audio; and the naming of tapes and the splitting of a tape image into its files,
// which the conversion of recordings shares.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "driver/stages.hpp"
#include "modulator/modulator.hpp"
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

// Appends one input's composed blocks to the tape image file. A negative count (a rate the
// composition does not support) is not passed on: nothing is appended, and the WAV step that
// follows fails at the same rate and reports it.
bool append_composed(driver::run_outputs& outputs, const std::string& image_name,
                     int32_t n_composed, const std::vector<uint8_t>& blocks) {
  if (n_composed < 0) return true;
  std::span<const uint8_t> composed(blocks.data(), std::min<size_t>(blocks.size(), n_composed));
  if (driver::append_output(outputs, image_name, composed)) return true;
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

}  // namespace

namespace driver {

// Tape images to audio: every input's bytes are modulated into one WAV.
int run_tape_image_conversion(const run_settings& settings,
                              const std::vector<std::string>& inputs,
                              std::optional<input_file>& first) {
  const std::string wav_name = path_base_name(inputs.front()) + ".wav";
  run_outputs outputs;
  if (!start_outputs(outputs, {wav_name}, input_paths(settings, inputs), inputs, line_end))
    return 1;
  std::vector<uint8_t> buffer(work_buffer_size);
  auto convert = [&] {
    for (const std::string& input : inputs) {
      if (!input_is_not_an_output(input_path(settings, input), input, outputs.names, line_end))
        return 1;
      input_file opened = next_input(first, settings, input);
      int32_t n_bytes = file_read(opened, buffer);
      if (n_bytes < 0) {
        std::fprintf(stderr, "Cannot read %s\n", input.c_str());
        return 1;
      }
      auto modulate = [&](const std::string& path) {
        return bin_to_wav(path, settings.baud, std::span(buffer).first(n_bytes)) >= 0;
      };
      if (!write_output(outputs, wav_name, modulate)) {
        std::fprintf(stderr, "Cannot write %s\n", wav_name.c_str());
        return 1;
      }
    }
    return 0;
  };
  return convert();
}

namespace {

// One input after another, laid out as tape blocks and modulated: the exit status.
int send_files(const run_settings& settings, const std::vector<std::string>& inputs,
               std::optional<input_file>& first, run_outputs& outputs,
               const std::string& image_name, const std::string& wav_name) {
  std::vector<uint8_t> image(work_buffer_size);
  std::vector<uint8_t> blocks;  // grows: one input's blocks can outgrow its image
  for (const std::string& input : inputs) {
    if (!input_is_not_an_output(input_path(settings, input), input, outputs.names, line_end))
      return 1;
    // The loader leaves the bytes no record covers as they were: without clearing, the gaps of
    // this input's image would carry an earlier input's bytes onto its tape.
    std::fill(image.begin(), image.end(), uint8_t{0});
    blocks.clear();
    const std::string input_base = path_base_name(input);
    int32_t lowest = 0;
    input_file opened = next_input(first, settings, input);
    int32_t n_image = srec_load(opened, image, lowest, false);
    if (opened.too_big) {
      std::fprintf(stderr, "Cannot read %s: more than 4 GiB from a pipe or device\n", input.c_str());
      return 1;
    }
    if (n_image <= 0) {
      // Audio is never sent as a text, even among the files of a run that sends files.
      const capture_format format = identify_capture(opened);
      if (format.kind == capture_kind::recording) {
        std::fprintf(stderr, "Cannot send %s: it is a recording, not a file\n", input.c_str());
        return 1;
      }
      if (format.kind != capture_kind::other) {
        std::fputs(format.refusal.c_str(), stderr);
        return 1;
      }
      int32_t n_text = text_file_read(opened, image);
      if (n_text <= 0) {
        std::fprintf(stderr, "Cannot read %s\n", input.c_str());
        return 1;
      }
      const std::span<const uint8_t> text = std::span(image).first(n_text);
      const tape_name name = make_tape_name(input_base, 'S');
      if (!append_composed(outputs, image_name, compose_text(blocks, settings.baud, name, text),
                           blocks))
        return 1;
      auto modulate = [&](const std::string& path) {
        return text_to_wav(path, settings.baud, name, text) >= 0;
      };
      if (!write_output(outputs, wav_name, modulate)) {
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
    if (!append_composed(outputs, image_name, n_composed, blocks)) return 1;
    // A BASIC program's audio carries its memory image as a binary program, like any other.
    auto modulate = [&](const std::string& path) {
      return image_to_wav(path, settings.baud, name, lowest, loaded) >= 0;
    };
    if (!write_output(outputs, wav_name, modulate)) {
      std::fprintf(stderr, "Cannot write %s\n", wav_name.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

// S-record and text files to tape: every input is laid out as tape blocks appended to one tape
// image file and modulated into one WAV.
int run_file_to_tape_conversion(const run_settings& settings,
                                const std::vector<std::string>& inputs,
                                std::optional<input_file>& first) {
  const std::string base = path_base_name(inputs.front());
  const std::string image_name = base + ".bin";
  const std::string wav_name = base + ".wav";
  run_outputs outputs;
  if (!start_outputs(outputs, {image_name, wav_name}, input_paths(settings, inputs), inputs,
                     line_end))
    return 1;
  return send_files(settings, inputs, first, outputs, image_name, wav_name);
}

}  // namespace driver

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
                           std::span<const file_identity> inputs, bool listing) {
  if (baud == 300) return extract_300(image, inputs, listing);
  if (baud == 1200) return extract_1200(image, inputs, listing);
  return -1;
}
