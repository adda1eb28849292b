// The level meter: the level of the tone through a recording, a fixed number of columns whatever
// its length. Each column keeps its quietest and its loudest 5 ms: the RMS of a window's samples
// about their own mean, so that a DC offset or the slow swing of hum adds little, and the louder
// channel's, so that a dead or weak channel of a stereo recording does not hide the other. 5 ms
// holds six cycles of 1200 Hz, and is short enough that a dropout of 10 ms, which costs bytes at
// any baud rate, empties a window and so shows at any length of recording.
#include <algorithm>
#include <climits>
#include <cmath>

#include "picture/picture.hpp"
#include "wavfile/pcm.hpp"
#include "wavfile/wavfile.hpp"

namespace {

constexpr int32_t windows_per_second = 200;  // 5 ms

// The first frame of column c of a recording of frames frames.
int64_t column_start(int64_t c, int64_t frames) { return c * frames / picture_columns; }

// The column frame f (0 .. frames - 1) lies in.
int64_t column_of(int64_t f, int64_t frames) {
  int64_t c = frames > 0 ? std::min<int64_t>(picture_columns - 1, f * picture_columns / frames) : 0;
  while (c + 1 < picture_columns && column_start(c + 1, frames) <= f) ++c;
  while (c > 0 && column_start(c, frames) > f) --c;
  return c;
}

void begin_window(level_meter& m) {
  m.window_start = m.window * m.frames / m.windows;
  m.window_end = (m.window + 1) * m.frames / m.windows;
  m.window_frames = 0;
  m.sum[0] = m.sum[1] = 0;
  m.squares[0] = m.squares[1] = 0;
}

// The window's level goes to every column it covers: several when the columns are short.
void close_window(level_meter& m) {
  if (m.window_frames == 0) return;
  const double n = static_cast<double>(m.window_frames);
  const double full_scale = m.bits == 16 ? 32768.0 : 128.0;
  double level = 0.0;
  for (int32_t c = 0; c < m.channels; ++c) {
    const double mean = static_cast<double>(m.sum[c]) / n;
    const double variance = static_cast<double>(m.squares[c]) / n - mean * mean;
    level = std::max(level, std::sqrt(std::max(0.0, variance)) / full_scale);
  }
  const float v = static_cast<float>(std::min(level, 1.0));
  const int64_t last = column_of(m.window_start + m.window_frames - 1, m.frames);
  for (int64_t c = column_of(m.window_start, m.frames); c <= last; ++c) {
    level_column& column = m.levels[static_cast<size_t>(c)];
    if (!m.seen[static_cast<size_t>(c)]) {
      column = {v, v};
      m.seen[static_cast<size_t>(c)] = true;
    } else {
      column.quiet = std::min(column.quiet, v);
      column.loud = std::max(column.loud, v);
    }
  }
  m.window_frames = 0;
}

// Sums count whole frames of one layout into the window (which they do not pass the end of).
// Integer sums: a window of 5 ms of 16-bit squares stays far inside 64 bits at any rate.
template <int32_t bits, int32_t channels>
void sum_frames(level_meter& m, const uint8_t* frames, int64_t count) {
  constexpr int32_t size = (bits == 16 ? 2 : 1) * channels;
  for (int32_t c = 0; c < channels; ++c) {
    int64_t sum = 0, squares = 0;
    const uint8_t* p = frames + (bits == 16 ? 2 * c : c);
    for (int64_t i = 0; i < count; ++i, p += size) {
      const int32_t v = bits == 16 ? static_cast<int16_t>(p[0] | p[1] << 8) : p[0] - 128;
      sum += v;
      squares += int64_t{v} * v;
    }
    m.sum[c] += sum;
    m.squares[c] += squares;
  }
}

// count whole frames, window by window.
void add_frames(level_meter& m, const uint8_t* frames, int64_t count) {
  const int64_t size = (m.bits == 16 ? 2 : 1) * m.channels;
  while (count > 0) {
    // The last window takes whatever is left of the frames.
    const int64_t n = m.window + 1 < m.windows ? std::min(count, m.window_end - m.next) : count;
    if (m.bits == 16) {
      if (m.channels == 2) sum_frames<16, 2>(m, frames, n);
      else sum_frames<16, 1>(m, frames, n);
    } else {
      if (m.channels == 2) sum_frames<8, 2>(m, frames, n);
      else sum_frames<8, 1>(m, frames, n);
    }
    m.window_frames += n;
    m.next += n;
    frames += n * size;
    count -= n;
    if (m.next >= m.window_end && m.window + 1 < m.windows) {
      close_window(m);
      ++m.window;
      begin_window(m);
    }
  }
}

size_t frame_bytes(const level_meter& m) {
  return static_cast<size_t>((m.bits == 16 ? 2 : 1) * m.channels);
}

}  // namespace

