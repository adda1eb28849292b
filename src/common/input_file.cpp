#include "common/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/descriptor.hpp"
#include "common/stop_signal.hpp"

namespace {

// Reads a held input on until it holds `until` bytes or ends, holding at most one byte past the
// limit: the byte that tells an input of exactly the limit from a longer one, which is never
// served. False on a failed read, or when `until` lies past the limit and the input goes on.
bool hold_until(input_file& in, int64_t until) {
  const int64_t most = in.hold_limit + 1;
  const int64_t target = std::min(until, most);
  while (!in.ended && !in.failed && in.held_bytes < target) {
    const int64_t in_block = in.held_bytes % input_file::held_block;
    if (in_block == 0 &&
        static_cast<int64_t>(in.blocks.size()) * input_file::held_block == in.held_bytes)
      in.blocks.emplace_back(new uint8_t[static_cast<size_t>(input_file::held_block)]);
    uint8_t* to = in.blocks.back().get() + in_block;
    const int64_t room = std::min(input_file::held_block - in_block, most - in.held_bytes);
    // A stop (Ctrl-C) ends the input where it stands, as if it ended there, also while the
    // read waits for the pipe.
    ssize_t r;
    do {
      r = wait_unless_stopped(in.fd) ? ::read(in.fd, to, static_cast<size_t>(room)) : 0;
    } while (r < 0 && errno == EINTR);
    if (r < 0) in.failed = true;
    else if (r == 0) in.ended = true;
    else in.held_bytes += r;
    // Once the input has ended, Ctrl-C again ends the program, as usual.
    if (r <= 0) release_stop_signals();
  }
  if (until > in.hold_limit && in.held_bytes > in.hold_limit) {
    in.too_big = true;
    return false;
  }
  return !in.failed || in.held_bytes >= until;
}

// The bytes a held input serves: what it holds, up to its limit.
int64_t served(const input_file& in) { return std::min(in.held_bytes, in.hold_limit); }

}  // namespace

input_file::input_file(input_file&& other) noexcept
    : name(std::move(other.name)),
      fd(std::exchange(other.fd, -1)),
      held(other.held),
      blocks(std::move(other.blocks)),
      held_bytes(other.held_bytes),
      ended(other.ended),
      failed(other.failed),
      too_big(other.too_big),
      streaming(other.streaming),
      released(other.released),
      hold_limit(other.hold_limit),
      derived(std::move(other.derived)) {}

input_file& input_file::operator=(input_file&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    name = std::move(other.name);
    fd = std::exchange(other.fd, -1);
    held = other.held;
    blocks = std::move(other.blocks);
    held_bytes = other.held_bytes;
    ended = other.ended;
    failed = other.failed;
    too_big = other.too_big;
    streaming = other.streaming;
    released = other.released;
    hold_limit = other.hold_limit;
    derived = std::move(other.derived);
  }
  return *this;
}

input_file::~input_file() {
  if (fd >= 0) ::close(fd);
}

input_file open_input(const std::string& path) {
  input_file in;
  in.name = path;
  in.fd = open_retry(path.c_str(), O_RDONLY);
  if (in.fd < 0) return in;
  struct stat st;
  // An input whose kind cannot be found out is held too, as that needs only reads in order.
  in.held = ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode);
  return in;
}

int64_t input_read_at(input_file& in, int64_t offset, void* into, size_t n) {
  if (in.fd < 0 || offset < 0) return -1;
  if (!in.held) return read_full_at(in.fd, offset, into, n);
  if (offset < in.released) return -1;
  const auto most = static_cast<size_t>(in.hold_limit) + 1;
  const int64_t until = offset + static_cast<int64_t>(std::min(n, most));
  if (!hold_until(in, until)) return -1;
  if (offset >= served(in)) return 0;
  const int64_t total = std::min<int64_t>(static_cast<int64_t>(n), served(in) - offset);
  auto* to = static_cast<uint8_t*>(into);
  for (int64_t done = 0; done < total;) {
    const int64_t at = offset + done;
    const int64_t in_block = at % input_file::held_block;
    const int64_t piece = std::min(total - done, input_file::held_block - in_block);
    std::memcpy(to + done, in.blocks[static_cast<size_t>(at / input_file::held_block)].get() + in_block,
                static_cast<size_t>(piece));
    done += piece;
  }
  return total;
}

void input_release_before(input_file& in, int64_t offset) {
  if (!in.held) return;
  // Only whole blocks that have been filled: the block being filled is never let go of.
  const int64_t whole = std::min(offset, in.held_bytes) / input_file::held_block;
  for (int64_t k = in.released / input_file::held_block; k < whole; ++k)
    in.blocks[static_cast<size_t>(k)].reset();
  in.released = std::max(in.released, whole * input_file::held_block);
}

int64_t input_available(input_file& in, int64_t offset, int64_t want) {
  if (in.fd < 0 || offset < 0 || want < 0) return -1;
  int64_t size;
  if (in.held && in.streaming) {
    size = in.hold_limit;
  } else if (in.held) {
    if (!hold_until(in, offset + std::min(want, in.hold_limit + 1))) return -1;
    size = served(in);
  } else {
    struct stat st;
    if (::fstat(in.fd, &st) != 0) return -1;
    size = static_cast<int64_t>(st.st_size);
  }
  return std::clamp<int64_t>(size - offset, 0, want);
}
