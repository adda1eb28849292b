// -picture end to end: the built fsktape draws a worn recording, a real SVG renderer
// (rsvg-convert) draws the file, and the test looks at the pixels; the file stays small for an
// hour of tape; with -merge every take shows every block as the pooled tape kept it, and with
// -best the voted bytes of a noisy recording are marked; and the option keeps every other output
// as it was and writes only where it may.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cassette.hpp"
#include "standard/standard.hpp"
#include "picture/picture.hpp"
#include "png_reader.hpp"
#include "tapeformat/compose.hpp"
#include "test_support.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using bytes = std::vector<uint8_t>;
using namespace test_support;

constexpr int32_t rate = 44100;
const tape_name prog_name = name_of("PROG  .B");

// A program of eight blocks: seven of 256 bytes and one of 200, at 0x2000.
bytes program() { return random_bytes(7 * 256 + 200, 8); }

// A 16-bit PCM WAV of interleaved frames.
bytes wav16(const std::vector<int16_t>& samples, uint32_t channels) {
  bytes data;
  for (int16_t s : samples) put_le(data, static_cast<uint16_t>(s), 2);
  return pcm_wav(data, rate, channels, 16);
}

// A stretch of tape time (seconds) that a dropout takes nearly all the signal from.
struct dropout {
  double at;
  double length;
};

// A cassette-like chain over the clean 0/255 recording, seeded: a tape's band (a high-pass at
// 150 Hz, two low-passes at 6 kHz), dropouts, a slow level change, wow (0.4 % at 0.7 Hz) and
// flutter (0.15 % at 9 Hz), two channels from a head 0.1 ms out of line with the right one 3 dB
// weaker, then hiss 26 dB under the tone and 16-bit samples.
bytes worn(const bytes& clean_wav, const std::vector<dropout>& dropouts) {
  const size_t n = clean_wav.size() - wav_header_size;
  std::vector<double> tape(n);
  double high = 0.0, low1 = 0.0, low2 = 0.0, previous = 0.0;
  const double a_high = std::exp(-2.0 * std::numbers::pi * 150.0 / rate);
  const double a_low = std::exp(-2.0 * std::numbers::pi * 6000.0 / rate);
  for (size_t i = 0; i < n; ++i) {
    const double x = (clean_wav[wav_header_size + i] - 127.5) / 127.5;
    high = a_high * (high + x - previous);
    previous = x;
    low1 = a_low * low1 + (1.0 - a_low) * high;
    low2 = a_low * low2 + (1.0 - a_low) * low1;
    const double t = static_cast<double>(i) / rate;
    double gain = 0.8 + 0.15 * std::sin(2.0 * std::numbers::pi * 0.05 * t);
    for (const dropout& d : dropouts)
      if (t >= d.at && t < d.at + d.length) gain *= 0.02;
    tape[i] = low2 * gain;
  }
  // Played back: the tape position moves by the speed at each output frame.
  std::vector<int16_t> out;
  gauss hiss(2024);
  const double sigma = 0.35 * std::pow(10.0, -26.0 / 20.0);
  const double delay = 0.0001 * rate;
  auto at = [&](double p) {
    if (p < 0.0 || p + 1.0 >= static_cast<double>(n)) return 0.0;
    const size_t k = static_cast<size_t>(p);
    const double f = p - static_cast<double>(k);
    return tape[k] * (1.0 - f) + tape[k + 1] * f;
  };
  double p = 0.0;
  for (size_t frame = 0; p < static_cast<double>(n); ++frame) {
    const double t = static_cast<double>(frame) / rate;
    const double left = at(p) + sigma * hiss.next();
    const double right = 0.7 * at(p - delay) + sigma * hiss.next();
    for (double v : {left, right})
      out.push_back(static_cast<int16_t>(std::lround(std::clamp(v * 26000.0, -32768.0, 32767.0))));
    p += 1.0 + 0.004 * std::sin(2.0 * std::numbers::pi * 0.7 * t) +
         0.0015 * std::sin(2.0 * std::numbers::pi * 9.0 * t);
  }
  return wav16(out, 2);
}