level_meter make_level_meter(int32_t rate, int32_t bits, int32_t channels, int64_t frames) {
  level_meter m;
  m.bits = bits == 16 ? 16 : 8;
  m.channels = channels == 2 ? 2 : 1;
  m.frames = std::max<int64_t>(frames, 0);
  // Whole windows of at least 5 ms, so that none is a short remnant (one frame of a tone has no
  // level at all); a recording shorter than that is one window.
  m.windows = std::max<int64_t>(1, m.frames / std::max<int64_t>(1, rate / windows_per_second));
  m.levels.assign(picture_columns, level_column{});
  m.seen.assign(picture_columns, false);
  begin_window(m);
  return m;
}

void level_feed(level_meter& m, std::span<const uint8_t> bytes) {
  const size_t size = frame_bytes(m);
  // Past the frames the recording was said to hold nothing counts: the columns are laid out.
  if (!m.partial.empty()) {
    const size_t take = std::min(size - m.partial.size(), bytes.size());
    m.partial.insert(m.partial.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (m.partial.size() < size) return;
    if (m.next < m.frames) add_frames(m, m.partial.data(), 1);
    m.partial.clear();
  }
  const int64_t whole = std::min<int64_t>(static_cast<int64_t>(bytes.size() / size),
                                          m.frames - m.next);
  if (whole <= 0) {
    if (m.next < m.frames) m.partial.assign(bytes.begin(), bytes.end());
    return;
  }
  add_frames(m, bytes.data(), whole);
  bytes = bytes.subspan(static_cast<size_t>(whole) * size);
  if (m.next < m.frames) m.partial.assign(bytes.begin(), bytes.end());
}

std::vector<level_column> level_finish(level_meter& m) {
  close_window(m);
  // A column no window covered: one of no frames takes the level of the column its place lies
  // in; one past where the recording came up short is silence.
  for (size_t c = 0; c < m.levels.size(); ++c) {
    if (m.seen[c]) continue;
    const int64_t at = column_start(static_cast<int64_t>(c), m.frames);
    const size_t holder = static_cast<size_t>(column_of(at, m.frames));
    m.levels[c] = at < m.next && m.seen[holder] ? m.levels[holder] : level_column{};
  }
  return std::move(m.levels);
}

bool measure_levels(input_file& input, std::vector<level_column>& levels) {
  levels.clear();
  pcm_source source;
  if (!pcm_open(input, source) || source.frames <= 0) return false;
  // The rate only sizes the 5 ms windows: one too large for an int32_t still gives whole windows.
  const int32_t rate = source.has_rate ? static_cast<int32_t>(std::min<uint32_t>(source.rate, INT32_MAX))
                                       : wav_sample_rate;
  level_meter meter = make_level_meter(rate, source.bits, source.channels, source.frames);
  const int64_t frame_size = pcm_frame_bytes(source);
  std::vector<uint8_t> piece(static_cast<size_t>(frame_size) * 16384);
  for (;;) {
    const int64_t n = pcm_read_frames(source, piece.data(), 16384);
    if (n < 0) return false;
    if (n == 0) break;  // the input ended early: the rest counts as silence
    level_feed(meter, std::span<const uint8_t>(piece.data(), static_cast<size_t>(n * frame_size)));
  }
  levels = level_finish(meter);
  return true;
}
