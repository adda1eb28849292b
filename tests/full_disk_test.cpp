// A disk that fills up during a conversion must end the run with "Cannot write %s\n" and status 1,
// never with status 0 and a file cut short. Two ways to run out of room: a small tmpfs mounted
// for the test (needs root and the right to mount), and a file-size limit (RLIMIT_FSIZE, with
// SIGXFSZ ignored so that the write fails with EFBIG instead of killing the program).
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "srecord/srecord.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

using bytes = std::vector<uint8_t>;

// Runs fsktape with the arguments in directory dir, with files limited to fsize_limit bytes
// (0: no limit) and SIGXFSZ ignored or, with sigxfsz_default, left to kill the program unless
// it ignores the signal itself. Standard output and error go through files outside dir.
run_result run_in(const std::string& dir, const std::vector<std::string>& args,
                  rlim_t fsize_limit, bool sigxfsz_default = false) {
  return run_cli(args, [&] {
    if (::chdir(dir.c_str()) != 0) return false;
    if (fsize_limit == 0) return true;
    ::signal(SIGXFSZ, sigxfsz_default ? SIG_DFL : SIG_IGN);
    const struct rlimit limit = {fsize_limit, fsize_limit};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  });
}

// A tmpfs of the given size mounted on a fresh directory for the scope; mounted() is false when
// the system does not let this process mount one.
class scoped_small_disk {
 public:
  scoped_small_disk(const std::string& where, size_t size) : path_(where) {
    ::mkdir(path_.c_str(), 0755);
    const std::string options = "size=" + std::to_string(size);
    if (::geteuid() != 0) {
      error_ = "not running as root";
      return;
    }
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  scoped_small_disk(const scoped_small_disk&) = delete;
  scoped_small_disk& operator=(const scoped_small_disk&) = delete;
  ~scoped_small_disk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

bytes counting_bytes(size_t n) {
  bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + 7);
  return out;
}

void write_srec(const std::string& path, size_t n, uint32_t address) {
  ASSERT_EQ(static_cast<int32_t>(n), srec_create(path, counting_bytes(n), address));
}

std::string text_lines(size_t n_lines) {
  std::string text;
  for (size_t i = 0; i < n_lines; ++i) text += "LINE " + std::to_string(i) + " OF THE NOTES\n";
  return text;
}

// Inputs made in the temporary directory (outside the small disk); each run's outputs go into
// the small disk, which is too small for at least one of them.
struct disk_case {
  const char* what;
  std::vector<std::string> args;  // input names, relative to the temporary directory
  size_t room;                    // size of the tmpfs, and the file-size limit
  bool by_size_limit;             // whether a file-size limit alone can show the fault
  std::string err;                // the end of standard error (listing lines may come first)
};

// The outputs named after the first file: the tape image and the WAV.
const disk_case conversion_cases[] = {
    // 200 tape bytes give some 320000 samples: the WAV does not fit.
    {"tape image to audio", {"tape.bin"}, 65536, true, "Cannot write tape.bin.wav\n"},
    // The blocks fit, the audio (a second of silence and more per block) does not.
    {"binary program to tape, audio", {"small.s19"}, 65536, true,
     "Cannot write small.s19.wav\n"},
    // 60 KiB of program (all a 16-bit address space holds above 0x1000): its tape image does
    // not fit.
    {"binary program to tape, tape image", {"large.s19"}, 65536, true,
     "Cannot write large.s19.bin\n"},
    {"text to tape, audio", {"notes.txt"}, 65536, true, "Cannot write notes.txt.wav\n"},
    {"1200-baud program to tape, audio", {"-1200", "small.s19"}, 65536, true,
     "Cannot write small.s19.wav\n"},
};

// The files extracted from a recording: its tape image fits, the file made from it does not.
const disk_case extraction_cases[] = {
    {"300-baud binary program", {"prog300.wav"}, 4096, true, "Cannot write PROG30.B\n"},
    // The text file is always smaller than its tape image, so only a shared full disk stops it.
    {"300-baud text", {"memo.wav"}, 8192, false, "Cannot write MEMO.S\n"},
    {"1200-baud program", {"-1200", "prog12.wav"}, 4096, true, "Cannot write PROG12.B\n"},
};

// The inputs, and the recordings the last rows decode, made by fsktape itself outside the small
// disk.
void make_inputs(const scoped_temp_dir& dir) {
  write_file(dir.file("tape.bin"), counting_bytes(200));
  write_srec(dir.file("small.s19"), 16, 0x0600);
  write_srec(dir.file("large.s19"), 60 * 1024, 0x1000);
  write_text(dir.file("notes.txt"), text_lines(40));
  write_srec(dir.file("prog300.s19"), 2048, 0x0600);
  ASSERT_EQ(0, run_cli({"prog300.s19"}).status);
  ASSERT_EQ(0, ::rename("prog300.s19.wav", "prog300.wav"));
  write_text(dir.file("memo.txt"), text_lines(150));
  ASSERT_EQ(0, run_cli({"memo.txt"}).status);
  ASSERT_EQ(0, ::rename("memo.txt.wav", "memo.wav"));
  write_srec(dir.file("prog12.s19"), 2048, 0x0600);
  ASSERT_EQ(0, run_cli({"-1200", "prog12.s19"}).status);
  ASSERT_EQ(0, ::rename("prog12.s19.wav", "prog12.wav"));
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> absolute_args(const scoped_temp_dir& dir,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) out.push_back(a[0] == '-' ? a : dir.file(a));
  return out;
}

void run_on_small_disks(std::span<const disk_case> cases) {
  scoped_temp_dir dir;
  make_inputs(dir);
  for (const disk_case& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_small_disk disk(dir.file("disk"), c.room);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why_not()
                                      << "); the file-size limit tests cover most of the runs";
    const run_result r = run_in(disk.path(), absolute_args(dir, c.args), 0);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(ends_with(r.err, c.err)) << r.err;
  }
}

void run_with_size_limit(std::span<const disk_case> cases) {
  scoped_temp_dir dir;
  make_inputs(dir);
  ::mkdir(dir.file("out").c_str(), 0755);
  for (const disk_case& c : cases) {
    if (!c.by_size_limit) continue;
    SCOPED_TRACE(c.what);
    const run_result r = run_in(dir.file("out"), absolute_args(dir, c.args), c.room);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(ends_with(r.err, c.err)) << r.err;
  }
}

// As a user meets the limit (ulimit -f): the signal it raises is not ignored beforehand. The
// program must fail its write and report it rather than die, and every WAV it leaves must
// claim no more samples than it holds.
TEST(FileSizeLimit, ReachedWithoutIgnoringTheSignalFailsTheRun) {
  scoped_temp_dir dir;
  make_inputs(dir);
  ::mkdir(dir.file("out").c_str(), 0755);
  for (const disk_case& c : conversion_cases) {
    if (!c.by_size_limit) continue;
    SCOPED_TRACE(c.what);
    const run_result r = run_in(dir.file("out"), absolute_args(dir, c.args), c.room, true);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(ends_with(r.err, c.err)) << r.err;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("out"))) {
      if (entry.path().extension() != ".wav") continue;
      const bytes wav = read_file(entry.path());
      SCOPED_TRACE(entry.path().filename().string());
      ASSERT_GE(wav.size(), 44u);
      EXPECT_EQ(wav.size() - 8, le32_at(wav, 4));
      EXPECT_EQ(wav.size() - 44, le32_at(wav, 40));
      std::filesystem::remove(entry.path());
    }
  }
}

