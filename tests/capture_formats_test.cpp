// Every capture format, end to end: the layouts sox and flac write, each read by every decoder
// exactly as the 16-bit (or 8-bit) file it was made from; the audio that is not read, refused
// with a sox command that does convert it; files that only look like audio, sent as before; and
// the header sizes a writer into a pipe leaves.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapeformat/compose.hpp"
#include "test_support.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using namespace test_support;

using bytes = std::vector<uint8_t>;
using command = std::vector<std::string>;

// Runs a shell script in the working directory, with $F the built program.
run_result shell(const std::string& script) {
  return run_command({"bash", "-c", "F=\"$0\"; " + script, FSKTAPE_BIN});
}

const bytes program = [] {
  bytes p;
  for (int i = 0; i < 300; ++i) p.push_back(static_cast<uint8_t>(i * 37 + 5));
  return p;
}();

// The program as the modulator records it (0 and 255), as a 16-bit stereo capture would hold
// it: a lower level, seeded noise in every bit and channels that differ, so that each narrowing
// of wider samples shows in the result.
const bytes capture16 = [] {
  scoped_temp_dir dir;
  const bytes samples = program_samples("p.wav", 300, name_of("GAME  .B"), program);
  gauss noise(24);
  bytes data;
  for (uint8_t s : samples) {
    const double level = (s - 127.5) * 250.0;
    for (double gain : {1.0, 0.95}) {
      const auto v = static_cast<int32_t>(level * gain + noise.next() * 40.0);
      put_le(data, static_cast<uint32_t>(v) & 0xFFFF, 2);
    }
  }
  return pcm_wav(data, 44100, 2, 16);
}();

// What a run gave: its status, its messages and its tape image.
struct outcome {
  int status;
  std::string err;
  bytes image;
  bool operator==(const outcome&) const = default;
};

