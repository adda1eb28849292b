// FLAC recordings, decoded whole through libFLAC into the frames a PCM source delivers: samples
// of 8 bits or fewer as unsigned 8-bit ones (the way an 8-bit WAV stores them), wider ones as
// 16-bit ones by their top 16 bits (shifted up when narrower), so that a FLAC made from a WAV
// reads as that WAV does.
//
// The input is read in order from its first byte, so a pipe is held no further than it is read.
// A damaged frame is sent by libFLAC as silence of its length; a stream that loses its sync
// skips to the next frame. Either is counted and told once. A stream that ends before the
// samples its STREAMINFO declares, or inside a frame (whose loss libFLAC reports once the input
// has ended) short of them, is told once as ending early: a file cut short, not damage.
#include <FLAC/stream_decoder.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "wavfile/formats.hpp"

namespace pcm_formats {

namespace {

constexpr int streaminfo_at = 4;         // after "fLaC"
constexpr int streaminfo_size = 34;      // the block's body
constexpr uint64_t reserve_most = uint64_t{1} << 30;

struct decoder_guard {  // owns one libFLAC decoder
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  decoder_guard() = default;
  decoder_guard(const decoder_guard&) = delete;
  decoder_guard& operator=(const decoder_guard&) = delete;
  ~decoder_guard() {
    if (decoder) FLAC__stream_decoder_delete(decoder);
  }
};

struct decoding {
  input_file* input;
  int64_t offset = 0;  // the next byte to give libFLAC
  flac_audio* audio;
  bool out_of_memory = false;
  bool read_failed = false;
  bool ended = false;      // the input has given its last byte
  int64_t late_errors = 0;  // errors after that: the stream cut inside a frame (or junk after it)
};

FLAC__StreamDecoderReadStatus read_input(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                         size_t* bytes, void* data) {
  auto& d = *static_cast<decoding*>(data);
  const int64_t got = input_read_at(*d.input, d.offset, buffer, *bytes);
  if (got < 0) {
    d.read_failed = true;
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  *bytes = static_cast<size_t>(got);
  d.offset += got;
  d.ended = d.ended || got == 0;
  return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// The samples of one channel, every `step` bytes from out: to unsigned 8 bits or to 16 bits.
void put_channel8(const FLAC__int32* in, uint32_t n, uint32_t bits, uint8_t* out, size_t step) {
  const int shift = static_cast<int>(bits) - 8;
  for (uint32_t i = 0; i < n; ++i, out += step) {
    const int32_t v = shift >= 0 ? in[i] >> shift : in[i] * (1 << -shift);
    *out = static_cast<uint8_t>(v + 128);
  }
}

void put_channel16(const FLAC__int32* in, uint32_t n, uint32_t bits, uint8_t* out, size_t step) {
  const int shift = static_cast<int>(bits) - 16;
  for (uint32_t i = 0; i < n; ++i, out += step) {
    const int32_t v = shift >= 0 ? in[i] >> shift : in[i] * (1 << -shift);
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
  }
}

FLAC__StreamDecoderWriteStatus write_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                           const FLAC__int32* const buffer[], void* data) {
  auto& d = *static_cast<decoding*>(data);
  flac_audio& a = *d.audio;
  const uint32_t channels = frame->header.channels;
  const uint32_t bits = frame->header.bits_per_sample;
  const uint32_t n = frame->header.blocksize;
  const size_t sample_bytes = a.bits == 16 ? 2 : 1;
  const size_t at = a.frames.size();
  try {
    a.frames.resize(at + static_cast<size_t>(n) * a.channels * sample_bytes,
                    a.bits == 16 ? 0 : 128);
  } catch (const std::bad_alloc&) {
    d.out_of_memory = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // A frame that disagrees with the stream's STREAMINFO is counted, and its length kept as
  // silence so that what follows stays in time.
  if (channels != static_cast<uint32_t>(a.channels) || bits == 0 || bits > 32) {
    ++a.damaged;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  const size_t step = sample_bytes * static_cast<size_t>(a.channels);
  for (int32_t c = 0; c < a.channels; ++c) {
    uint8_t* out = a.frames.data() + at + static_cast<size_t>(c) * sample_bytes;
    if (a.bits == 16) put_channel16(buffer[c], n, bits, out, step);
    else put_channel8(buffer[c], n, bits, out, step);
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void note_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  auto& d = *static_cast<decoding*>(data);
  ++(d.ended ? d.late_errors : d.audio->damaged);
}

uint32_t get_be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

bool is_flac(input_file& input) {
  uint8_t magic[4];
  return input_read_at(input, 0, magic, sizeof magic) == 4 && std::memcmp(magic, "fLaC", 4) == 0;
}

bool flac_probe(input_file& input, flac_info& info) {
  // The first metadata block is the STREAMINFO (type 0) of 34 bytes: block sizes (2 + 2), frame
  // sizes (3 + 3), then 20 bits of rate, 3 of channels - 1, 5 of bits - 1, 36 of samples.
  uint8_t b[streaminfo_at + 4 + streaminfo_size];
  if (input_read_at(input, 0, b, sizeof b) != static_cast<int64_t>(sizeof b)) return false;
  if (std::memcmp(b, "fLaC", 4) != 0 || (b[streaminfo_at] & 0x7F) != 0 ||
      get_be(b + streaminfo_at + 1, 3) < streaminfo_size)
    return false;
  const uint8_t* si = b + streaminfo_at + 4;
  const uint32_t packed = get_be(si + 10, 4);
  info.rate = packed >> 12;
  info.channels = ((packed >> 9) & 7) + 1;
  info.bits = ((packed >> 4) & 31) + 1;
  info.samples = (uint64_t{packed & 15} << 32) | get_be(si + 14, 4);
  return true;
}

std::shared_ptr<const flac_audio> flac_decode(input_file& input) {
  if (input.derived) return std::static_pointer_cast<const flac_audio>(input.derived);
  flac_info info;
  if (!flac_probe(input, info) || info.channels > 2) return nullptr;
  auto audio = std::make_shared<flac_audio>();
  audio->rate = info.rate;
  audio->channels = static_cast<int32_t>(info.channels);
  audio->bits = info.bits <= 8 ? 8 : 16;
  // Room for the samples the stream says it holds, taken at once so that growing never copies
  // them (only what is written gets pages), up to 1 GiB: the number is the stream's word, and
  // a few bytes of FLAC can claim hours. Past that, or when the room cannot be had, the samples
  // grow as they come.
  const uint64_t claimed = info.samples * info.channels * (audio->bits == 16 ? 2 : 1);
  if (info.samples > 0 && claimed <= reserve_most) {
    try {
      audio->frames.reserve(static_cast<size_t>(claimed));
    } catch (const std::bad_alloc&) {
    }
  }
  decoder_guard guard;
  if (!guard.decoder) throw std::bad_alloc();
  decoding d{&input, 0, audio.get()};
  if (FLAC__stream_decoder_init_stream(guard.decoder, read_input, nullptr, nullptr, nullptr,
                                       nullptr, write_frame, nullptr, note_error,
                                       &d) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return nullptr;
  FLAC__stream_decoder_process_until_end_of_stream(guard.decoder);
  FLAC__stream_decoder_finish(guard.decoder);
  if (d.out_of_memory) throw std::bad_alloc();
  if (d.read_failed) return nullptr;
  // A stream that holds every sample it declares was not cut: what follows its last frame is
  // damage like any other.
  const uint64_t decoded = audio->frames.size() / (static_cast<size_t>(audio->channels) *
                                                   (audio->bits == 16 ? 2 : 1));
  const bool whole = info.samples > 0 && decoded >= info.samples;
  if (whole) audio->damaged += d.late_errors;
  if (audio->damaged > 0)
    std::fprintf(stderr, "Damaged FLAC stream in %s: read past %lld error%s\n",
                 input.name.c_str(), static_cast<long long>(audio->damaged),
                 audio->damaged == 1 ? "" : "s");
  if (!whole && (d.late_errors > 0 || decoded < info.samples))
    std::fprintf(stderr, "%s: the FLAC stream ends early\n", input.name.c_str());
  input.derived = audio;
  return audio;
}

}  // namespace pcm_formats
