// The whole program on one fuzz input file, as a user would run it: byte 0 chooses the kind of
// run and the rate (bits 0-1: 300, 600, 1200, 1200; bits 2-3: a recording (the rest of the input
// after the decoder header of fuzz_support.hpp), a tape image, a file to send, or a recording
// read with -matched; bit 4: with -picture; for a recording, bit 5 adds -best and bit 6 -merge
// with the recording given twice, as two takes), the rest is the file. Every run must end with
// status 0 or 1 and write only into its working directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "fuzz_support.hpp"

namespace {

// A file to send is small on tape but a second of silence a block in audio: keep it to a few
// blocks so that a run stays in milliseconds.
constexpr size_t max_file_to_send = 768;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& cwd = fuzz_support::enter_work_dir();
  if (size < 2) return 0;
  static const char* const rates[] = {"-300", "-600", "-1200", "-1200"};
  const char* rate = rates[data[0] & 3];
  const int kind = (data[0] >> 2) & 3;

  std::string input;
  if (kind == 0 || kind == 3) {
    fuzz_support::decoder_input in;
    if (!fuzz_support::parse_decoder_input(data + 1, size - 1, in)) return 0;
    input = "rec.wav";
    fuzz_support::write_whole_file(input, in.wav.data(), in.wav.size());
  } else if (kind == 1) {
    input = "tape.bin";
    fuzz_support::write_whole_file(input, data + 1, std::min<size_t>(size - 1, 4096));
  } else {
    input = "prog.s19";
    fuzz_support::write_whole_file(input, data + 1, std::min(size - 1, max_file_to_send));
  }

  std::vector<const char*> argv{"fsktape", rate};
  if (kind == 3) argv.push_back("-matched");
  if (data[0] & 0x10) argv.push_back("-picture");
  const bool recording = kind == 0 || kind == 3;
  if (recording && (data[0] & 0x20)) argv.push_back("-best");
  const bool takes = recording && (data[0] & 0x40);
  if (takes) argv.push_back("-merge");
  argv.push_back(input.c_str());
  if (takes) argv.push_back(input.c_str());
  argv.push_back(nullptr);
  const int status = fsktape_main(static_cast<int>(argv.size() - 1), argv.data());
  FUZZ_CHECK(status == 0 || status == 1);
  std::fflush(stderr);

  // Only the working directory "cwd" may be in the private directory.
  const std::filesystem::directory_iterator private_dir(fuzz_support::work_dir::get().path());
  FUZZ_CHECK(std::distance(private_dir, std::filesystem::directory_iterator()) == 1);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cwd, ec))
    std::filesystem::remove_all(entry.path(), ec);
  return 0;
}
