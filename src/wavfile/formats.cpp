// The layouts a "fmt " chunk describes and how their samples come down to 16 bits, and the
// formats an input is recognised as by its first bytes: the recordings read, and the others,
// refused with the sox command that turns them into a WAV read here.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "wavfile/formats.hpp"
#include "wavfile/pcm.hpp"

namespace pcm_formats {

bool layout_of(const wave_format& f, pcm_encoding& stored, int32_t& channels) {
  const bool one_or_two = f.channels == 1 || f.channels == 2;
  if (f.tag == tag_pcm && !f.extensible && f.bits != 24 && f.bits != 32) {
    // The layouts read since the first version: any width but 16 byte by byte, any count of
    // channels but 2 as mono.
    stored = f.bits == 16 ? pcm_encoding::signed16 : pcm_encoding::unsigned8;
    channels = f.channels == 2 ? 2 : 1;
    return true;
  }
  if (!one_or_two) return false;
  channels = static_cast<int32_t>(f.channels);
  if (f.tag == tag_pcm) {
    switch (f.bits) {
      case 8: stored = pcm_encoding::unsigned8; return true;
      case 16: stored = pcm_encoding::signed16; return true;
      case 24: stored = pcm_encoding::signed24; return true;
      case 32: stored = pcm_encoding::signed32; return true;
      default: return false;
    }
  }
  if (f.tag == tag_float) {
    if (f.bits == 32) stored = pcm_encoding::float32;
    else if (f.bits == 64) stored = pcm_encoding::float64;
    else return false;
    return true;
  }
  return false;
}

int32_t encoding_bytes(pcm_encoding stored) {
  switch (stored) {
    case pcm_encoding::unsigned8: return 1;
    case pcm_encoding::signed16: return 2;
    case pcm_encoding::signed24: return 3;
    case pcm_encoding::signed32:
    case pcm_encoding::float32: return 4;
    case pcm_encoding::float64: return 8;
  }
  return 1;
}

namespace {

// A float sample in [-1, 1] to 16 bits, as a 16-bit one scaled by 1 / 32768 was made (as sox
// makes it): floor(x * 32768), clipped. Not a number is silence. Written without branches, so
// that the loops below run in vectors.
template <typename Float>
inline uint16_t float_to16(Float x) {
  Float y = x * Float{32768};
  y = y == y ? y : Float{0};
  y = y < Float{-32768} ? Float{-32768} : y;
  y = y > Float{32767} ? Float{32767} : y;
  const auto truncated = static_cast<int32_t>(y);
  return static_cast<uint16_t>(truncated - (y < static_cast<Float>(truncated) ? 1 : 0));
}

inline void put16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void narrow_to16(const uint8_t* in, int64_t count, pcm_encoding stored, uint8_t* out) {
  switch (stored) {
    case pcm_encoding::signed24:  // the top two of three bytes
      for (int64_t i = 0; i < count; ++i) {
        out[2 * i] = in[3 * i + 1];
        out[2 * i + 1] = in[3 * i + 2];
      }
      return;
    case pcm_encoding::signed32:  // the top two of four bytes
      for (int64_t i = 0; i < count; ++i) {
        out[2 * i] = in[4 * i + 2];
        out[2 * i + 1] = in[4 * i + 3];
      }
      return;
    case pcm_encoding::float32:
      for (int64_t i = 0; i < count; ++i) {
        const uint8_t* p = in + 4 * i;
        const uint32_t bits = p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24;
        float x;
        std::memcpy(&x, &bits, sizeof x);
        put16(out + 2 * i, float_to16(x));
      }
      return;
    case pcm_encoding::float64:
      for (int64_t i = 0; i < count; ++i) {
        const uint8_t* p = in + 8 * i;
        const uint64_t bits = p[0] | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 |
                              uint64_t{p[3]} << 24 | uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 |
                              uint64_t{p[6]} << 48 | uint64_t{p[7]} << 56;
        double x;
        std::memcpy(&x, &bits, sizeof x);
        put16(out + 2 * i, float_to16(x));
      }
      return;
    case pcm_encoding::unsigned8:
    case pcm_encoding::signed16:
      return;  // delivered as stored
  }
}

}  // namespace pcm_formats

namespace {

using pcm_formats::wave_format;

// A name as a shell reads it: as it is when it holds only plain characters, else quoted.
std::string shell_word(const std::string& name) {
  bool plain = !name.empty();
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._/+-,:=@%", c)))
      plain = false;
  if (plain) return name;
  std::string quoted = "'";
  for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The WAV sox should write for an input: its name with ".wav" for its extension, or with
// "-16bit.wav" when that is the input's own name.
std::string converted_name(const std::string& input) {
  const size_t slash = input.rfind('/');
  const size_t dot = input.rfind('.');
  const std::string stem =
      dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
          ? input.substr(0, dot)
          : input;
  const std::string wav = stem + ".wav";
  return wav == input ? stem + "-16bit.wav" : wav;
}

std::string refusal(const std::string& input, const std::string& what, const char* extra = "") {
  return input + " is " + what + ", which fsktape cannot read: convert it with sox " +
         shell_word(input) + " -b 16 " + shell_word(converted_name(input)) + extra + "\n";
}

const char* tag_name(uint32_t tag) {
  switch (tag) {
    case 0x0002: return "Microsoft ADPCM";
    case 0x0006: return "A-law";
    case 0x0007: return "mu-law";
    case 0x0011: return "IMA ADPCM";
    case 0x0031: return "GSM 6.10";
    case 0x0050: return "MPEG";
    case 0x0055: return "MP3";
    default: return nullptr;
  }
}

// What a WAV's refused format is, in words: "a WAV of A-law samples".
std::string wave_words(const wave_format& f) {
  char text[96];
  if (f.channels != 1 && f.channels != 2 &&
      (f.tag == pcm_formats::tag_pcm || f.tag == pcm_formats::tag_float))
    std::snprintf(text, sizeof text, "a WAV of %u channels", f.channels);
  else if (f.tag == pcm_formats::tag_pcm)
    std::snprintf(text, sizeof text, "a WAV of %u-bit samples", f.bits);
  else if (f.tag == pcm_formats::tag_float)
    std::snprintf(text, sizeof text, "a WAV of %u-bit floating-point samples", f.bits);
  else if (f.tag == 0)
    std::snprintf(text, sizeof text, "a WAV of an unknown extensible format");
  else if (const char* name = tag_name(f.tag))
    std::snprintf(text, sizeof text, "a WAV of %s samples", name);
  else
    std::snprintf(text, sizeof text, "a WAV of format 0x%04X", f.tag);
  return text;
}

// An MPEG audio Layer III frame header at h: its frame's length in bytes, or 0 when h holds none.
int32_t mp3_frame_length(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = (h[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const int layer = (h[1] >> 1) & 3;    // 1: Layer III
  const int bitrate_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
    return 0;
  static constexpr int kbits_1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr int kbits_2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr int rates[3] = {44100, 48000, 32000};
  const int rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const int kbits = (version == 3 ? kbits_1 : kbits_2)[bitrate_index];
  return (version == 3 ? 144 : 72) * kbits * 1000 / rate + padding;
}

// An MP3 file: an ID3v2 tag (its version 2 to 4 and its sizes 7-bit bytes), or two MPEG audio
// frames one after the other; one frame header alone is too easily a byte pattern by chance.
bool is_mp3(input_file& in, const uint8_t* head, int64_t n) {
  if (n >= 10 && std::memcmp(head, "ID3", 3) == 0 && head[3] >= 2 && head[3] <= 4 &&
      head[4] != 0xFF && (head[6] | head[7] | head[8] | head[9]) < 0x80)
    return true;
  if (n < 4) return false;
  const int32_t length = mp3_frame_length(head);
  uint8_t next[4];
  return length > 4 && input_read_at(in, length, next, sizeof next) == 4 &&
         mp3_frame_length(next) > 0;
}

}  // namespace

capture_format identify_capture(input_file& in) {
  uint8_t head[12] = {};
  const int64_t n = input_read_at(in, 0, head, sizeof head);
  if (n < 4) return {};
  const std::string& name = in.name;
  pcm_formats::flac_info info;
  if (std::memcmp(head, "fLaC", 4) == 0 && pcm_formats::flac_probe(in, info)) {
    if (info.channels > 2)
      return {capture_kind::refused,
              refusal(name, "a FLAC recording of " + std::to_string(info.channels) + " channels",
                      " remix 1 2")};
    return {capture_kind::recording, {}};
  }
  if (n == 12 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    if (std::memcmp(head, "RIFF", 4) == 0) {
      wave_format format;
      if (!pcm_formats::refused_format(in, format)) return {capture_kind::recording, {}};
      const bool channels = format.channels != 1 && format.channels != 2;
      return {capture_kind::refused,
              refusal(name, wave_words(format), channels ? " remix 1 2" : "")};
    }
    if (std::memcmp(head, "RF64", 4) == 0)
      return {capture_kind::refused_container, refusal(name, "an RF64 recording")};
  }
  if (n == 12 && std::memcmp(head, "FORM", 4) == 0 &&
      (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0))
    return {capture_kind::refused_container, refusal(name, "an AIFF recording")};
  if (n >= 5 && std::memcmp(head, "OggS", 4) == 0 && head[4] == 0)
    return {capture_kind::refused_container, refusal(name, "an Ogg recording")};
  if (n >= 8 && std::memcmp(head, "caff\0\1\0\0", 8) == 0)  // and its version, 1
    return {capture_kind::refused_container, refusal(name, "a CAF recording")};
  if (is_mp3(in, head, n)) return {capture_kind::refused_container, refusal(name, "an MP3 recording")};
  return {};
}

void print_cannot_open(std::FILE* to, input_file& input) {
  const capture_format format = identify_capture(input);
  if (format.kind == capture_kind::refused || format.kind == capture_kind::refused_container)
    std::fputs(format.refusal.c_str(), to);
  else
    std::fprintf(to, "Cannot open %s\n", input.name.c_str());
}

void print_cannot_load(std::FILE* to, input_file& input, const std::string& name) {
  if (input.too_big)
    std::fprintf(to, "Cannot decode %s: more than 4 GiB from a pipe or device\n", name.c_str());
  else
    print_cannot_open(to, input);  // says why for a format not read
}
