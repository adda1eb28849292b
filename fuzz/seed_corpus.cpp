// Writes the seed corpora of the fuzz targets, made by the program's own modulator, writers and
// composers, so that fuzzing starts from the inputs real runs see: fsktape_fuzz_seeds DIR makes
// DIR/<target>/<seed> for every target. The seeds are kept small (a few thousand samples, a few
// hundred bytes) so that every mutation of them runs fast.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "fuzz_support.hpp"
#include "modulator/modulator.hpp"
#include "srecord/srecord.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/compose.hpp"
#include "tapeformat/record1200.hpp"
#include "wavfile/wavfile.hpp"

namespace {

using bytes = std::vector<uint8_t>;

std::string out_dir;

void put_seed(const std::string& target, const std::string& name, const bytes& content) {
  const std::string dir = out_dir + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  fuzz_support::write_whole_file(dir + "/" + name, content.data(), content.size());
}

bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// A tape fragment as the modulator writes it: 8-bit mono 44100 Hz, levels 0 and 255.
bytes modulated(int32_t baud, const bytes& tape) {
  bytes samples;
  modulate_bytes(samples, baud, tape);
  return samples;
}

bytes inverted(bytes samples) {
  for (uint8_t& s : samples) s = static_cast<uint8_t>(255 - s);
  return samples;
}

// The same audio as 16-bit stereo frames (both channels alike), little-endian.
bytes as_16bit_stereo(const bytes& samples) {
  bytes out;
  for (uint8_t s : samples) {
    const auto v = static_cast<uint16_t>(static_cast<int16_t>((s - 128) * 256));
    for (int channel = 0; channel < 2; ++channel) {
      out.push_back(static_cast<uint8_t>(v & 0xFF));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return out;
}

// Every other sample: the audio at 22050 Hz.
bytes halved_rate(const bytes& samples) {
  bytes out;
  for (size_t i = 0; i < samples.size(); i += 2) out.push_back(samples[i]);
  return out;
}

bytes file_content(const std::string& path) {
  bytes content(1 << 20);
  const int32_t n = file_read(path, content);
  content.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return content;
}

// A short 300-baud tape piece: the end of a leader, a sync byte and a block header's start.
const bytes tape300 = {0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x01, 'H', 'I', ' ', ' ', ' ', ' ', '.', 'B'};
// The end of a 1200-baud leader, the sync byte and a record header's start.
const bytes tape1200 = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xAA, 0x06, 0x00,
                        0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 'H', 'I', ' ', ' ', ' ', ' ',
                        '.', 'B', 0x41, 0x42, 0xF0};

void decoder_seeds(const std::string& target) {
  const bytes s300 = modulated(300, tape300);
  const bytes s600 = modulated(600, tape300);
  const bytes s1200 = modulated(1200, tape1200);
  put_seed(target, "mono8_300", fuzz_support::encode_decoder_input(8, 1, 300, 0, s300));
  put_seed(target, "mono8_600", fuzz_support::encode_decoder_input(8, 1, 600, 0, s600));
  put_seed(target, "mono8_1200", fuzz_support::encode_decoder_input(8, 1, 1200, 0, s1200));
  put_seed(target, "inverted_1200",
           fuzz_support::encode_decoder_input(8, 1, 1200, 0, inverted(s1200)));
  put_seed(target, "stereo16_1200",
           fuzz_support::encode_decoder_input(16, 2, 1200, 0, as_16bit_stereo(s1200)));
  // Rate choice 1 is 22050 Hz.
  put_seed(target, "mono8_300_22050",
           fuzz_support::encode_decoder_input(8, 1, 300, 1, halved_rate(s300)));
  // One second of silence before a tone, as composition writes it before every block.
  bytes silence_then_tone;
  modulate_silence(silence_then_tone, 1);
  silence_then_tone.resize(4000);
  const bytes tone = modulated(1200, tape1200);
  silence_then_tone.insert(silence_then_tone.end(), tone.begin(), tone.end());
  put_seed(target, "silence_then_1200",
           fuzz_support::encode_decoder_input(8, 1, 1200, 0, silence_then_tone));
}

void wav_load_seeds(const std::string& work) {
  const bytes tone = modulated(1200, tape1200);
  const std::string path = work + "/seed.wav";
  if (wav_create(path, tone) >= 0) put_seed("wav_load_fuzz", "own_writer", file_content(path));
  put_seed("wav_load_fuzz", "stereo16", test_support::pcm_wav(as_16bit_stereo(tone), 48000, 2, 16));
  // A LIST chunk of odd size before an 18-byte fmt chunk (the PCM fields and an empty cbSize),
  // then the data, in a RIFF form of size 0.
  const bytes pcm_fmt = test_support::fmt_chunk(1, 22050, 8);
  bytes long_fmt(pcm_fmt.begin() + 8, pcm_fmt.end());
  long_fmt.insert(long_fmt.end(), {0, 0});
  const bytes odd = test_support::riff({test_support::chunk("LIST", {'a', 'b', 'c'}),
                                        test_support::chunk("fmt ", long_fmt),
                                        test_support::chunk("data", bytes(tone.begin(), tone.begin() + 64))},
                                       0);
  put_seed("wav_load_fuzz", "list_and_long_fmt", odd);
}

void srec_seeds(const std::string& work) {
  bytes program;
  for (int i = 0; i < 40; ++i) program.push_back(static_cast<uint8_t>(i * 7));
  const std::string path = work + "/seed.s19";
  if (srec_create(path, program, 0x0600) >= 0)
    put_seed("srec_load_fuzz", "s1", file_content(path));
  if (srec_create(path, program, 0xFFF0) >= 0)
    put_seed("srec_load_fuzz", "s2_crossing_64k", file_content(path));
  if (srec_create(path, bytes(program.begin(), program.begin() + 5), 0x01000000) >= 0)
    put_seed("srec_load_fuzz", "s3", file_content(path));
  if (srec_create(path, program, 0x0070) >= 0 &&
      srec_append(path, bytes(program.begin(), program.begin() + 17), 0x0800) >= 0)
    put_seed("srec_load_fuzz", "basic_two_ranges", file_content(path));
  put_seed("srec_load_fuzz", "lower_case_lf",
           text_bytes("S0030000fc\ns104060041b4\ns9030601f5\n"));
}

void text_seeds() {
  put_seed("text_fuzz", "crlf", text_bytes("10 PRINT \"HELLO\"\r\n20 GOTO 10\r\n\x1A"));
  put_seed("text_fuzz", "mixed_ends", text_bytes(std::string("A\nB\rC\r\n\n\rD\0E", 12)));
  put_seed("text_fuzz", "no_last_end", text_bytes("FIRST LINE\nLAST LINE"));
  put_seed("text_fuzz", "long_line", text_bytes(std::string(300, 'X') + "\nSHORT\n"));
}

void extract_seeds() {
  const tape_name name = make_tape_name("seed.s19", 'B');
  bytes program;
  for (int i = 0; i < 300; ++i) program.push_back(static_cast<uint8_t>(i));
  // A BASIC image from the work area at 0x70: first range 0x80..0x8F, second range 0x90..0x9F.
  bytes basic(0x40, 0x20);
  const uint16_t words[] = {0x0080, 0x0090, 0x008F, 0x009E};  // at 0x72, 0x74, 0x76, 0x78
  for (int i = 0; i < 4; ++i) {
    basic[2 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
    basic[3 + 2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
  }
  struct kind {
    const char* seed;
    uint8_t format;  // byte 0 of the target's input: bit 0 set for 1200 baud
    int32_t baud;
    bool is_basic;
  };
  for (const kind& k : {kind{"binary_300", 0, 300, false}, kind{"basic_300", 0, 300, true},
                        kind{"binary_1200", 1, 1200, false}, kind{"basic_1200", 1, 1200, true}}) {
    bytes image{k.format};
    if (k.is_basic)
      compose_basic(image, k.baud, name, 0x70, basic);
    else
      compose_binary(image, k.baud, name, 0x0600, program);
    put_seed("extract_fuzz", k.seed, image);
  }
  bytes text_image{0};
  compose_text(text_image, 300, make_tape_name("seed.txt", 'S'),
               text_bytes("10 PRINT\n20 END\n"));
  put_seed("extract_fuzz", "text_300", text_image);
  // A record cut short by the end of the image.
  bytes cut{1};
  build_record1200(cut, name, 0x0600, 0x06FF, program, 0, 0, std::nullopt);
  cut.resize(300);
  put_seed("extract_fuzz", "cut_record_1200", cut);
}

void tape_roundtrip_seeds() {
  bytes program{0, 0x06, 0x00};
  for (int i = 0; i < 300; ++i) program.push_back(static_cast<uint8_t>(i * 3));
  put_seed("tape_roundtrip_fuzz", "binary_300", program);
  program[0] = 1;
  put_seed("tape_roundtrip_fuzz", "binary_1200", program);
  bytes text{2, 0, 0};
  const bytes lines =
      text_bytes("10 PRINT \"HELLO\"\r\n20 GOTO 10\n" + std::string(300, 'X') + "\n");
  text.insert(text.end(), lines.begin(), lines.end());
  put_seed("tape_roundtrip_fuzz", "text_300", text);
}

void audio_roundtrip_seeds() {
  // Byte 0: baud (bits 0-1), inverted (bit 2), matched decoder (bit 3); then the tape bytes.
  put_seed("audio_roundtrip_fuzz", "block_300", bytes{0x00, 0xFF, 0xFF, 0x01, 0x01, 0x01, 'A'});
  put_seed("audio_roundtrip_fuzz", "record_1200_inverted",
           bytes{0x06, 0x55, 0x55, 0xAA, 0x06, 0x00, 0x06, 0x01, 0x41, 0x42, 0xF0});
  put_seed("audio_roundtrip_fuzz", "matched_600", bytes{0x09, 0x00, 0x80, 0x7F, 0xFF});
}

bytes prefixed(uint8_t first, const bytes& rest) {
  bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void driver_seeds(const std::string& work) {
  // Byte 0: rate in bits 0-1 (0 300, 2 1200), kind in bits 2-3 (0 recording, 1 tape image,
  // 2 file to send, 3 recording with -matched), bit 4 -picture, bit 5 -best, bit 6 -merge.
  const bytes s300 = modulated(300, tape300);
  const bytes s1200 = modulated(1200, tape1200);
  put_seed("driver_fuzz", "recording_300",
           prefixed(0x00, fuzz_support::encode_decoder_input(8, 1, 300, 0, s300)));
  put_seed("driver_fuzz", "recording_1200",
           prefixed(0x02, fuzz_support::encode_decoder_input(8, 1, 1200, 0, s1200)));
  put_seed("driver_fuzz", "recording_1200_matched",
           prefixed(0x0E, fuzz_support::encode_decoder_input(8, 1, 1200, 0, s1200)));
  put_seed("driver_fuzz", "recording_300_picture",
           prefixed(0x10, fuzz_support::encode_decoder_input(8, 1, 300, 0, s300)));
  put_seed("driver_fuzz", "recording_1200_matched_picture",
           prefixed(0x1E, fuzz_support::encode_decoder_input(8, 1, 1200, 0, s1200)));
  put_seed("driver_fuzz", "tape_image_1200", prefixed(0x06, tape1200));
  put_seed("driver_fuzz", "recording_300_best",
           prefixed(0x20, fuzz_support::encode_decoder_input(8, 1, 300, 0, s300)));
  put_seed("driver_fuzz", "recording_1200_merge",
           prefixed(0x42, fuzz_support::encode_decoder_input(8, 1, 1200, 0, s1200)));
  const std::string path = work + "/driver.s19";
  bytes program{0x41, 0x42, 0x43};
  if (srec_create(path, program, 0x0600) >= 0)
    put_seed("driver_fuzz", "srecord_300", prefixed(0x08, file_content(path)));
  put_seed("driver_fuzz", "text_300", prefixed(0x08, text_bytes("10 PRINT\r\n20 END\r\n")));
  std::remove(path.c_str());
}

void option_seeds() {
  put_seed("parse_options_fuzz", "rates", text_bytes(std::string("-300\0-1200\0tape.bin", 19)));
  put_seed("parse_options_fuzz", "values",
           text_bytes(std::string("-s\0-3\0-m\0-display\0-t\0 +1800x\0rec.wav", 36)));
  put_seed("parse_options_fuzz", "dangling", text_bytes(std::string("-display\0-matched\0-t", 20)));
  put_seed("parse_options_fuzz", "picture",
           text_bytes(std::string("-picture\0-matched\0rec.wav\0-picture", 33)));
  put_seed("parse_options_fuzz", "help", text_bytes(std::string("-300\0--help\0-x", 14)));
  put_seed("parse_options_fuzz", "version", text_bytes(std::string("-s\0--version\0--version", 22)));
  put_seed("parse_options_fuzz", "best", text_bytes(std::string("-best\0-merge\0-1200\0a.wav", 24)));
}

// Takes of readings in the layout fuzz_support.hpp gives: the bursts of a tape (one byte apart),
// read by the standard decoder and by the matched one, sure of every byte.
bytes encoded_take(const std::vector<bytes>& bursts) {
  bytes out{1};  // two readings
  for (const uint8_t way : {uint8_t{0}, uint8_t{4 | 0x80}}) {
    out.push_back(way);
    out.push_back(static_cast<uint8_t>(bursts.size()));
    for (const bytes& b : bursts) {
      out.push_back(30);  // the gap before it, in bytes
      out.push_back(static_cast<uint8_t>(b.size()));
      for (uint8_t v : b) {
        out.push_back(v);
        out.push_back(32);  // one byte on
        if (way & 0x80) out.push_back(20);  // 9.5
      }
    }
  }
  return out;
}

void recovery_seeds() {
  const tape_name name = {'S', 'E', 'E', 'D', ' ', ' ', '.', 'B'};
  bytes block, end, record;
  build_block300(block, name, 1, 1, 1, 0x0600, bytes(40, 0x5A), 40);
  build_block300(end, name, 0, 1, 2, 0x0628, {}, 0);
  bytes take300{0x04};  // 300 baud, two takes
  for (int t = 0; t < 2; ++t) {
    const bytes take = encoded_take({block, end});
    take300.insert(take300.end(), take.begin(), take.end());
  }
  put_seed("recovery_fuzz", "two_takes_300", take300);
  build_record1200(record, name, 0x0600, 0x0627, bytes(40, 0xA5), 0, 0, std::nullopt);
  bytes leader_and_record(record.begin() + 200, record.end());  // a burst holds 255 bytes at most
  bytes take1200{0x02};
  const bytes take = encoded_take({leader_and_record});
  take1200.insert(take1200.end(), take.begin(), take.end());
  put_seed("recovery_fuzz", "record_1200", take1200);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "fsktape_fuzz_seeds");
    return 2;
  }
  out_dir = argv[1];
  ::mkdir(out_dir.c_str(), 0755);
  const std::string work = out_dir + "/.work";
  ::mkdir(work.c_str(), 0755);
  decoder_seeds("decode_wav_fuzz");
  decoder_seeds("decode_wav_matched_fuzz");
  wav_load_seeds(work);
  srec_seeds(work);
  text_seeds();
  extract_seeds();
  tape_roundtrip_seeds();
  audio_roundtrip_seeds();
  driver_seeds(work);
  option_seeds();
  recovery_seeds();
  std::remove((work + "/seed.wav").c_str());
  std::remove((work + "/seed.s19").c_str());
  ::rmdir(work.c_str());
  return 0;
}
