// What fsktape does with every kind of bad input a user can hand it: the built program, run in a
// fresh temporary directory, checked by its exit status, its exact standard error and the
// outputs it leaves. Each row of the README's bad-input table is a row here.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modulator/modulator.hpp"
#include "srecord/srecord.hpp"
#include "tapeformat/compose.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

using bytes = std::vector<uint8_t>;

bytes mono8(const bytes& samples) { return pcm_wav(samples, 44100, 1, 8); }

// A clean recording of tape bytes, as the modulator writes them.
bytes recording(int32_t baud, const bytes& tape) {
  bytes samples;
  modulate_bytes(samples, baud, tape);
  return mono8(samples);
}

// Tape bytes that hold no sync byte of either format (0x01, 0xAA) nor leader bytes, so that
// nothing is extracted from them: the tape image alone shows what was decoded.
bytes plain_tape_bytes(size_t n) {
  bytes out;
  for (size_t i = 0; out.size() < n; ++i) {
    const auto b = static_cast<uint8_t>(0x20 + i % 90);
    out.push_back(b);
  }
  return out;
}

bool starts_with(const bytes& whole, const bytes& part) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Files with the text type byte (0x10) of a 300-baud block right after the first sync byte:
// what a file sent as text begins with.
bool holds_text_block(const bytes& image) {
  return image.size() > 67 && image[65] == 0x01 && image[66] == 0x10;
}

struct bad_input_case {
  const char* row;                        // the README table's row
  std::function<void()> setup;            // makes the inputs in the working directory
  std::vector<std::string> args;
  int status;
  std::string err;                        // the exact standard error
  std::function<void(const scoped_temp_dir&)> outputs;  // what must (not) have been written
  std::string out_start = {};  // what standard output begins with; when empty, it must be empty
};

const std::string long_line(1000, 'L');

// An S-record file of n counting bytes at address, in the record type the addresses need.
void write_srec(const std::string& path, size_t n, uint32_t address) {
  ASSERT_EQ(static_cast<int32_t>(n), srec_create(path, counting(n), address));
}

