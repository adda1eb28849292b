// What the tests of the whole program share. They run the built fsktape as its users run it, in
// a fresh temporary directory, and check its exit status, its exact standard error and the bytes
// of every output file.
//
// Where an output's exact bytes belong to another subsystem (the modulator's samples, the
// composed blocks), the expected file is made by that subsystem's own functions in the test's
// process, or by a second run of fsktape on an equivalent input: what is tested is that the
// driver feeds the right inputs, in the right order, with the right names, into the right
// outputs. Each TEST is its own process, so the modulator's phase starts at 0 there as in the
// program.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "srecord/srecord.hpp"
#include "tapeformat/tape_name.hpp"
#include "test_support.hpp"

namespace test_cli {

inline std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An S-record file with one S1 record per 16 bytes of each range, CR LF line ends, S9 last.
inline std::string srec_text(
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& ranges) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  auto put = [&](uint8_t b, uint8_t& sum) {
    text += digits[b >> 4];
    text += digits[b & 15];
    sum = static_cast<uint8_t>(sum + b);
  };
  for (const auto& [address, data] : ranges) {
    for (size_t at = 0; at < data.size(); at += 16) {
      const size_t n = std::min<size_t>(16, data.size() - at);
      const uint16_t a = static_cast<uint16_t>(address + at);
      uint8_t sum = 0;
      text += "S1";
      put(static_cast<uint8_t>(n + 3), sum);
      put(static_cast<uint8_t>(a >> 8), sum);
      put(static_cast<uint8_t>(a & 0xFF), sum);
      for (size_t i = 0; i < n; ++i) put(data[at + i], sum);
      uint8_t ignored = 0;
      put(static_cast<uint8_t>(~sum), ignored);
      text += "\r\n";
    }
  }
  return text + "S9030000FC\r\n";
}

inline std::string tape_name_string(const tape_name& name) {
  return std::string(name.begin(), name.end());
}

// The output files a run left in the working directory, by name.
inline std::vector<std::string> files_here() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fsktape in a fresh subdirectory on a copy of one input and returns the file it wrote.
inline std::vector<uint8_t> output_of_fresh_run(const std::vector<std::string>& options,
                                                const std::string& input,
                                                const std::vector<uint8_t>& content,
                                                const std::string& output) {
  const std::filesystem::path here = std::filesystem::current_path();
  const std::string dir = "fresh-" + std::to_string(::getpid()) + "-" + output;
  std::filesystem::create_directory(dir);
  std::filesystem::current_path(dir);
  test_support::write_file(input, content);
  std::vector<std::string> args = options;
  args.push_back(input);
  test_support::run_result r = test_support::run_cli(args);
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<uint8_t> got = test_support::read_file(output);
  std::filesystem::current_path(here);
  std::filesystem::remove_all(dir);
  return got;
}

// Two binary programs for the recordings.
inline const std::vector<uint8_t> program_p = test_support::counting(40, 0x20);
inline const std::vector<uint8_t> program_q = test_support::counting(20, 0x90);

// Records a binary program with fsktape itself and leaves the recording under wav_name.
inline void record_program(const std::string& stem, const std::vector<uint8_t>& program,
                           const std::string& rate, const std::string& wav_name) {
  test_support::write_text(stem + ".s19", srec_text({{0x0600, program}}));
  test_support::run_result r = test_support::run_cli({rate, stem + ".s19"});
  ASSERT_EQ(0, r.status) << r.err;
  std::filesystem::rename(stem + ".s19.wav", wav_name);
  std::filesystem::remove(stem + ".s19.bin");
  std::filesystem::remove(stem + ".s19");
}

// What srec_load reads of an S-record file (at most 64 KiB, lowest set as srec_load sets it);
// empty when it does not load.
inline std::vector<uint8_t> load_srec(const std::string& path, int32_t& lowest) {
  std::vector<uint8_t> image(65536);
  int32_t n = srec_load(path, image, lowest, true);
  image.resize(n > 0 ? n : 0);
  return image;
}

}  // namespace test_cli
