#include "wavfile/pcm.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/huge_pages.hpp"
#include "wavfile/reduce.hpp"
#include "wavfile/wavfile.hpp"

namespace {

constexpr int fmt_body_size = 16;  // format tag, channels, rate, byte rate, align, bits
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

bool pcm_open(input_file& in, pcm_source& source) {
  source = pcm_source{};
  source.input = &in;
  uint8_t head[12];
  if (!read_exactly(in, 0, head, sizeof head)) return false;
  if (!is_id(head, "RIFF") || !is_id(head + 8, "WAVE")) return false;
  int64_t pos = 12;
  uint32_t bits = 8, channels = 1;
  for (;;) {
    uint8_t chunk[8];
    if (!read_exactly(in, pos, chunk, sizeof chunk)) return false;  // no data chunk
    pos += 8;
    const uint32_t size = get_le32(chunk + 4);
    if (is_id(chunk, "data")) {
      const int64_t there = input_available(in, pos, size);
      if (there < 0) return false;
      source.bits = bits == 16 ? 16 : 8;
      source.channels = channels == 2 ? 2 : 1;
      source.data_offset = pos;
      source.data_bytes = there;
      source.frames = there / pcm_frame_bytes(source);
      return true;
    }
    if (is_id(chunk, "fmt ")) {
      // A smaller fmt chunk cannot hold the six fields; reading 16 bytes anyway would take
      // them from the next chunk.
      uint8_t fmt[fmt_body_size];
      if (size < fmt_body_size || !read_exactly(in, pos, fmt, sizeof fmt)) return false;
      if (get_le16(fmt) != 1) return false;  // PCM only: 3 is float, 0xFFFE extensible
      channels = get_le16(fmt + 2);
      source.rate = get_le32(fmt + 4);
      source.has_rate = true;
      bits = get_le16(fmt + 14);  // the byte rate and the block align are not used
    }
    pos += size;
  }
}

int64_t pcm_read_frames(pcm_source& s, uint8_t* into, int64_t frames) {
  const int64_t count = std::min(frames, s.frames - s.next_frame);
  if (count <= 0) return 0;
  const int32_t frame = pcm_frame_bytes(s);
  const int64_t got = input_read_at(*s.input, s.data_offset + s.next_frame * frame, into,
                                    static_cast<size_t>(count * frame));
  if (got < 0) return -1;
  s.next_frame += got / frame;
  return got / frame;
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