const bad_input_case bad_input_cases[] = {
    // A first file that is not RIFF/WAVE is not a recording, whatever its name: it is sent as
    // text (and its NUL bytes end lines).
    {"not a WAV, first file",
     [] { write_file("photo.wav", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 'J', 'F', 'I', 'F', '\n'}); },
     {"photo.wav"}, 0, "",
     [](const scoped_temp_dir& dir) {
       EXPECT_TRUE(holds_text_block(read_file(dir.file("photo.wav.bin"))));
       EXPECT_TRUE(file_exists(dir.file("photo.wav.wav")));
     }},
    // After a recording every file is taken for a recording.
    {"not a WAV, after a recording",
     [] {
       write_file("quiet.wav", mono8(bytes(4410, 0)));
       write_text("notes.txt", "HELLO\n");
     },
     {"quiet.wav", "notes.txt"}, 1,
     "quiet.wav: no byte read at 300 baud; try -1200 or -best\n"
     "Cannot open notes.txt\nCannot read notes.txt",
     [](const scoped_temp_dir& dir) { EXPECT_TRUE(file_exists(dir.file("quiet.wav.bin"))); }},
    // -merge reads every take before it writes: the first take leaves nothing behind.
    {"(with -merge) a take that is not a WAV",
     [] {
       write_file("quiet.wav", mono8(bytes(4410, 0)));
       write_text("notes.txt", "HELLO\n");
     },
     {"-merge", "quiet.wav", "notes.txt"}, 1, "Cannot open notes.txt\nCannot read notes.txt",
     [](const scoped_temp_dir& dir) { EXPECT_FALSE(file_exists(dir.file("quiet.wav.bin"))); }},
    // A WAV of an encoding not read is refused with the command that converts it, before any
    // output is touched.
    {"WAV of another format (A-law, tag 6)",
     [] {
       write_file("alaw.wav", riff({fmt_chunk(1, 44100, 8, 6), chunk("data", bytes(4000, 0))}));
     },
     {"alaw.wav"}, 1,
     "alaw.wav is a WAV of A-law samples, which fsktape cannot read: convert it with sox "
     "alaw.wav -b 16 alaw-16bit.wav\n",
     [](const scoped_temp_dir& dir) { EXPECT_FALSE(file_exists(dir.file("alaw.wav.bin"))); }},
    {"WAV of another format (extensible, tag 0xFFFE, without its subformat)",
     [] {
       write_file("ext.wav", riff({fmt_chunk(2, 48000, 16, 0xFFFE), chunk("data", bytes(4000, 0))}));
     },
     {"ext.wav"}, 1,
     "ext.wav is a WAV of an unknown extensible format, which fsktape cannot read: convert it "
     "with sox ext.wav -b 16 ext-16bit.wav\n",
     nullptr},
    {"truncated WAV, cut inside the header",
     [] {
       bytes wav = recording(300, plain_tape_bytes(8));
       wav.resize(30);
       write_file("cut.wav", wav);
     },
     {"cut.wav"}, 1, "Cannot open cut.wav\nCannot read cut.wav", nullptr},
    {"truncated WAV, data chunk without samples",
     [] {
       bytes wav = recording(300, plain_tape_bytes(8));
       wav.resize(44);
       write_file("empty.wav", wav);
     },
     {"empty.wav"}, 1, "Cannot open empty.wav\nCannot read empty.wav", nullptr},
    // The samples that are there are decoded: the bytes before the cut come back.
    {"truncated WAV, cut inside the samples",
     [] {
       bytes wav = recording(300, plain_tape_bytes(40));
       wav.resize(44 + (wav.size() - 44) * 6 / 10);
       write_file("half.wav", wav);
     },
     {"half.wav"}, 0, "half.wav: no block found at 300 baud; try -1200 or -best\n",
     [](const scoped_temp_dir& dir) {
       const bytes image = read_file(dir.file("half.wav.bin"));
       EXPECT_GE(image.size(), 20u);
       EXPECT_TRUE(starts_with(plain_tape_bytes(40), image));
     }},
    {"silence", [] { write_file("silence.wav", mono8(bytes(44100, 128))); }, {"silence.wav"}, 0,
     "silence.wav: no byte read at 300 baud; try -1200 or -best\n",
     [](const scoped_temp_dir& dir) {
       EXPECT_TRUE(file_exists(dir.file("silence.wav.bin")));
       EXPECT_TRUE(read_file(dir.file("silence.wav.bin")).empty());
     }},
    {"recording without a sample rate (data before any fmt chunk)",
     [] {
       bytes samples;
       modulate_bytes(samples, 1200, plain_tape_bytes(10));
       samples.resize(4000);
       write_file("norate.wav", riff({chunk("data", samples)}));
     },
     {"norate.wav"}, 1, "Cannot decode norate.wav: no sample rate\nCannot read norate.wav",
     nullptr},
    {"recording at an unsupported rate",
     [] { write_file("slow.wav", pcm_wav(bytes(2000, 0), 1000, 1, 8)); }, {"slow.wav"}, 1,
     "Cannot decode slow.wav: sample rate 1000 Hz is too low\nCannot read slow.wav", nullptr},
    // A file with no loadable S-record data is sent as text, without a word.
    {"S-record file with a bad line",
     [] { write_text("prog.s19", "S104060041B4\r\nnot a record\r\nS9030601F5\r\n"); },
     {"prog.s19"}, 0, "",
     [](const scoped_temp_dir& dir) {
       const bytes image = read_file(dir.file("prog.s19.bin"));
       EXPECT_TRUE(holds_text_block(image));
       EXPECT_EQ(std::string("PROG  .S"), std::string(image.begin() + 68, image.begin() + 76));
     }},
    {"S-record file with a blank line",
     [] { write_text("gap.s19", "S104060041B4\r\n\r\nS9030601F5\r\n"); }, {"gap.s19"}, 0, "",
     [](const scoped_temp_dir& dir) {
       EXPECT_TRUE(holds_text_block(read_file(dir.file("gap.s19.bin"))));
     }},
    // A line longer than a block holds is cut across blocks; the whole line goes on tape.
    {"text file with very long lines",
     [] { write_text("long.txt", long_line + "\nSHORT\n"); }, {"long.txt"}, 0, "",
     [](const scoped_temp_dir& dir) {
       const bytes image = read_file(dir.file("long.txt.bin"));
       size_t ls = 0;
       for (uint8_t b : image) ls += b == 'L';
       EXPECT_GE(ls, long_line.size());
     }},
    {"text file at 1200 baud", [] { write_text("notes.txt", "HELLO\n"); },
     {"-1200", "notes.txt"}, 1, "Sorry. Not implemented.\nSorry. Not implemented.\n"
     "Cannot write notes.txt.wav\n", nullptr},
    // 1 MiB of text is some 3 GB of audio: the WAV is refused before any of it is written,
    // after the tape image.
    {"text too big for one WAV",
     [] {
       std::string text;
       while (text.size() < 1048576) text += std::string(63, 'W') + "\n";
       write_text("big.txt", text);
     },
     {"big.txt"}, 1, "Cannot write big.txt.wav\n",
     [](const scoped_temp_dir& dir) {
       EXPECT_GT(read_file(dir.file("big.txt.bin")).size(), 1048576u);
       EXPECT_FALSE(file_exists(dir.file("big.txt.wav")));
     }},
    // Tape addresses are 16 bits wide: a program past 0xFFFF would wrap round to 0.
    {"program reaching past 0xFFFF (S2 records)",
     [] { write_srec("wrap.s28", 512, 0xFF00); }, {"wrap.s28"}, 1,
     "Cannot put wrap.s28 on tape: its addresses 0xFF00-0x100FF do not fit in 16 bits\n",
     [](const scoped_temp_dir& dir) {
       EXPECT_FALSE(file_exists(dir.file("wrap.s28.bin")));
       EXPECT_FALSE(file_exists(dir.file("wrap.s28.wav")));
     }},
    {"program above 0xFFFF (S3 records), after another program",
     [] {
       write_srec("first.s19", 16, 0x0600);
       write_srec("high.s37", 16, 0x1000000);
     },
     {"-1200", "first.s19", "high.s37"}, 1,
     "Cannot put high.s37 on tape: its addresses 0x1000000-0x100000F do not fit in 16 bits\n",
     [](const scoped_temp_dir& dir) {
       EXPECT_EQ(16u + 273u, read_file(dir.file("first.s19.bin")).size());  // the first only
     }},
    // S2 records whose addresses still fit go on tape.
    {"program ending at 0xFFFF in S2 records", [] { write_srec("top.s28", 256, 0xFF00); },
     {"top.s28"}, 0, "",
     [](const scoped_temp_dir& dir) { EXPECT_TRUE(file_exists(dir.file("top.s28.wav"))); }},
    {"empty file", [] { write_file("empty.txt", {}); }, {"empty.txt"}, 1,
     "Cannot read empty.txt\n", nullptr},
    {"missing file", nullptr, {"absent.txt"}, 1, "Cannot read absent.txt\n",
     [](const scoped_temp_dir& dir) {
       EXPECT_FALSE(file_exists(dir.file("absent.txt.bin")));
       EXPECT_FALSE(file_exists(dir.file("absent.txt.wav")));
     }},
    {"missing tape image", nullptr, {"absent.bin"}, 1, "Cannot read absent.bin\n", nullptr},
    {"missing recording after a recording",
     [] { write_file("quiet.wav", mono8(bytes(4410, 0))); }, {"quiet.wav", "absent.wav"}, 1,
     "quiet.wav: no byte read at 300 baud; try -1200 or -best\n"
     "Cannot open absent.wav\nCannot read absent.wav", nullptr},
    {"directory as a file to send", [] { ::mkdir("folder", 0755); }, {"folder"}, 1,
     "Cannot read folder\n", nullptr},
    {"directory as a tape image", [] { ::mkdir("tapes.bin", 0755); }, {"tapes.bin"}, 1,
     "Cannot read tapes.bin\n", nullptr},
    // Outputs and tape names are named after an input's base name: without one, nothing is
    // removed or written, not even ".bin" and ".wav" left by another run.
    {"input without a file name (a directory path)",
     [] {
       ::mkdir("some", 0755);
       ::mkdir("some/dir", 0755);
       write_text(".bin", "old");
       write_text(".wav", "old");
     },
     {"some/dir/"}, 1, "No file name in \"some/dir/\"\n",
     [](const scoped_temp_dir& dir) {
       EXPECT_EQ("old", read_text(dir.file(".bin")));
       EXPECT_EQ("old", read_text(dir.file(".wav")));
     }},
    {"input without a file name (an empty argument)",
     [] { write_text(".bin", "old"); }, {""}, 1, "No file name in \"\"\n",
     [](const scoped_temp_dir& dir) { EXPECT_TRUE(file_exists(dir.file(".bin"))); }},
    {"input without a file name, after others",
     [] { write_text("notes.txt", "HELLO\n"); }, {"notes.txt", "back\\"}, 1,
     "No file name in \"back\\\"\n",
     [](const scoped_temp_dir& dir) { EXPECT_FALSE(file_exists(dir.file("notes.txt.bin"))); }},
    {"value option without its value", nullptr, {"-s"}, 0, usage, nullptr},
    {"value option without its value, after others", nullptr, {"-1200", "-display", "-t"}, 0,
     usage, nullptr},
    // After the first file every argument is a file: a trailing option is read as one.
    {"value option after the first file",
     [] { write_file("tape.bin", plain_tape_bytes(4)); }, {"tape.bin", "-t"}, 1,
     "Cannot read -t\n",
     [](const scoped_temp_dir& dir) { EXPECT_TRUE(file_exists(dir.file("tape.bin.wav"))); }},
    {"value joined to its option", nullptr, {"-s3", "rec.wav"}, 1, "Wrong option -s3\n", nullptr},
    // The help and the version go to standard output, and nothing is converted.
    {"help", [] { write_file("tape.bin", plain_tape_bytes(4)); }, {"-1200", "--help", "tape.bin"},
     0, "", [](const scoped_temp_dir& dir) { EXPECT_FALSE(file_exists(dir.file("tape.bin.wav"))); },
     "fsktape [-300|-600|-1200] [-s smoothing] [-m mid] [-t threshold] [-display] [-matched] "
     "[-best] [-merge] [-picture] [-report file] [-live] [-o dir] filename ...\n"},
    {"version", nullptr, {"--version"}, 0, "", nullptr, "fsktape " FSKTAPE_VERSION "\n"},
    {"help as the value of an option", nullptr, {"-s", "--help"}, 0, usage, nullptr},
    {"help after the first file", [] { write_file("tape.bin", plain_tape_bytes(4)); },
     {"tape.bin", "--help"}, 1, "Cannot read --help\n", nullptr},
    {"unknown option", nullptr, {"-x", "rec.wav"}, 1, "Wrong option -x\n", nullptr},
};