// The frames of the clean recording's blocks, as the picture places them.
std::vector<picture_box> clean_boxes(const std::string& clean) {
  tape_reading reading;
  EXPECT_GT(read_wav(reading, clean, 300, 3, 1400, -1, false), 0);
  return describe_reading(clean, reading, 300).boxes;
}

// Every element with class "box ...", in the order of their places: its class, x, y, width,
// height and title.
struct svg_box {
  std::string verdict;
  double x, y, width, height;
  std::string title;
};

std::vector<svg_box> boxes_in(const std::string& svg) {
  std::vector<svg_box> found;
  const std::regex box(
      "<rect class=\"box ([a-z-]+)\" x=\"([0-9.]+)\" y=\"([0-9.]+)\" width=\"([0-9.]+)\" "
      "height=\"([0-9.]+)\"[^>]*><title>([^<]*)</title></rect>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), box); it != std::sregex_iterator();
       ++it)
    found.push_back({(*it)[1], std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]),
                     std::stod((*it)[5]), (*it)[6]});
  // In the order of the tape: the file groups them by colour.
  std::sort(found.begin(), found.end(),
            [](const svg_box& a, const svg_box& b) { return a.x < b.x; });
  return found;
}

// The picture rendered by rsvg-convert and read back.
png_reader::image render(const std::string& svg_path) {
  png_reader::image img;
  const run_result r = run_command({"rsvg-convert", svg_path, "-o", "rendered.png"});
  EXPECT_EQ(0, r.status) << r.err;
  std::string why;
  EXPECT_TRUE(png_reader::read_png(read_file("rendered.png"), img, why)) << why;
  return img;
}

bool colour_is(const std::array<uint8_t, 4>& pixel, uint32_t rgb) {
  return pixel[0] == (rgb >> 16 & 0xFF) && pixel[1] == (rgb >> 8 & 0xFF) && pixel[2] == (rgb & 0xFF);
}

constexpr uint32_t sums_right_rgb = 0x009E73;
constexpr uint32_t data_sum_wrong_rgb = 0xE69F00;
constexpr uint32_t header_sum_wrong_rgb = 0xD55E00;
constexpr uint32_t elsewhere_rgb = 0x0072B2;

