// The PCM reader of the matched-filter demodulator. wav_load averages the two channels of a
// stereo recording, which lets a dead or inverted channel cancel or drown the good one; this
// reader keeps the frames as stored so that the channels can be weighed apart.
//
// The chunk walk follows wav_load: "fmt " and "data" are looked for from offset 12, every other
// chunk is skipped by exactly its declared size (no pad byte), a later "fmt " overrides an
// earlier one, and the first "data" chunk ends the walk. Sizes are taken as unsigned 32-bit
// numbers and positions as 64-bit ones, so a huge size is a forward skip past the end of the
// file (no data chunk), never a step backwards.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "demodulator/matched.hpp"
#include "common/descriptor.hpp"
#include "common/huge_pages.hpp"

namespace {

uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool load_pcm(const std::string& path, pcm_recording& recording) {
  fd_guard in(open_retry(path.c_str(), O_RDONLY));
  if (in.fd < 0) return false;
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return false;
  const int64_t file_size = st.st_size;

  uint8_t riff[12];
  if (read_full_at(in.fd, 0, riff, 12) != 12) return false;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;

  int32_t rate = 44100;
  uint32_t channels = 1;
  uint32_t bits = 8;
  int64_t pos = 12;
  for (;;) {
    uint8_t header[8];
    if (read_full_at(in.fd, pos, header, 8) != 8) return false;  // the chunks end before "data"
    const uint32_t size = le32(header + 4);
    pos += 8;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      // Format tag, channels, rate, byte rate (ignored), block align (ignored), bits.
      uint8_t fmt[16];
      if (size < 16 || read_full_at(in.fd, pos, fmt, 16) != 16) return false;
      if (le16(fmt) != 1) return false;  // not PCM
      channels = le16(fmt + 2);
      const uint32_t fmt_rate = le32(fmt + 4);
      rate = fmt_rate > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(fmt_rate);
      bits = le16(fmt + 14);
    } else if (std::memcmp(header, "data", 4) == 0) {
      const int64_t there = file_size > pos ? file_size - pos : 0;
      const int64_t wanted = size < there ? static_cast<int64_t>(size) : there;
      const int64_t frame = (bits == 16 ? 2 : 1) * (channels == 2 ? 2 : 1);
      // Read in pieces into reserved room: no pass zero-fills the samples first.
      recording.data.clear();
      recording.data.reserve(static_cast<size_t>(wanted));
      advise_huge_pages(recording.data.data(), static_cast<size_t>(wanted));
      std::vector<uint8_t> piece(std::min<int64_t>(wanted, int64_t{1} << 20));
      int64_t got = 0;
      while (got < wanted) {
        const int64_t n = read_full_at(
            in.fd, pos + got, piece.data(),
            static_cast<size_t>(std::min<int64_t>(wanted - got, static_cast<int64_t>(piece.size()))));
        if (n < 0) return false;
        if (n == 0) break;
        recording.data.insert(recording.data.end(), piece.begin(), piece.begin() + n);
        got += n;
      }
      recording.data.resize(static_cast<size_t>(got - got % frame));  // whole frames only
      recording.rate = rate;
      recording.channels = channels == 2 ? 2 : 1;
      recording.bits = bits == 16 ? 16 : 8;
      return !recording.data.empty();
    }
    pos += size;  // exactly the declared size: no pad byte
    if (pos >= file_size) return false;
  }
}
