// The splitting of a tape image into its files while its bytes still come (-live). A block or
// record is written as soon as nothing that may follow could change how it reads; at the end of
// the recording the rest are written as extract_tape_files would write them. The files, the
// listing and the reports are therefore those of extract_tape_files on the whole image, only
// sooner.
#include <algorithm>

#include "driver/stages.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"

namespace {

// A 300-baud block is settled once it is whole, but for the block without data that ends a
// program: it is told from one of 256 bytes by the byte after its data sum, which must come
// first. (The search for the next block passes over the byte after a block, whatever it is.)
bool settled(const block300& b, size_t image_size) {
  return !b.cut_short && (b.end < image_size || !b.empty_end_block);
}

// A 1200-baud record is settled unless its data runs past the image's end: a search after it
// starts from where its data ends or, for a record with a damaged header, from its data's start.
bool settled(const record1200& r) { return !(r.lengths_valid() && r.cut_short()); }

// The blocks or records from done on that are settled, or all of them once the image is whole.
template <typename Item, typename Settled>
size_t settled_until(const std::vector<Item>& items, size_t done, bool ended, Settled is_settled) {
  if (ended) return items.size();
  size_t until = done;
  while (until < items.size() && is_settled(items[until])) ++until;
  return until;
}

}  // namespace

namespace driver {

bool live_extract(live_extraction& ex, std::span<const uint8_t> bytes, bool ended,
                  std::span<const file_identity> kept) {
  ex.image.insert(ex.image.end(), bytes.begin(), bytes.end());
  if (ex.baud == 300) {
    const parsed300 found = parse_300(ex.image);
    const size_t until = settled_until(found.blocks, ex.done, ended, [&](const block300& b) {
      return settled(b, ex.image.size());
    });
    const std::span<const block300> blocks(found.blocks);
    if (write_300_more(blocks.first(until), ex.done, ex.state300, kept) < 0)
      return false;
    ex.done = until;
    return !ended || !ex.state300.lost;
  }
  if (ex.baud == 1200) {
    const parsed1200 found = parse_1200(ex.image);
    const size_t until = settled_until(found.records, ex.done, ended,
                                       [](const record1200& r) { return settled(r); });
    const std::span<const record1200> records(found.records);
    if (write_1200_more(records.subspan(ex.done, until - ex.done), ex.lost, kept) < 0)
      return false;
    ex.done = until;
    return !ended || !ex.lost;
  }
  return !ended;  // no files at this rate: the run ends once the recording is read
}

}  // namespace driver
