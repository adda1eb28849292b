// The combination of readings and the pooling of takes on readings made up from the input (its
// layout in fuzz_support.hpp): bytes of any value at any spacing, bursts that overlap, readings
// without bytes. Nothing may be read outside a buffer, and what the stages return must hold
// together: an origin per image byte, blocks inside the image, each merged block's versions
// among the takes' blocks, a line per block in the report, and a picture of every take with its
// boxes in order and a bounded number of marks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz_support.hpp"
#include "picture/picture.hpp"
#include "recovery/recovery.hpp"

namespace {

constexpr int32_t rate = 44100;

way_reading make_reading(fuzz_support::byte_stream& in, int32_t baud) {
  const int64_t byte_frames = 11 * rate / baud;
  way_reading w;
  const uint8_t kind = in.next();
  w.way = static_cast<reading_way>((kind & 0x7F) % 7);
  const bool sure = (kind & 0x80) != 0;
  w.reading.rate = rate;
  int64_t frame = 0;
  const int bursts = in.next() % 4;
  for (int b = 0; b < bursts && !in.done(); ++b) {
    burst_reading burst;
    frame += in.next() * byte_frames;
    burst.first_frame = frame;
    const int count = in.next();
    for (int i = 0; i < count && !in.done(); ++i) {
      burst.bytes.push_back(in.next());
      frame += (32 + in.next()) * byte_frames / 64;
      burst.starts.push_back(frame);
      if (sure) burst.confidence.push_back(static_cast<float>(in.next() % 21) - 10.5f);
    }
    burst.last_frame = frame + byte_frames;
    w.reading.frames = burst.last_frame + 1;
    w.reading.bursts.push_back(std::move(burst));
  }
  return w;
}

void check(const combined_tape& tape) {
  FUZZ_CHECK(tape.image.size() == tape.origin.size());
  for (const kept_block& k : tape.blocks) {
    FUZZ_CHECK(k.at < k.end && k.end <= tape.image.size());
    FUZZ_CHECK(k.agreeing <= k.readings);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::byte_stream in{data, size};
  const uint8_t head = in.next();
  static const int32_t bauds[] = {300, 600, 1200, 300};
  const int32_t baud = bauds[head & 3];
  const int takes = 1 + ((head >> 2) & 3);
  std::vector<combined_tape> tapes;
  std::vector<take_info> infos;
  std::vector<take_as_read> drawn;
  for (int t = 0; t < takes; ++t) {
    std::vector<way_reading> readings;
    const int n = 1 + in.next() % 7;
    for (int r = 0; r < n; ++r) readings.push_back(make_reading(in, baud));
    tapes.push_back(combine_readings(readings, baud, t));
    check(tapes.back());
    take_info info{"take.wav", rate, {}};
    for (const way_reading& r : readings) info.ways.push_back(r.way);
    infos.push_back(info);
    drawn.push_back(describe_readings(info.name, readings));
  }
  const combined_tape merged = merge_takes(tapes, baud);
  check(merged);
  for (const kept_block& k : merged.blocks)
    for (const block_version& v : k.versions)
      FUZZ_CHECK(v.take >= 0 && static_cast<size_t>(v.take) < tapes.size() &&
                 v.block < tapes[static_cast<size_t>(v.take)].blocks.size());
  tape_picture picture;
  picture.takes = describe_combined(std::move(drawn), tapes, merged, infos);
  FUZZ_CHECK(picture.takes.size() == tapes.size());
  for (const picture_take& take : picture.takes) {
    FUZZ_CHECK(take.marks.size() <= 2 * picture_columns / picture_mark_pixels);
    for (const picture_box& b : take.boxes) FUZZ_CHECK(b.first_frame <= b.last_frame);
  }
  (void)picture_svg(picture);
  std::FILE* null = std::fopen("/dev/null", "w");
  if (null) {
    const int32_t lines = print_report(null, merged, infos);
    FUZZ_CHECK(static_cast<size_t>(lines) >= merged.blocks.size() + 1);
    std::fclose(null);
  }
  return 0;
}