// A worn recording of an eight-block program with dropouts in the data of its third and its
// sixth block: the picture holds a titled box for each of the nine blocks (the eight and the
// block that ends the file), the two damaged ones marked bad, and the renderer paints the bad
// colour where the dropouts lie on the time axis and the good colour over a good block.
TEST(Picture, AWornProgramShowsEveryBlockAndTheTwoDamagedOnes) {
  scoped_temp_dir dir;
  ASSERT_GE(image_to_wav("clean.wav", 300, prog_name, 0x2000, program()), 0);
  const std::vector<picture_box> clean = clean_boxes("clean.wav");
  ASSERT_EQ(9u, clean.size());
  // In the data of blocks 3 and 6: 40 bytes after their leader and header.
  const double byte_seconds = 11.0 / 300.0;
  std::vector<dropout> dropouts;
  for (size_t k : {2u, 5u})
    dropouts.push_back({static_cast<double>(clean[k].first_frame) / rate + 130 * byte_seconds,
                        0.012});
  write_file("worn.wav", worn(read_file("clean.wav"), dropouts));

  const run_result r = run_cli({"-picture", "worn.wav"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("SUM ERROR AT PROG  .B.3")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("SUM ERROR AT PROG  .B.6")) << r.err;
  const std::string svg = read_text("worn.wav.svg");
  // The README's picture is this one: FSKTAPE_PICTURE_DIR (a full path) keeps it there.
  if (const char* keep = std::getenv("FSKTAPE_PICTURE_DIR"))
    write_file(std::string(keep) + "/worn.wav.svg", read_file("worn.wav.svg"));
  const std::vector<svg_box> boxes = boxes_in(svg);
  ASSERT_EQ(9u, boxes.size()) << svg.substr(0, 2000);
  for (size_t k = 0; k < boxes.size(); ++k) {
    const bool damaged = k == 2 || k == 5;
    EXPECT_EQ(damaged, boxes[k].verdict == "data-sum-wrong" || boxes[k].verdict ==
                                                                   "header-sum-wrong")
        << "block " << k + 1 << ": " << boxes[k].verdict << ", " << boxes[k].title;
    if (!damaged) {
      EXPECT_EQ("sums-right", boxes[k].verdict) << boxes[k].title;
    }
    if (k < 8) {
      EXPECT_EQ(0u, boxes[k].title.find("PROG  .B." + std::to_string(k + 1) + " "))
          << boxes[k].title;
    }
  }

  REQUIRE_PEER("rsvg-convert");
  const png_reader::image img = render("worn.wav.svg");
  ASSERT_GT(img.width, static_cast<uint32_t>(picture_left + picture_columns));
  // The worn recording runs as long as the clean one, give or take the wow.
  const double seconds = static_cast<double>(read_file("worn.wav").size() - 44) / 4 / rate;
  for (size_t k : {2u, 5u}) {
    const double t = dropouts[k == 2 ? 0 : 1].at;
    const uint32_t x = static_cast<uint32_t>(picture_left + t / seconds * picture_columns);
    const uint32_t y = static_cast<uint32_t>(boxes[k].y + boxes[k].height / 2);
    const std::array<uint8_t, 4> pixel = img.at(x, y);
    EXPECT_TRUE(colour_is(pixel, data_sum_wrong_rgb) || colour_is(pixel, header_sum_wrong_rgb))
        << "block " << k + 1 << " at " << x << "," << y << ": " << int{pixel[0]} << ","
        << int{pixel[1]} << "," << int{pixel[2]};
  }
  const uint32_t good_x =
      static_cast<uint32_t>(boxes[0].x + boxes[0].width / 2), good_y =
      static_cast<uint32_t>(boxes[0].y + boxes[0].height / 2);
  EXPECT_TRUE(colour_is(img.at(good_x, good_y), sums_right_rgb));
}

// An hour of tape, made cheaply: a sparse file of silence (8-bit samples of 0, as the program
// writes silence) with a short program at a few places. Its picture stays under 200 KB.
TEST(Picture, AnHourOfTapeGivesASmallPicture) {
  scoped_temp_dir dir;
  ASSERT_GE(image_to_wav("one.wav", 300, prog_name, 0x2000, bytes(300, 0x41)), 0);
  const bytes one = read_file("one.wav");
  const int64_t frames = int64_t{3600} * rate;
  bytes header(one.begin(), one.begin() + wav_header_size);
  for (int i = 0; i < 4; ++i) {
    header[4 + i] = static_cast<uint8_t>((frames + 36) >> (8 * i));
    header[40 + i] = static_cast<uint8_t>(frames >> (8 * i));
  }
  {
    const int fd = ::open("hour.wav", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(header.size()), ::pwrite(fd, header.data(), header.size(), 0));
    for (int minute : {0, 20, 40, 59}) {
      const off_t at = wav_header_size + off_t{minute} * 60 * rate;
      const size_t n = one.size() - wav_header_size;
      ASSERT_EQ(static_cast<ssize_t>(n), ::pwrite(fd, one.data() + wav_header_size, n, at));
    }
    ASSERT_EQ(0, ::ftruncate(fd, wav_header_size + frames));
    ::close(fd);
  }
  const run_result r = run_cli({"-picture", "hour.wav"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string svg = read_text("hour.wav.svg");
  EXPECT_LT(svg.size(), 200u * 1024);
  EXPECT_EQ(12u, boxes_in(svg).size());  // two blocks and the end block, four times
  EXPECT_NE(std::string::npos, svg.find("hour.wav, 60:00.000: 12 blocks, 12 sums right"));
}

// The option changes nothing else a run writes or prints, and the picture goes only where it may.
TEST(Picture, LeavesTheOtherOutputsAsTheyWereAndWritesOnlyItsOwnFile) {
  scoped_temp_dir dir;
  ASSERT_GE(image_to_wav("a.wav", 300, prog_name, 0x2000, bytes(300, 0x41)), 0);
  ASSERT_GE(image_to_wav("b.wav", 300, test_support::name_of("OTHER .B"), 0x3000, bytes(20, 1)),
            0);
  for (const char* decoder : {"", "-matched"}) {
    SCOPED_TRACE(decoder);
    std::vector<std::string> plain = {"a.wav", "b.wav"}, drawn = {"-picture", "a.wav", "b.wav"};
    if (*decoder) {
      plain.insert(plain.begin(), decoder);
      drawn.insert(drawn.begin() + 1, decoder);
    }
    write_file("a.wav.svg", bytes{'o', 'l', 'd'});
    const run_result without = run_cli(plain);
    EXPECT_EQ(bytes({'o', 'l', 'd'}), read_file("a.wav.svg"));  // not an output without it
    const bytes image = read_file("a.wav.bin"), file = read_file("PROG.B");
    const run_result with = run_cli(drawn);
    EXPECT_EQ(without.status, with.status);
    EXPECT_EQ(without.err, with.err);
    EXPECT_EQ(without.out, with.out);
    EXPECT_EQ(image, read_file("a.wav.bin"));
    EXPECT_EQ(file, read_file("PROG.B"));
    const std::string svg = read_text("a.wav.svg");
    EXPECT_EQ(0u, svg.find("<?xml")) << svg.substr(0, 100);
    EXPECT_NE(std::string::npos, svg.find(">a.wav, 0:")) << "a take for each recording";
    EXPECT_NE(std::string::npos, svg.find(">b.wav, 0:"));
  }

  // Never through a link: the link is replaced by the picture, its target left alone.
  write_file("target", bytes{'t'});
  ASSERT_EQ(0, ::unlink("a.wav.svg"));
  ASSERT_EQ(0, ::symlink("target", "a.wav.svg"));
  EXPECT_EQ(0, run_cli({"-picture", "a.wav"}).status);
  EXPECT_EQ(bytes{'t'}, read_file("target"));
  struct stat st;
  ASSERT_EQ(0, ::lstat("a.wav.svg", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A recording through a pipe is drawn whole, its levels too: the pipe is read once.
  const run_result piped =
      run_command({"sh", "-c", "cat a.wav | " + std::string(FSKTAPE_BIN) + " -picture /dev/stdin"});
  EXPECT_EQ(0, piped.status) << piped.err;
  const std::string stdin_svg = read_text("stdin.svg");
  EXPECT_NE(std::string::npos, stdin_svg.find("class=\"level quiet\""));
  EXPECT_EQ(std::string::npos, stdin_svg.find("level not known"));

  // Recordings only: other conversions write no picture.
  write_file("t.bin", bytes(10, 0x55));
  EXPECT_EQ(0, run_cli({"-picture", "t.bin"}).status);
  EXPECT_FALSE(file_exists("t.bin.svg"));
}

// Where the picture would be one of the inputs the run is refused before anything is removed,
// a file from a tape under its name is written as without the picture, which is given up, and
// where it cannot be written the run ends as for the tape image.
TEST(Picture, RefusedWhereItWouldBeAnInputAndReportedWhereItCannotBeWritten) {
  scoped_temp_dir dir;
  ASSERT_GE(image_to_wav("a.wav", 300, prog_name, 0x2000, bytes(30, 0x41)), 0);
  write_file("a.wav.bin", bytes{'b'});
  // The picture's name is another name (a hard link) for the recording itself.
  ASSERT_EQ(0, ::link("a.wav", "a.wav.svg"));
  const bytes recording = read_file("a.wav");
  run_result r = run_cli({"-picture", "a.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot write a.wav.svg: it is the input a.wav", r.err);
  EXPECT_EQ(recording, read_file("a.wav"));
  EXPECT_EQ(bytes{'b'}, read_file("a.wav.bin"));

  // A tape whose file takes the picture's name: the file is written, the picture given up.
  ASSERT_GE(image_to_wav("abcd", 300, test_support::name_of("abcd.svg"), 0x2000, bytes(30, 1)),
            0);
  r = run_cli({"-picture", "abcd"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("abcd.svg.1\t2000 30\nCannot write abcd.svg: the tape holds a file of that name\n",
            r.err);
  EXPECT_EQ(0u, read_text("abcd.svg").find("S113"));  // the S-record file of the tape

  ASSERT_EQ(0, ::unlink("a.wav.svg"));
  ASSERT_EQ(0, ::mkdir("a.wav.svg", 0755));
  ASSERT_EQ(0, ::mkdir("a.wav.svg/inside", 0755));  // a directory rmdir cannot take either
  r = run_cli({"-picture", "a.wav"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Cannot write a.wav.svg", r.err);
  EXPECT_TRUE(file_exists("a.wav.svg/inside"));
}

// A picture that does not fit (a file-size limit, a full disk) is written to a new file, which
// is removed again: the picture of the recordings before it stays whole in its place, and
// nothing else is left behind; the run ends there, once the files of b.wav are written (the
// picture costs a recording none of its files).
TEST(Picture, OneThatCannotBeWrittenLeavesTheOneBeforeItWhole) {
  scoped_temp_dir dir;
  ASSERT_GE(image_to_wav("a.wav", 300, prog_name, 0x2000, bytes(30, 0x41)), 0);
  ASSERT_GE(image_to_wav("b.wav", 300, name_of("OTHER .B"), 0x3000, bytes(30, 1)), 0);
  ASSERT_EQ(0, run_cli({"-picture", "a.wav"}).status);
  const bytes first = read_file("a.wav.svg");
  ASSERT_EQ(0, run_cli({"-picture", "a.wav", "b.wav"}).status);
  const size_t both = read_file("a.wav.svg").size();
  ASSERT_LT(first.size() + 1000, both);
  // Room for the picture of a.wav, the tape image and the files, not for the picture of both.
  const rlim_t room = (first.size() + both) / 2;
  ASSERT_EQ(0, ::unlink("OTHER.B"));
  const run_result r = run_cli({"-picture", "a.wav", "b.wav"}, [room] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {room, room};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  });
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("PROG  .B.1\t2000 30\nOTHER .B.1\t3000 30\nCannot write a.wav.svg", r.err);
  EXPECT_EQ(first, read_file("a.wav.svg"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"OTHER.B", "PROG.B", "a.wav", "a.wav.bin", "a.wav.svg",
                                      "b.wav"}),
            left);
}

size_t takes_in(const std::string& svg) {
  size_t n = 0;
  for (size_t at = svg.find("<g class=\"take\">"); at != std::string::npos;
       at = svg.find("<g class=\"take\">", at + 1))
    ++n;
  return n;
}

// Past its first recordings the picture is not written after every one, yet a run that stops at
// a bad recording leaves the picture of every recording before it, as one that ends well does.
TEST(Picture, ARunOfManyRecordingsLeavesEveryOneDrawnWhereverItEnds) {
  scoped_temp_dir dir;
  ASSERT_GE(image_to_wav("r0.wav", 300, prog_name, 0x2000, bytes(30, 0x41)), 0);
  std::vector<std::string> args{"-picture", "r0.wav"};
  for (int k = 1; k < 19; ++k) {
    const std::string name = "r" + std::to_string(k) + ".wav";
    ASSERT_EQ(0, ::link("r0.wav", name.c_str()));
    args.push_back(name);
  }
  EXPECT_EQ(0, run_cli(args).status);
  EXPECT_EQ(19u, takes_in(read_text("r0.wav.svg")));
  args.push_back("absent.wav");
  const run_result r = run_cli(args);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("Cannot open absent.wav\nCannot read absent.wav"));
  EXPECT_EQ(19u, takes_in(read_text("r0.wav.svg")));
}

// -- -best and -merge -------------------------------------------------------------------------

// The clean recording's samples, without the WAV header.
bytes samples_of(const std::string& wav) {
  bytes samples = read_file(wav);
  samples.erase(samples.begin(), samples.begin() + wav_header_size);
  return samples;
}

// The boxes of each take's panel, each in the order of the tape.
std::vector<std::vector<svg_box>> boxes_by_take(const std::string& svg) {
  std::vector<std::vector<svg_box>> takes;
  std::vector<double> tops;
  for (const svg_box& b : boxes_in(svg)) {
    const auto at = std::find(tops.begin(), tops.end(), b.y);
    if (at == tops.end()) {
      tops.push_back(b.y);
      takes.emplace_back();
    }
    takes[static_cast<size_t>(std::find(tops.begin(), tops.end(), b.y) - tops.begin())].push_back(b);
  }
  // Panels from the top down.
  std::vector<size_t> order(takes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tops[a] < tops[b]; });
  std::vector<std::vector<svg_box>> sorted;
  for (size_t i : order) sorted.push_back(takes[i]);
  return sorted;
}

// Two takes of the eight-block program, each with dropouts of 30 ms (more than any reading reads
// through) in the data of other blocks: each take's panel holds a titled box for every block,
// those bad in it shown as read right in the other take (and named so), the renderer paints
// that colour where the dropout lies in the take and the good colour at the same place in the
// other; and the run prints and writes what it does without -picture.
TEST(Picture, MergedTakesShowEveryBlockAsThePooledTapeKeptIt) {
  scoped_temp_dir dir;
  ASSERT_GE(image_to_wav("clean.wav", 300, prog_name, 0x2000, program()), 0);
  const std::vector<picture_box> clean = clean_boxes("clean.wav");
  ASSERT_EQ(9u, clean.size());
  const bytes samples = samples_of("clean.wav");
  const std::vector<std::vector<size_t>> bad = {{2, 5, 7}, {1, 4, 8}};  // blocks, from 1
  auto dropout_at = [&](size_t block) {  // 40 bytes into its data
    return static_cast<double>(clean[block - 1].first_frame) / rate + (65 + 16 + 40) * 11.0 / 300.0;
  };
  for (size_t t = 0; t < bad.size(); ++t) {
    cassette::wear w{.snr_db = 25, .seed = static_cast<uint32_t>(t + 1)};
    for (size_t b : bad[t]) w.dropouts.push_back({dropout_at(b), 0.03, 0.0});
    write_file("take" + std::to_string(t + 1) + ".wav", cassette::wear_out(samples, w));
  }

  const run_result plain = run_cli({"-merge", "take1.wav", "take2.wav"});
  const bytes image = read_file("take1.wav.bin"), file = read_file("PROG.B");
  const run_result r = run_cli({"-merge", "-picture", "take1.wav", "take2.wav"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(plain.err, r.err);
  EXPECT_EQ(plain.out, r.out);
  EXPECT_EQ(image, read_file("take1.wav.bin"));
  EXPECT_EQ(file, read_file("PROG.B"));
  EXPECT_NE(std::string::npos, r.err.find("9 of 9 blocks read right")) << r.err;

  const std::string svg = read_text("take1.wav.svg");
  // The README's picture of -merge is this one, kept as the worn recording's is.
  if (const char* keep = std::getenv("FSKTAPE_PICTURE_DIR"))
    write_file(std::string(keep) + "/take1.wav.svg", read_file("take1.wav.svg"));
  EXPECT_NE(std::string::npos, svg.find("the takes pooled: 9 of 9 blocks read right"));
  EXPECT_NE(std::string::npos, svg.find(">read right in another take</text>")) << "legend";
  const std::vector<std::vector<svg_box>> takes = boxes_by_take(svg);
  ASSERT_EQ(2u, takes.size()) << svg.substr(0, 3000);
  for (size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE("take " + std::to_string(t + 1));
    const std::string other = "take" + std::to_string(2 - t) + ".wav";
    ASSERT_EQ(9u, takes[t].size());
    for (size_t k = 0; k < 9; ++k) {
      const svg_box& box = takes[t][k];
      const bool bad_here = std::count(bad[t].begin(), bad[t].end(), k + 1) > 0;
      EXPECT_EQ(bad_here ? "elsewhere" : "sums-right", box.verdict) << box.title;
      if (k < 8) {
        EXPECT_EQ(0u, box.title.find("PROG  .B." + std::to_string(k + 1) + " ")) << box.title;
      }
      if (bad_here) {
        EXPECT_NE(std::string::npos,
                  box.title.find(": read right in another take: sums right; kept whole from the "
                                 "standard reading of " + other + " at "))
            << box.title;
        EXPECT_NE(std::string::npos, box.title.find("; here: data sum wrong")) << box.title;
      }
    }
  }

  // The report places each block where the picture's box in the take it was kept from lies,
  // to the millisecond, and each box carries its block number ("end" for the block without
  // data).
  std::vector<std::vector<std::string>> rows;
  for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = r.err.substr(at, end - at);
    if (line.compare(0, 9, "PROG  .B\t") != 0) continue;
    std::vector<std::string>& row = rows.emplace_back();
    for (size_t from = 0, tab = 0; tab != std::string::npos; from = tab + 1) {
      tab = line.find('\t', from);
      row.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
    }
  }
  ASSERT_EQ(9u, rows.size()) << r.err;
  for (size_t k = 0; k < 9; ++k) {
    ASSERT_EQ(11u, rows[k].size());
    const size_t t = rows[k][9] == "take1.wav" ? 0 : 1;
    const std::string& title = takes[t][k].title;
    EXPECT_EQ(title.size() - (rows[k][5].size() + rows[k][6].size() + 6),
              title.rfind("; " + rows[k][5] + " to " + rows[k][6]))
        << title << " against " << rows[k][5] << " " << rows[k][6];
    const std::string tag = rows[k][1] == "end" ? "end" : rows[k][2];
    EXPECT_NE(std::string::npos, svg.find(">" + tag + "</text>")) << "block " << k + 1;
  }

  REQUIRE_PEER("rsvg-convert");
  const png_reader::image img = render("take1.wav.svg");
  // Both takes run as long as the clean recording: no wow in them.
  const double seconds = static_cast<double>(samples.size()) / rate;
  for (size_t t = 0; t < 2; ++t)
    for (size_t b : bad[t]) {
      const uint32_t x = static_cast<uint32_t>(picture_left + dropout_at(b) / seconds * picture_columns);
      for (size_t lane = 0; lane < 2; ++lane) {
        const svg_box& box = takes[lane][b - 1];
        const uint32_t y = static_cast<uint32_t>(box.y + box.height / 2);
        const std::array<uint8_t, 4> pixel = img.at(x, y);
        EXPECT_TRUE(colour_is(pixel, lane == t ? elsewhere_rgb : sums_right_rgb))
            << "block " << b << " in take " << lane + 1 << " at " << x << "," << y << ": "
            << int{pixel[0]} << "," << int{pixel[1]} << "," << int{pixel[2]};
      }
    }
}

// -best on a 1200-baud recording in white noise stronger than the tone: the readings disagree
// on many bytes, and the record is put together by their vote. The picture marks the voted
// bytes (a bounded number of marks, each with a title), names the vote inside the box and in
// its title, and stays small.
TEST(Picture, BestMarksTheBytesItVotedOnANoisyRecording) {
  scoped_temp_dir dir;
  const bytes whole = program();
  ASSERT_GE(image_to_wav("clean.wav", 1200, prog_name, 0x1000, bytes(whole.begin(), whole.begin() + 300)),
            0);
  write_file("noisy.wav", cassette::wear_out(samples_of("clean.wav"), {.snr_db = -1.5, .seed = 4}));
  const run_result r = run_cli({"-1200", "-best", "-picture", "noisy.wav"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string svg = read_text("noisy.wav.svg");
  const std::vector<svg_box> boxes = boxes_in(svg);
  ASSERT_EQ(1u, boxes.size()) << r.err;
  EXPECT_EQ("no-sums", boxes[0].verdict);
  EXPECT_NE(std::string::npos, boxes[0].title.find("; voted byte by byte, mostly as the "))
      << boxes[0].title;
  EXPECT_NE(std::string::npos, boxes[0].title.find(" disputed")) << boxes[0].title;
  // Its name and where it came from inside it.
  EXPECT_NE(std::string::npos, svg.find(">PROG.B vote</text>"));

  const std::regex vote("<path class=\"mark vote\" d=\"M([0-9.]+),[^\"]*\"><title>byte voted at "
                        "0:0[0-9].[0-9]{3}: 0x[0-9A-F]{2}, read so by [0-9] of the [0-9] readings");
  size_t votes = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), vote); it != std::sregex_iterator();
       ++it) {
    ++votes;
    // Along the record's box, or its leader before it.
    const double x = std::stod((*it)[1]) + 4;
    EXPECT_LE(x, boxes[0].x + boxes[0].width + 1);
  }
  EXPECT_GT(votes, 10u);
  EXPECT_LE(votes, static_cast<size_t>(picture_columns / picture_mark_pixels));
  EXPECT_NE(std::string::npos, svg.find("byte voted</text>")) << "legend";
  EXPECT_LT(svg.size(), 150u * 1024);
}

}  // namespace