TEST(BadInput, EveryRowOfTheTable) {
  for (const bad_input_case& c : bad_input_cases) {
    SCOPED_TRACE(c.row);
    scoped_temp_dir dir;
    if (c.setup) c.setup();
    const run_result r = run_cli(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    if (c.out_start.empty())
      EXPECT_EQ("", r.out);
    else
      EXPECT_EQ(c.out_start, r.out.substr(0, c.out_start.size()));
    if (c.outputs) c.outputs(dir);
  }
}

// Noise decodes to whatever bytes it happens to spell: no crash, no hang, and no failure.
TEST(BadInput, NoiseDecodesWithoutFailing) {
  scoped_temp_dir dir;
  std::mt19937 random(20261222);
  bytes samples(2 * 44100);
  for (uint8_t& s : samples) s = static_cast<uint8_t>(random() & 0xFF);
  write_file("noise.wav", mono8(samples));
  const std::vector<std::string> runs[] = {{"-300"}, {"-1200"}, {"-1200", "-matched"}};
  for (const std::vector<std::string>& options : runs) {
    SCOPED_TRACE(options.back());
    std::vector<std::string> args = options;
    args.push_back("noise.wav");
    const run_result r = run_cli(args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(file_exists(dir.file("noise.wav.bin")));
  }
}

// The rest of a long line travels in the next blocks: read back from the tape's audio, the
// text file holds the line whole.
TEST(BadInput, VeryLongLineComesBackWhole) {
  scoped_temp_dir dir;
  write_text("long.txt", long_line + "\nSHORT\n");
  ASSERT_EQ(0, run_cli({"long.txt"}).status);
  const run_result r = run_cli({"long.txt.wav"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(long_line + "\r\nSHORT\r\n", read_text(dir.file("LONG.S")));
}

// A file that opens but cannot be read, for root as well: reading a process's own memory at
// offset 0 fails (EIO).
TEST(BadInput, FileThatOpensButCannotBeRead) {
  scoped_temp_dir dir;
  const run_result r = run_cli({"/proc/self/mem"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot read /proc/self/mem\n", r.err);
}

// Root opens anything, so an unreadable file is made by permissions only for other users.
TEST(BadInput, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop reading";
  scoped_temp_dir dir;
  write_text("locked.txt", "HELLO\n");
  ASSERT_EQ(0, ::chmod("locked.txt", 0));
  const run_result r = run_cli({"locked.txt"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot read locked.txt\n", r.err);
}

// An output directory that cannot be written, for root as well: nothing can be created in
// /proc. Each kind of run names the first output it fails to write.
TEST(BadInput, OutputDirectoryCannotBeWritten) {
  scoped_temp_dir dir;
  write_file("tape.bin", plain_tape_bytes(4));
  write_text("notes.txt", "HELLO\n");
  write_file("quiet.wav", mono8(bytes(4410, 0)));
  struct row {
    const char* input;
    const char* err;
  };
  const row rows[] = {
      {"tape.bin", "Cannot write tape.bin.wav\n"},
      {"notes.txt", "Cannot write notes.txt.bin\n"},
      {"quiet.wav", "Cannot write quiet.wav.bin"},  // the recording run's message has no line end
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.input);
    const run_result r = run_command(
        {"sh", "-c", "cd /proc && exec \"$0\" \"$@\"", FSKTAPE_BIN, dir.file(w.input)});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(w.err, r.err);
  }
}

// The tapes of the table below: a program and a text as fsktape composes them.
bytes program_tape(int32_t baud, const char (&name)[9], const bytes& program) {
  bytes tape;
  EXPECT_LT(0, compose_binary(tape, baud, name_of(name), 0x0600, program));
  return tape;
}

bytes text_tape(const char (&name)[9], const std::string& text) {
  bytes tape;
  EXPECT_LT(0, compose_text(tape, 300, name_of(name), bytes(text.begin(), text.end())));
  return tape;
}

// The files those tapes hold.
const std::string program_file = "S1050600414271\r\nS9030602F4\r\n";  // 0x41 0x42 at 0x0600

bool is_own_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// What stands in the working directory under a tape file's name, and what the extraction then
// does. "elsewhere/target" stands for a file outside the directory that the tape must not touch.
struct tape_file_case {
  const char* row;
  int32_t baud;
  std::function<bytes()> tape;            // the tape bytes of the recording rec.wav
  std::function<void()> setup;
  int status;
  std::string err;                        // the exact standard error
  std::function<void()> outputs;
  std::vector<std::string> args = {};     // the files of the run; rec.wav when none are given
};

void make_target() {
  ::mkdir("elsewhere", 0755);
  write_text("elsewhere/target", "keep");
}

const tape_file_case tape_file_cases[] = {
    {"a symbolic link of the file's name (300 baud)", 300,
     [] { return program_tape(300, "HELLO .B", {0x41, 0x42}); },
     [] { make_target(); ::symlink("elsewhere/target", "HELLO.B"); }, 0, "HELLO .B.1\t0600 2\n",
     [] {
       EXPECT_EQ("keep", read_text("elsewhere/target"));
       EXPECT_TRUE(is_own_file("HELLO.B"));
       EXPECT_EQ(program_file, read_text("HELLO.B"));
     }},
    {"a hard link of the file's name (300 baud)", 300,
     [] { return program_tape(300, "HELLO .B", {0x41, 0x42}); },
     [] { make_target(); ::link("elsewhere/target", "HELLO.B"); }, 0, "HELLO .B.1\t0600 2\n",
     [] {
       EXPECT_EQ("keep", read_text("elsewhere/target"));
       EXPECT_TRUE(is_own_file("HELLO.B"));
     }},
    // Writing into a FIFO would wait for a reader for ever.
    {"a FIFO of the file's name (300 baud)", 300,
     [] { return program_tape(300, "HELLO .B", {0x41, 0x42}); },
     [] { ::mkfifo("HELLO.B", 0644); }, 0, "HELLO .B.1\t0600 2\n",
     [] { EXPECT_EQ(program_file, read_text("HELLO.B")); }},
    {"a symbolic link of a text file's name (300 baud)", 300,
     [] { return text_tape("NOTES .S", "ONE\nTWO\n"); },
     [] { make_target(); ::symlink("elsewhere/target", "NOTES.S"); }, 0,
     "NOTES .S.1\t0600 8\n",
     [] {
       EXPECT_EQ("keep", read_text("elsewhere/target"));
       EXPECT_TRUE(is_own_file("NOTES.S"));
       EXPECT_EQ("ONE\r\nTWO\r\n", read_text("NOTES.S"));
     }},
    {"a symbolic link of the file's name (1200 baud)", 1200,
     [] { return program_tape(1200, "HELLO .B", {0x41, 0x42}); },
     [] { make_target(); ::symlink("elsewhere/target", "HELLO.B"); }, 0,
     "HELLO .B\t0600 2 0000 0\n",
     [] {
       EXPECT_EQ("keep", read_text("elsewhere/target"));
       EXPECT_EQ(program_file, read_text("HELLO.B"));
     }},
    // A directory cannot be replaced by a file.
    {"a directory of the file's name", 300,
     [] { return program_tape(300, "HELLO .B", {0x41, 0x42}); },
     [] { ::mkdir("HELLO.B", 0755); }, 1, "Cannot write HELLO.B\n", nullptr},
    {"a tape name holding control bytes (NUL padding)", 300,
     [] { return text_tape("NOTE\0\0\0\0", "ONE\n"); }, nullptr, 0,
     "NAME ERROR AT NOTE^@^@^@^@.1 0600-0603\n",
     [] { EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator("."),
                                     std::filesystem::directory_iterator())); }},
    {"a tape name of spaces alone", 300, [] { return program_tape(300, "        ", {0x41, 0x42}); },
     nullptr, 1, "NAME ERROR AT         .1 0600-0601\n",
     [] { EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator("."),
                                     std::filesystem::directory_iterator())); }},  // rec.wav(.bin)
    {"a 1200-baud record cut off by the end of the recording", 1200,
     [] {
       bytes tape = program_tape(1200, "HELLO .B", {0x41, 0x42});
       tape.resize(tape.size() - 2);  // the last data byte and the end mark
       return tape;
     },
     [] { write_text("HELLO.B", "old"); }, 0, "RECORD CUT SHORT AT HELLO .B 0600-0601\n",
     [] { EXPECT_EQ("old", read_text("HELLO.B")); }},
    // The second recording must not be replaced before it is read; it is named differently
    // on the command line, as the files are compared, not their names.
    {"an input of the run under the file's name (300 baud)", 300,
     [] { return program_tape(300, "HELLO .B", {0x41, 0x42}); },
     [] { write_text("HELLO.B", "second recording"); }, 1, "Cannot write HELLO.B\n",
     [] { EXPECT_EQ("second recording", read_text("HELLO.B")); }, {"rec.wav", "./HELLO.B"}},
    {"an input of the run under the file's name (1200 baud)", 1200,
     [] { return program_tape(1200, "HELLO .B", {0x41, 0x42}); },
     [] { write_text("HELLO.B", "second recording"); }, 1,
     "HELLO .B\t0600 2 0000 0\nCannot write HELLO.B\n",
     [] { EXPECT_EQ("second recording", read_text("HELLO.B")); }, {"rec.wav", "./HELLO.B"}},
    {"an input of the run by another name (a hard link)", 300,
     [] { return text_tape("NOTES .S", "ONE\n"); },
     [] {
       write_text("other.wav", "second recording");
       ::link("other.wav", "NOTES.S");
     }, 1, "Cannot write NOTES.S\n",
     [] { EXPECT_EQ("second recording", read_text("other.wav")); }, {"rec.wav", "other.wav"}},
    // The tape image is the run's own, not a file a tape may replace.
    {"a file on the tape named like the run's tape image", 300,
     [] { return program_tape(300, "A.bin   ", {0x41, 0x42}); },
     [] { ::rename("rec.wav", "A"); }, 1, "Cannot write A.bin\n",
     [] {
       const bytes image = read_file("A.bin");
       ASSERT_FALSE(image.empty());
       EXPECT_EQ(0xFF, image.front());  // the leader of the tape image, not an S-record line
     }, {"A"}},
    {"a recording that holds a file of its own name", 300,
     [] { return program_tape(300, "HELLO .B", {0x41, 0x42}); },
     [] { ::rename("rec.wav", "HELLO.B"); }, 1, "Cannot write HELLO.B\n",
     [] {
       EXPECT_EQ(recording(300, program_tape(300, "HELLO .B", {0x41, 0x42})), read_file("HELLO.B"));
       EXPECT_TRUE(file_exists("HELLO.B.bin"));
     }, {"HELLO.B"}},
};

void run_tape_file_cases(std::span<const tape_file_case> cases) {
  for (const tape_file_case& c : cases) {
    SCOPED_TRACE(c.row);
    scoped_temp_dir dir;
    write_file("rec.wav", recording(c.baud, c.tape()));
    if (c.setup) c.setup();
    std::vector<std::string> args = {"-" + std::to_string(c.baud)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args.empty()) args.push_back("rec.wav");
    const run_result r = run_cli(args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    if (c.outputs) c.outputs();
  }
}

TEST(BadInput, TapeFilesMeetingTheWorkingDirectory) { run_tape_file_cases(tape_file_cases); }

// A program of three blocks of 256 bytes at 0x0600 whose second block a dropout took whole.
bytes tape_without_its_second_block() {
  bytes tape = program_tape(300, "GAME  .B", counting(768));
  const auto block = static_cast<std::ptrdiff_t>(82 + 256);
  tape.erase(tape.begin() + block, tape.begin() + 2 * block);
  return tape;
}

bytes header_sum_broken(bytes tape) {
  tape[65 + 15] ^= 0xFF;
  return tape;
}

// What the program tells of a tape that is not what it seems: names that would drive the
// terminal, blocks lost whole, recordings that give nothing at the rate they are read at.
const tape_file_case told_cases[] = {
    {"a tape name holding ESC, CR and BEL, its header sum wrong", 300,
     [] { return header_sum_broken(program_tape(300, "\x1b[2J\r\x07.B", {0x41, 0x42})); },
     nullptr, 0,
     "HEADER SUM ERROR AT ^[[2J^M^G.B.1 0600-0601 (H:80 A:7f)\n"
     "NAME ERROR AT ^[[2J^M^G.B.1 0600-0601\n",
     nullptr},
    {"the same with -best", 300,
     [] { return header_sum_broken(program_tape(300, "\x1b[2J\r\x07.B", {0x41, 0x42})); },
     nullptr, 0,
     "HEADER SUM ERROR AT ^[[2J^M^G.B.1 0600-0601 (H:80 A:7f)\n"
     "NAME ERROR AT ^[[2J^M^G.B.1 0600-0601\n"
     "name\ttype\tnumber\taddress\tlength\tstart\tend\tverdict\tsource\ttake\tagreement\n"
     "^[[2J^M^G.B\tbinary\t1\t0600\t2\t0:00.000\t0:03.079\theader sum wrong\tstandard\t"
     "rec.wav\tread alike by 3 of 3 readings\n"
     "^[[2J^M^G.B\tend\t1\t0600\t0\t0:03.079\t0:06.086\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings\n"
     "1 of 2 blocks read right\n"
     "record again 0:00-0:04: ^[[2J^M^G.B.1\n"
     "capture of rec.wav: a square wave at full scale, as written by a program\n",
     nullptr, {"-best", "rec.wav"}},
    // Not written, so not counted as read right.
    {"a tape name holding ESC, CR and BEL, its sums right, with -best", 300,
     [] { return program_tape(300, "\x1b[2J\r\x07.B", {0x41, 0x42}); }, nullptr, 0,
     "NAME ERROR AT ^[[2J^M^G.B.1 0600-0601\n"
     "name\ttype\tnumber\taddress\tlength\tstart\tend\tverdict\tsource\ttake\tagreement\n"
     "^[[2J^M^G.B\tbinary\t1\t0600\t2\t0:00.000\t0:03.079\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings\n"
     "^[[2J^M^G.B\tend\t1\t0600\t0\t0:03.079\t0:06.086\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings\n"
     "1 of 2 blocks read right, 1 not written: the name holds control bytes\n"
     "capture of rec.wav: a square wave at full scale, as written by a program\n",
     nullptr, {"-best", "rec.wav"}},
    {"a C1 control in a listed name, with -best", 300,
     [] { return program_tape(300, "GAME\x9b .B", {0x41, 0x42}); }, nullptr, 0,
     "name\ttype\tnumber\taddress\tlength\tstart\tend\tverdict\tsource\ttake\tagreement\n"
     "GAME\\x9b .B\tbinary\t1\t0600\t2\t0:00.000\t0:03.079\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings\n"
     "GAME\\x9b .B\tend\t1\t0600\t0\t0:03.079\t0:06.086\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings\n"
     "2 of 2 blocks read right\n"
     "capture of rec.wav: a square wave at full scale, as written by a program\n",
     nullptr, {"-best", "rec.wav"}},
    {"a block lost from a file", 300, tape_without_its_second_block, nullptr, 0,
     "GAME  .B.1\t0600 256\nBLOCK MISSING AT GAME  .B.2 0700-07ff\nGAME  .B.3\t0800 256\n",
     [] { EXPECT_TRUE(file_exists("GAME.B")); }},
    {"a block lost from a file, with -best", 300, tape_without_its_second_block, nullptr, 0,
     "BLOCK MISSING AT GAME  .B.2 0700-07ff\n"
     "name\ttype\tnumber\taddress\tlength\tstart\tend\tverdict\tsource\ttake\tagreement\n"
     "GAME  .B\tbinary\t1\t0600\t256\t0:00.000\t0:12.393\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings\n"
     "GAME  .B\tbinary\t2\t0700\t256\t0:12.393\t0:12.393\tmissing\t-\trec.wav\t-\n"
     "GAME  .B\tbinary\t3\t0800\t256\t0:12.393\t0:24.786\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings\n"
     "GAME  .B\tend\t3\t0800\t0\t0:24.786\t0:27.793\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings\n"
     "3 of 3 blocks read right\n"
     "record again 0:12-0:13: GAME  .B.2 (missing)\n"
     "capture of rec.wav: a square wave at full scale, as written by a program\n",
     nullptr, {"-best", "rec.wav"}},
    {"a 300-baud recording read at 1200 baud", 300,
     [] { return program_tape(300, "GAME  .B", {0x41, 0x42}); }, nullptr, 0,
     "rec.wav: no record found at 1200 baud; try -300 or -best\n", nullptr, {"-1200", "rec.wav"}},
    {"a 1200-baud recording read at 300 baud, with -best", 1200,
     [] { return program_tape(1200, "GAME  .B", {0x41, 0x42}); }, nullptr, 0,
     "rec.wav: no byte read at 300 baud; try -1200\nno block found\n"
     "capture of rec.wav: a square wave at full scale, as written by a program\n", nullptr,
     {"-300", "-best", "rec.wav"}},
    // Not "a take of another tape": what the first take gave is said, before the listing.
    {"-merge, the first take silence", 300,
     [] { return program_tape(300, "GAME  .B", {0x41, 0x42}); },
     [] { write_file("silence.wav", mono8(bytes(44100, 128))); }, 0,
     "silence.wav: no byte read at 300 baud; try -1200\n"
     "name\ttype\tnumber\taddress\tlength\tstart\tend\tverdict\tsource\ttake\tagreement\n"
     "GAME  .B\tbinary\t1\t0600\t2\t0:00.000\t0:03.079\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings, found in 1 of 2 takes\n"
     "GAME  .B\tend\t1\t0600\t0\t0:03.079\t0:06.086\tsums right\tstandard\trec.wav\t"
     "read right by 3 of 3 readings, found in 1 of 2 takes\n"
     "2 of 2 blocks read right\n"
     "capture of silence.wav: peak -120 dB, clipped 0.0 %, offset +0.0 %\n"
     "capture of rec.wav: a square wave at full scale, as written by a program\n",
     nullptr, {"-merge", "silence.wav", "rec.wav"}},
    // The picture changes no other output: the tape's file is written, the picture given up.
    {"a file on the tape named like the picture", 300,
     [] { return program_tape(300, "A.svg   ", {0x41, 0x42}); }, [] { ::rename("rec.wav", "A"); },
     0, "A.svg   .1\t0600 2\n", [] { EXPECT_EQ(program_file, read_text("A.svg")); }, {"A"}},
    {"the same with -picture", 300, [] { return program_tape(300, "A.svg   ", {0x41, 0x42}); },
     [] { ::rename("rec.wav", "A"); }, 1,
     "A.svg   .1\t0600 2\nCannot write A.svg: the tape holds a file of that name\n",
     [] { EXPECT_EQ(program_file, read_text("A.svg")); }, {"-picture", "A"}},
};

TEST(BadInput, WhatATapeTellsTheUser) { run_tape_file_cases(told_cases); }

}  // namespace