// The file a row's message says cannot be written.
std::string failing_output(const disk_case& c) {
  const std::string said = "Cannot write ";
  return c.err.substr(said.size(), c.err.size() - said.size() - 1);
}

// A write that fails leaves no file cut short: an output of the run (whose earlier file the run
// removes before its first input) is not there at all; a file from the tape keeps its old
// content, or, when its first blocks were written before the one that failed, ends with them and
// their terminator rather than in the middle of a record. Nothing half made stays beside it.
TEST(FileSizeLimit, AFailedWriteLeavesNoFileCutShort) {
  scoped_temp_dir dir;
  make_inputs(dir);
  int n = 0;
  for (std::span<const disk_case> cases :
       {std::span<const disk_case>(conversion_cases), std::span<const disk_case>(extraction_cases)})
    for (const disk_case& c : cases) {
      if (!c.by_size_limit) continue;
      SCOPED_TRACE(c.what);
      const std::string out = dir.file("out" + std::to_string(n++));
      ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
      const std::string old_file = out + "/" + failing_output(c);
      write_text(old_file, "old");
      const run_result r = run_in(out, absolute_args(dir, c.args), c.room);
      EXPECT_EQ(1, r.status);
      EXPECT_TRUE(ends_with(r.err, c.err)) << r.err;
      if (cases.data() == conversion_cases) {
        EXPECT_FALSE(std::filesystem::exists(old_file));
      } else if (const std::string left = read_text(old_file); left != "old") {
        const size_t last_line = left.rfind("\r\nS9");
        ASSERT_NE(std::string::npos, last_line) << left;
        EXPECT_EQ(left.size(), left.find("\r\n", last_line + 2) + 2) << left;
      }
      for (const auto& entry : std::filesystem::directory_iterator(out))
        EXPECT_NE('.', entry.path().filename().string()[0]) << entry.path();
    }
}

TEST(FullDisk, ConversionOutputsThatDoNotFitFailTheRun) { run_on_small_disks(conversion_cases); }
TEST(FullDisk, ExtractedFilesThatDoNotFitFailTheRun) { run_on_small_disks(extraction_cases); }
TEST(FileSizeLimit, ConversionOutputsThatDoNotFitFailTheRun) {
  run_with_size_limit(conversion_cases);
}
TEST(FileSizeLimit, ExtractedFilesThatDoNotFitFailTheRun) {
  run_with_size_limit(extraction_cases);
}

}  // namespace