std::string renamed(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// fsktape with options on file, its messages with the file's name as "IN".
outcome run_on(const std::vector<std::string>& options, const std::string& file) {
  std::vector<std::string> args = options;
  args.push_back(file);
  const run_result r = run_cli(args);
  outcome o{r.status, renamed(r.err, file, "IN"), read_file(file + ".bin")};
  shell("rm -f GAME.B *.bin *.svg");
  return o;
}

bool run_all(const std::vector<command>& commands) {
  for (const command& c : commands)
    if (run_command(c).status != 0) return false;
  return true;
}

const std::vector<std::vector<std::string>> every_decoder = {
    {}, {"-matched"}, {"-best"}, {"-picture"}, {"-merge"}};

struct format_row {
  const char* why;
  std::string file;
  std::vector<command> made_by;  // from capture.wav, in order
  std::string reference;         // the file it must read exactly as
};

std::vector<format_row> format_rows() {
  return {
      {"24-bit (sox writes it extensible)", "s24.wav", {{"sox", "capture.wav", "-b", "24", "s24.wav"}},
       "capture.wav"},
      {"24-bit, format tag 1", "t24.wav",
       {{"sox", "capture.wav", "-b", "24", "-t", "wavpcm", "t24.wav"}}, "capture.wav"},
      {"32-bit", "s32.wav", {{"sox", "capture.wav", "-b", "32", "s32.wav"}}, "capture.wav"},
      {"32-bit float", "f32.wav", {{"sox", "capture.wav", "-e", "floating-point", "-b", "32", "f32.wav"}},
       "capture.wav"},
      {"64-bit float", "f64.wav", {{"sox", "capture.wav", "-e", "floating-point", "-b", "64", "f64.wav"}},
       "capture.wav"},
      {"24-bit mono", "m24.wav",
       {{"sox", "capture.wav", "-c", "1", "m16.wav"}, {"sox", "m16.wav", "-b", "24", "m24.wav"}},
       "m16.wav"},
      {"FLAC, 16-bit stereo", "x16.flac", {{"flac", "-s", "-f", "-o", "x16.flac", "capture.wav"}},
       "capture.wav"},
      {"FLAC, 24-bit stereo", "x24.flac",
       {{"sox", "capture.wav", "-b", "24", "-t", "wavpcm", "t24.wav"},
        {"flac", "-s", "-f", "-o", "x24.flac", "t24.wav"}},
       "capture.wav"},
      {"FLAC, 16-bit mono", "m16.flac",
       {{"sox", "capture.wav", "-c", "1", "m16.wav"}, {"flac", "-s", "-f", "-o", "m16.flac", "m16.wav"}},
       "m16.wav"},
      {"FLAC, 8-bit stereo", "u8.flac",
       {{"sox", "capture.wav", "-b", "8", "u8.wav"}, {"flac", "-s", "-f", "-o", "u8.flac", "u8.wav"}},
       "u8.wav"},
  };
}

// Each format is read as the file it was made from: the same 8-bit samples, the same frames for
// -matched, and by every decoder the same tape image and messages.
TEST(CaptureFormats, EachReadsAsTheFileItWasMadeFrom) {
  REQUIRE_PEER("sox");
  REQUIRE_PEER("flac");
  scoped_temp_dir dir;
  write_file("capture.wav", capture16);
  std::map<std::string, std::vector<outcome>> references;
  for (const format_row& row : format_rows()) {
    ASSERT_TRUE(run_all(row.made_by)) << row.why;
    int32_t rate = 0, reference_rate = 0;
    EXPECT_EQ(wav_load(row.reference, reference_rate), wav_load(row.file, rate)) << row.why;
    EXPECT_EQ(reference_rate, rate) << row.why;
    pcm_recording got, want;
    ASSERT_TRUE(load_pcm(row.file, got)) << row.why;
    ASSERT_TRUE(load_pcm(row.reference, want)) << row.why;
    EXPECT_EQ(want.bits, got.bits) << row.why;
    EXPECT_EQ(want.channels, got.channels) << row.why;
    EXPECT_EQ(want.data, got.data) << row.why;

    std::vector<outcome>& expected = references[row.reference];
    if (expected.empty())
      for (const std::vector<std::string>& options : every_decoder)
        expected.push_back(run_on(options, row.reference));
    for (size_t i = 0; i < every_decoder.size(); ++i) {
      const outcome o = run_on(every_decoder[i], row.file);
      const std::string where =
          std::string(row.why) + (every_decoder[i].empty() ? "" : ", " + every_decoder[i][0]);
      EXPECT_EQ(0, o.status) << where << ": " << o.err;
      EXPECT_FALSE(o.image.empty()) << where;
      EXPECT_EQ(expected[i], o) << where;
    }
  }
}

// The same frames from a pipe as from the file: a FLAC is read in order as it comes.
TEST(CaptureFormats, FlacFromAPipe) {
  REQUIRE_PEER("flac");
  scoped_temp_dir dir;
  write_file("capture.wav", capture16);
  ASSERT_TRUE(run_all({{"flac", "-s", "-f", "-o", "x.flac", "capture.wav"}}));
  const bytes from_file = run_on({}, "capture.wav").image;
  const run_result r = shell("cat x.flac | \"$F\" /dev/stdin");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(from_file, read_file("stdin.bin"));
}

// A FLAC stream with a damaged frame is read past it, and says so once; one cut short gives what
// is there, and says it ends early (not that it is damaged).
TEST(CaptureFormats, DamagedAndShortFlac) {
  REQUIRE_PEER("flac");
  scoped_temp_dir dir;
  write_file("capture.wav", capture16);
  ASSERT_TRUE(run_all({{"flac", "-s", "-f", "-o", "x.flac", "capture.wav"}}));
  const bytes whole = read_file("x.flac");
  bytes damaged = whole;
  for (size_t i = whole.size() / 2; i < whole.size() / 2 + 64; ++i) damaged[i] ^= 0x5A;
  write_file("damaged.flac", damaged);
  run_result r = run_cli({"damaged.flac"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.err.find("Damaged FLAC stream in damaged.flac: read past ")) << r.err;

  write_file("short.flac", bytes(whole.begin(), whole.begin() + whole.size() / 3));
  pcm_recording cut, full;
  ASSERT_TRUE(load_pcm("short.flac", cut));
  ASSERT_TRUE(load_pcm("x.flac", full));
  EXPECT_GT(cut.data.size(), 0u);
  EXPECT_LT(cut.data.size(), full.data.size());
  EXPECT_TRUE(std::equal(cut.data.begin(), cut.data.end(), full.data.begin()));
  r = run_cli({"short.flac"});
  EXPECT_EQ(0u, r.err.find("short.flac: the FLAC stream ends early\n")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("Damaged")) << r.err;
}

std::string refusal(const std::string& name, const std::string& what, const std::string& out,
                    const std::string& extra = "") {
  return name + " is " + what + ", which fsktape cannot read: convert it with sox " + name +
         " -b 16 " + out + extra + "\n";
}

struct refused_row {
  const char* why;
  std::string file;
  std::vector<command> made_by;
  std::string err;
  std::string converted;  // what the command in the message writes
};

// Audio made by the peers that is not read: refused before any output is touched, with a sox
// command that makes a WAV the program reads.
TEST(CaptureFormats, OtherAudioIsRefusedWithTheCommandThatConvertsIt) {
  REQUIRE_PEER("sox");
  REQUIRE_PEER("flac");
  scoped_temp_dir dir;
  write_file("capture.wav", capture16);
  const refused_row rows[] = {
      {"Ogg Vorbis", "x.ogg", {{"sox", "capture.wav", "x.ogg"}},
       refusal("x.ogg", "an Ogg recording", "x.wav"), "x.wav"},
      {"AIFF", "x.aiff", {{"sox", "capture.wav", "x.aiff"}},
       refusal("x.aiff", "an AIFF recording", "x.wav"), "x.wav"},
      {"A-law", "alaw.wav", {{"sox", "capture.wav", "-e", "a-law", "alaw.wav"}},
       refusal("alaw.wav", "a WAV of A-law samples", "alaw-16bit.wav"), "alaw-16bit.wav"},
      {"mu-law", "ulaw.wav", {{"sox", "capture.wav", "-e", "u-law", "ulaw.wav"}},
       refusal("ulaw.wav", "a WAV of mu-law samples", "ulaw-16bit.wav"), "ulaw-16bit.wav"},
      {"IMA ADPCM", "ima.wav", {{"sox", "capture.wav", "-e", "ima-adpcm", "ima.wav"}},
       refusal("ima.wav", "a WAV of IMA ADPCM samples", "ima-16bit.wav"), "ima-16bit.wav"},
      {"Microsoft ADPCM", "ms.wav", {{"sox", "capture.wav", "-e", "ms-adpcm", "ms.wav"}},
       refusal("ms.wav", "a WAV of Microsoft ADPCM samples", "ms-16bit.wav"), "ms-16bit.wav"},
      {"4 channels of 24 bits", "c4.wav", {{"sox", "capture.wav", "-b", "24", "c4.wav", "remix", "1", "2", "1", "2"}},
       refusal("c4.wav", "a WAV of 4 channels", "c4-16bit.wav", " remix 1 2"), "c4-16bit.wav"},
      {"FLAC of 4 channels", "c4.flac",
       {{"sox", "capture.wav", "-t", "wavpcm", "c4.wav", "remix", "1", "2", "1", "2"},
        {"flac", "-s", "-f", "--channel-map=none", "-o", "c4.flac", "c4.wav"}},
       refusal("c4.flac", "a FLAC recording of 4 channels", "c4.wav", " remix 1 2"), "c4.wav"},
      {"a name the shell must have quoted", "my tape's.ogg", {{"sox", "capture.wav", "my tape's.ogg"}},
       "my tape's.ogg is an Ogg recording, which fsktape cannot read: convert it with sox "
       "'my tape'\\''s.ogg' -b 16 'my tape'\\''s.wav'\n",
       "my tape's.wav"},
  };
  for (const refused_row& row : rows) {
    ASSERT_TRUE(run_all(row.made_by)) << row.why;
    for (const std::string option : {"", "-matched", "-best"}) {
      std::vector<std::string> args;
      if (!option.empty()) args.push_back(option);
      args.push_back(row.file);
      const run_result r = run_cli(args);
      EXPECT_EQ(1, r.status) << row.why << " " << option;
      EXPECT_EQ(row.err, r.err) << row.why << " " << option;
      EXPECT_FALSE(file_exists(row.file + ".bin")) << row.why;
      EXPECT_FALSE(file_exists(row.file + ".wav")) << row.why;
    }
    // The command given converts it into a WAV that is read.
    const std::string advice = row.err.substr(row.err.find("sox "));
    ASSERT_EQ(0, shell(advice).status) << advice;
    pcm_recording converted;
    EXPECT_TRUE(load_pcm(row.converted, converted)) << row.why << ": " << advice;
    EXPECT_EQ(16, converted.bits) << row.why;
    EXPECT_EQ(2, converted.channels) << row.why;
  }
}

struct content_row {
  const char* why;
  bytes file;
  std::string err;  // empty: sent to tape as a text, as always
};

bytes text_of(const std::string& s) { return bytes(s.begin(), s.end()); }

// An MPEG-1 Layer III frame of 128 kbit/s at 44100 Hz: 417 bytes.
bytes mp3_frame() {
  bytes f(417, 0x55);
  f[0] = 0xFF;
  f[1] = 0xFB;
  f[2] = 0x90;
  f[3] = 0x00;
  return f;
}

// Audio and near-audio known by their first bytes, whatever their names.
TEST(CaptureFormats, AudioIsKnownByItsContentAndTextsStayTexts) {
  bytes two_frames = mp3_frame();
  append(two_frames, mp3_frame());
  bytes one_frame_then_text = mp3_frame();
  one_frame_then_text.resize(420, 'A');
  bytes rf64 = text_of("RF64");
  put_le(rf64, 0xFFFFFFFF, 4);
  append(rf64, text_of("WAVEds64"));
  rf64.resize(200, 0);
  bytes id3 = text_of("ID3");
  append(id3, {4, 0, 0, 0, 0, 0x10, 0x7F});
  id3.resize(300, 0);
  bytes caf = text_of("caff");
  append(caf, {0, 1, 0, 0});
  append(caf, text_of("desc"));
  caf.resize(100, 0);
  bytes aiff = text_of("FORM");
  put_le(aiff, 100, 4);
  append(aiff, text_of("AIFFCOMM"));
  aiff.resize(108, 0);
  const content_row rows[] = {
      {"MP3 with an ID3 tag", id3, refusal("a.dat", "an MP3 recording", "a.wav")},
      {"MP3 frames", two_frames, refusal("a.dat", "an MP3 recording", "a.wav")},
      {"RF64", rf64, refusal("a.dat", "an RF64 recording", "a.wav")},
      {"CAF", caf, refusal("a.dat", "a CAF recording", "a.wav")},
      {"AIFF", aiff, refusal("a.dat", "an AIFF recording", "a.wav")},
      {"one frame header and then text", one_frame_then_text, ""},
      {"a text that begins like a tag", text_of("ID3 tags are read by players\n"), ""},
      {"a text that begins like a CAF", text_of("caffeine\n"), ""},
      {"a text that begins like a page", text_of("OggS is a page\n"), ""},
      {"fLaC without its stream information", text_of("fLaC\n"), ""},
  };
  for (const content_row& row : rows) {
    scoped_temp_dir dir;
    write_file("a.dat", row.file);
    const run_result r = run_cli({"a.dat"});
    EXPECT_EQ(row.err.empty() ? 0 : 1, r.status) << row.why;
    EXPECT_EQ(row.err, r.err) << row.why;
    EXPECT_EQ(row.err.empty(), file_exists("a.dat.bin")) << row.why;
  }
  // A tape image keeps its name's conversion even when its bytes look like MP3 frames.
  scoped_temp_dir dir;
  write_file("t.bin", two_frames);
  const run_result r = run_cli({"t.bin"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(file_exists("t.bin.wav"));
}

// Later inputs: audio is never sent as a text, and a decoder says why it cannot read one.
TEST(CaptureFormats, LaterInputs) {
  scoped_temp_dir dir;
  write_file("capture.wav", capture16);
  write_text("notes.txt", "HELLO\n");
  bytes ogg = text_of("OggS");
  ogg.resize(64, 0);
  write_file("x.ogg", ogg);
  const std::string ogg_refusal = refusal("x.ogg", "an Ogg recording", "x.wav");
  struct row {
    std::vector<std::string> args;
    std::string err_end;
  };
  const row rows[] = {
      {{"notes.txt", "x.ogg"}, ogg_refusal},
      {{"notes.txt", "capture.wav"}, "Cannot send capture.wav: it is a recording, not a file\n"},
      {{"capture.wav", "x.ogg"}, ogg_refusal + "Cannot read x.ogg"},
      {{"-matched", "capture.wav", "x.ogg"}, ogg_refusal + "Cannot read x.ogg"},
      {{"-best", "capture.wav", "x.ogg"}, ogg_refusal + "Cannot read x.ogg"},
  };
  for (const row& c : rows) {
    const run_result r = run_cli(c.args);
    EXPECT_EQ(1, r.status) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << c.args[0] << " " << c.args[1] << ": " << r.err;
  }
}

// The RIFF and data sizes: both 0 or 0xFFFFFFFF (written into a pipe) read the data to the end
// of the input; any other pair keeps its meaning, an honest empty data chunk included.
TEST(CaptureFormats, SizesLeftByAWriterIntoAPipe) {
  scoped_temp_dir dir;
  const bytes samples = program_samples("p.wav", 300, name_of("GAME  .B"), program);
  write_file("honest.wav", pcm_wav(samples, 44100, 1, 8));
  const outcome read = run_on({}, "honest.wav");
  ASSERT_EQ(0, read.status) << read.err;
  const outcome empty{1, "Cannot open IN\nCannot read IN", {}};
  struct row {
    const char* why;
    int64_t riff_size, data_size;  // -1: the true one
    bool samples_follow;
    outcome want;
  };
  const row rows[] = {
      {"both 0xFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF, true, read},
      {"both 0", 0, 0, true, read},
      {"RIFF 0xFFFFFFFF, data 0", 0xFFFFFFFF, 0, true, read},
      {"RIFF 0, data 0xFFFFFFFF", 0, 0xFFFFFFFF, true, read},
      {"both 0 and nothing after", 0, 0, false, empty},
      {"an honest empty data chunk", -1, 0, false, empty},
      {"an empty data chunk with bytes after it, the RIFF size true", -1, 0, true, empty},
  };
  for (const row& c : rows) {
    write_file("in.wav", riff({fmt_chunk(1, 44100, 8),
                               chunk("data", c.samples_follow ? samples : bytes{}, c.data_size)},
                              c.riff_size));
    EXPECT_EQ(c.want, run_on({}, "in.wav")) << c.why;
    EXPECT_EQ(c.want, run_on({"-matched"}, "in.wav")) << c.why;
  }
  // From a pipe, where such sizes come from.
  write_file("in.wav", riff({fmt_chunk(1, 44100, 8), chunk("data", samples, 0)}, 0));
  const run_result r = shell("cat in.wav | \"$F\" /dev/stdin");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(read.image, read_file("stdin.bin"));
}

// Extensible WAVs of every subformat read, and of those that are not, built by hand: a "fmt "
// chunk of 40 bytes, its subformat GUID's first 32 bits the format tag.
TEST(CaptureFormats, ExtensibleSubformats) {
  scoped_temp_dir dir;
  write_file("capture.wav", capture16);
  const bytes data(capture16.begin() + 44, capture16.end());
  auto extensible = [](uint32_t tag, uint32_t channels, uint32_t bits, const bytes& body) {
    bytes f;
    put_le(f, 0xFFFE, 2);
    put_le(f, channels, 2);
    put_le(f, 44100, 4);
    put_le(f, 44100 * channels * bits / 8, 4);
    put_le(f, channels * bits / 8, 2);
    put_le(f, bits, 2);
    put_le(f, 22, 2);
    put_le(f, bits, 2);
    put_le(f, 3, 4);
    put_le(f, tag, 4);
    append(f, {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    return riff({chunk("fmt ", f), chunk("data", body)});
  };
  bytes floats;  // the 16-bit samples as floats, v / 32768
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const float x = static_cast<int16_t>(data[i] | data[i + 1] << 8) / 32768.0f;
    uint32_t u;
    std::memcpy(&u, &x, 4);
    put_le(floats, u, 4);
  }
  write_file("pcm.wav", extensible(1, 2, 16, data));
  write_file("float.wav", extensible(3, 2, 32, floats));
  for (const char* name : {"pcm.wav", "float.wav"}) {
    int32_t rate = 0, want_rate = 0;
    EXPECT_EQ(wav_load("capture.wav", want_rate), wav_load(name, rate)) << name;
    EXPECT_EQ((run_on({}, "capture.wav")), run_on({}, name)) << name;
  }
  const struct {
    const char* why;
    bytes file;
    std::string err;
  } refused[] = {
      {"A-law inside", extensible(6, 1, 8, bytes(100, 0xD5)),
       refusal("in.wav", "a WAV of A-law samples", "in-16bit.wav")},
      {"12-bit PCM inside", extensible(1, 1, 12, bytes(100, 0)),
       refusal("in.wav", "a WAV of 12-bit samples", "in-16bit.wav")},
      {"16-bit float inside", extensible(3, 1, 16, bytes(100, 0)),
       refusal("in.wav", "a WAV of 16-bit floating-point samples", "in-16bit.wav")},
      {"a subformat GUID of no format tag", extensible(0x12345678, 1, 16, bytes(100, 0)),
       refusal("in.wav", "a WAV of an unknown extensible format", "in-16bit.wav")},
  };
  for (const auto& c : refused) {
    write_file("in.wav", c.file);
    const run_result r = run_cli({"in.wav"});
    EXPECT_EQ(1, r.status) << c.why;
    EXPECT_EQ(c.err, r.err) << c.why;
  }
}

}  // namespace
