#include "wavfile/pcm.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "common/huge_pages.hpp"
#include "wavfile/formats.hpp"
#include "wavfile/reduce.hpp"
#include "wavfile/wavfile.hpp"

namespace {

constexpr int fmt_body_size = 16;  // format tag, channels, rate, byte rate, align, bits
constexpr int fmt_extensible_size = 40;  // and extension size, valid bits, mask, subformat
constexpr int64_t piece_frames = 65536;  // the reductions read this many frames at a time

uint32_t get_le16(const uint8_t* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t get_le32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool is_id(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Reads exactly n bytes at offset; false on an error or the end of the input.
bool read_exactly(input_file& in, int64_t offset, uint8_t* into, size_t n) {
  return input_read_at(in, offset, into, n) == static_cast<int64_t>(n);
}

// The sizes a writer leaves in a header it cannot go back to (a pipe): 0 or 0xFFFFFFFF.
bool is_unsized(uint32_t size) { return size == 0 || size == 0xFFFFFFFFu; }

// More than any input holds: an input read as far as it goes.
constexpr int64_t input_unbounded = int64_t{1} << 62;

// The fields of a "fmt " chunk of size bytes at pos, with an extensible one's subformat. False
// when it is smaller than its 16 bytes of fields or cannot be read.
bool read_format(input_file& in, int64_t pos, uint32_t size, pcm_formats::wave_format& format) {
  // A smaller fmt chunk cannot hold the six fields; reading 16 bytes anyway would take them from
  // the next chunk.
  uint8_t fmt[fmt_extensible_size];
  if (size < fmt_body_size || !read_exactly(in, pos, fmt, fmt_body_size)) return false;
  format.tag = get_le16(fmt);
  format.channels = get_le16(fmt + 2);
  format.rate = get_le32(fmt + 4);
  format.bits = get_le16(fmt + 14);  // the byte rate and the block align are not used
  format.extensible = format.tag == pcm_formats::tag_extensible;
  if (!format.extensible) return true;
  // Extension size, valid bits, channel mask, then the subformat GUID, whose first 32 bits are
  // the format tag. The rest of it is the same for every standard subformat, but not every
  // writer fills it in, and no other GUID starts with a 16-bit number: it is not looked at.
  format.tag = 0;
  if (size >= fmt_extensible_size &&
      read_exactly(in, pos + fmt_body_size, fmt + fmt_body_size, fmt_extensible_size - fmt_body_size) &&
      get_le16(fmt + 26) == 0)
    format.tag = get_le16(fmt + 24);
  return true;
}

// A FLAC input: its frames decoded whole, once for the input.
bool open_flac(input_file& in, pcm_source& source) {
  const std::shared_ptr<const pcm_formats::flac_audio> audio = pcm_formats::flac_decode(in);
  if (!audio) return false;
  source.has_rate = true;
  source.rate = audio->rate;
  source.bits = audio->bits;
  source.channels = audio->channels;
  source.stored = audio->bits == 16 ? pcm_encoding::signed16 : pcm_encoding::unsigned8;
  source.stored_frame_bytes = pcm_frame_bytes(source);
  source.data_bytes = static_cast<int64_t>(audio->frames.size());
  source.frames = source.data_bytes / source.stored_frame_bytes;
  source.decoded = std::shared_ptr<const std::vector<uint8_t>>(audio, &audio->frames);
  return true;
}

// The next frames reduced by reduce(piece, count, out), through the scratch buffer a piece at a
// time; 8-bit mono frames are the samples, read straight into place.
template <typename Reduce>
int64_t read_reduced(pcm_source& s, uint8_t* into, int64_t frames, Reduce reduce) {
  const int32_t frame = pcm_frame_bytes(s);
  if (frame == 1) return pcm_read_frames(s, into, frames);
  const int64_t piece = std::min(frames, piece_frames);
  if (s.scratch.size() < static_cast<size_t>(piece * frame))
    s.scratch.resize(static_cast<size_t>(piece_frames * frame));
  int64_t done = 0;
  while (done < frames) {
    const int64_t got = pcm_read_frames(s, s.scratch.data(), std::min(piece, frames - done));
    if (got < 0) return -1;
    if (got == 0) break;
    reduce(s.scratch.data(), got, into + done);
    done += got;
  }
  return done;
}

}  // namespace

namespace {

// pcm_open for a RIFF/WAVE input. With refused, only the chunks before the data are read, and
// a "fmt " chunk of a format not read is told there.
bool open_wave(input_file& in, pcm_source& source,
               std::optional<pcm_formats::wave_format>* refused) {
  uint8_t head[12];
  if (!read_exactly(in, 0, head, sizeof head)) return false;
  if (!is_id(head, "RIFF") || !is_id(head + 8, "WAVE")) return false;
  const bool riff_unsized = is_unsized(get_le32(head + 4));
  int64_t pos = 12;
  pcm_encoding stored = pcm_encoding::unsigned8;
  int32_t channels = 1;
  for (;;) {
    uint8_t chunk[8];
    if (!read_exactly(in, pos, chunk, sizeof chunk)) return false;  // no data chunk
    pos += 8;
    const uint32_t size = get_le32(chunk + 4);
    if (is_id(chunk, "data")) {
      if (refused) return true;  // only the format was asked for: the data is not looked at
      // Written into a pipe: the data goes on to the end of the input, however long.
      const int64_t want = riff_unsized && is_unsized(size) ? input_unbounded : int64_t{size};
      const int64_t there = input_available(in, pos, want);
      if (there < 0) return false;
      source.stored = stored;
      source.bits = pcm_formats::delivered_bits(stored);
      source.channels = channels;
      source.stored_frame_bytes = pcm_formats::encoding_bytes(stored) * channels;
      source.data_offset = pos;
      source.data_bytes = there;
      source.frames = there / source.stored_frame_bytes;
      return true;
    }
    if (is_id(chunk, "fmt ")) {
      pcm_formats::wave_format format;
      if (!read_format(in, pos, size, format)) return false;
      if (!pcm_formats::layout_of(format, stored, channels)) {
        if (refused) *refused = format;
        return false;
      }
      source.rate = format.rate;
      source.has_rate = true;
    }
    pos += size;
  }
}

}  // namespace

bool pcm_open(input_file& in, pcm_source& source) {
  source = pcm_source{};
  source.input = &in;
  if (pcm_formats::is_flac(in)) return open_flac(in, source);
  return open_wave(in, source, nullptr);
}

bool pcm_formats::refused_format(input_file& in, wave_format& format) {
  pcm_source source;
  source.input = &in;
  std::optional<wave_format> refused;
  open_wave(in, source, &refused);
  if (refused) format = *refused;
  return refused.has_value();
}

int64_t pcm_read_frames(pcm_source& s, uint8_t* into, int64_t frames) {
  const int64_t count = std::min(frames, s.frames - s.next_frame);
  if (count <= 0) return 0;
  const int32_t frame = pcm_frame_bytes(s);
  if (s.decoded) {
    std::memcpy(into, s.decoded->data() + s.next_frame * frame, static_cast<size_t>(count * frame));
    s.next_frame += count;
    return count;
  }
  const int32_t stored = s.stored_frame_bytes;
  if (stored == frame) {
    const int64_t got = input_read_at(*s.input, s.data_offset + s.next_frame * frame, into,
                                      static_cast<size_t>(count * frame));
    if (got < 0) return -1;
    s.next_frame += got / frame;
    return got / frame;
  }
  // Wide samples: read as stored a piece at a time, each piece narrowed into place.
  const int64_t piece = std::min(count, piece_frames);
  if (s.wide.size() < static_cast<size_t>(piece * stored))
    s.wide.resize(static_cast<size_t>(std::min(s.frames, piece_frames) * stored));
  int64_t done = 0;
  while (done < count) {
    const int64_t want = std::min(piece, count - done);
    const int64_t got = input_read_at(*s.input, s.data_offset + s.next_frame * stored,
                                      s.wide.data(), static_cast<size_t>(want * stored));
    if (got < 0) return -1;
    const int64_t whole = got / stored;
    pcm_formats::narrow_to16(s.wide.data(), whole * s.channels, s.stored, into + done * frame);
    s.next_frame += whole;
    done += whole;
    if (whole < want) break;
  }
  return done;
}

int64_t pcm_read_mono8(pcm_source& s, uint8_t* into, int64_t frames) {
  return read_reduced(s, into, frames, [&s](const uint8_t* piece, int64_t count, uint8_t* out) {
    reduce_to_mono8(piece, count, s.bits, s.channels, out);
  });
}

int64_t pcm_read_channel8(pcm_source& s, int32_t channel, uint8_t* into, int64_t frames) {
  if (channel < 0 || channel >= s.channels) return -1;
  return read_reduced(s, into, frames, [&s, channel](const uint8_t* piece, int64_t count, uint8_t* out) {
    reduce_channel8(piece, count, s.bits, s.channels, channel, out);
  });
}

bool load_pcm(input_file& in, pcm_recording& recording) {
  pcm_source source;
  if (!pcm_open(in, source)) return false;
  const int64_t frame = pcm_frame_bytes(source);
  // Read in pieces into reserved room: no pass zero-fills the samples first.
  recording.data.clear();
  recording.data.reserve(static_cast<size_t>(source.frames * frame));
  advise_huge_pages(recording.data.data(), recording.data.capacity());
  std::vector<uint8_t> piece(static_cast<size_t>(std::min(source.frames, piece_frames) * frame));
  for (;;) {
    const int64_t got = pcm_read_frames(source, piece.data(), piece_frames);
    if (got < 0) return false;
    if (got == 0) break;
    recording.data.insert(recording.data.end(), piece.begin(), piece.begin() + got * frame);
  }
  recording.rate = !source.has_rate ? 44100
                   : source.rate > 0x7FFFFFFFu ? 0x7FFFFFFF
                                               : static_cast<int32_t>(source.rate);
  recording.channels = source.channels;
  recording.bits = source.bits;
  return !recording.data.empty();
}

bool load_pcm(const std::string& path, pcm_recording& recording) {
  input_file in = open_input(path);
  return load_pcm(in, recording);
}

bool wav_is_wave(input_file& in) {
  uint8_t head[12];
  return read_exactly(in, 0, head, sizeof head) && is_id(head, "RIFF") && is_id(head + 8, "WAVE");
}

std::vector<uint8_t> wav_load(input_file& in, int32_t& sample_rate) {
  pcm_source source;
  if (!pcm_open(in, source)) {
    if (source.has_rate) sample_rate = static_cast<int32_t>(source.rate);
    return {};
  }
  if (source.has_rate) sample_rate = static_cast<int32_t>(source.rate);
  const int64_t frame = pcm_frame_bytes(source);
  std::vector<uint8_t> samples;
  try {
    samples.reserve(static_cast<size_t>(source.frames * frame));
    advise_huge_pages(samples.data(), samples.capacity());
    samples.resize(static_cast<size_t>(source.frames * frame));
  } catch (const std::bad_alloc&) {
    return {};
  }
  // The frames as stored, then reduced in place.
  const int64_t got = pcm_read_frames(source, samples.data(), source.frames);
  const int64_t n = got < 0 ? 0 : got;
  reduce_to_mono8(samples.data(), n, source.bits, source.channels, samples.data());
  if (n == 0) return {};
  samples.resize(static_cast<size_t>(n));
  samples.shrink_to_fit();
  return samples;
}
