// Combining the readings of one recording into one tape image.
//
// At 300 baud the blocks carry two sums, which tell a block read right from one read wrong far
// better than any vote: every block in which both sums hold, in any reading, is a candidate,
// and the image keeps each such block whole from the reading that reads it so (the earliest
// reading where several read it alike, the one most readings read alike where they differ).
// Everything around those blocks (leaders, blocks no reading reads right, anything that is no
// block of ours) comes from the vote, byte by byte. At 1200 baud, where records carry no sums, a
// record whose structure holds in a reading that frames its bytes right stands in for the sums
// (see good_records); at 600 baud all of it comes from the vote.
//
// The image must split into the blocks kept: a stray sync byte the vote let through just before
// a kept block would otherwise swallow it (the extractor takes any 0x01 for a sync and reads the
// bytes after it as a block). So the image is parsed again, and a voted sync byte whose block
// runs into a kept one is left out.
#include <algorithm>
#include <bit>
#include <map>

#include "recovery/stages.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"

namespace recovery {
namespace {

// A block read right by some reading: its bytes there and the slots they lie in.
struct good_block {
  size_t reading = 0;
  size_t at = 0, end = 0;  // in the reading's bytes
  size_t first_slot = 0, last_slot = 0;
  uint32_t families = 0;   // the families of the readings that read it byte for byte alike
  int32_t support = 0;     // how many families that is
  int32_t against = 0;     // its bytes that differ from the vote's
  int32_t misframed = 0;   // its bytes its reading framed wrong (1200 baud: what ranks first)
};

// The most bytes one block and the byte after it take: a sync byte, 15 header bytes, 256 data
// bytes, the data sum, and the byte that tells the block without data from a block of 256.
constexpr size_t block_reach = 16 + 256 + 2;
constexpr uint8_t sync_300 = 0x01;
constexpr uint8_t leader_300 = 0xFF;

bool reads_right(const block300& b) {
  return !b.cut_short && b.header_sum_holds() && (b.empty_end_block || b.data_sum_holds());
}

// The candidates in the order given, each kept unless it overlaps one kept before it.
std::vector<good_block> first_of_each_place(const std::vector<good_block>& ranked) {
  std::vector<good_block> kept;
  for (const good_block& g : ranked) {
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const good_block& k) {
      return g.first_slot <= k.last_slot && k.first_slot <= g.last_slot;
    });
    if (!overlaps) kept.push_back(g);
  }
  return kept;
}

// The blocks to keep whole. A corrupt block passes both sums one time in 65536, and one whose
// header is whole but whose data is not one time in 256 (a lost byte shifts its data sum), so
// where readings hold different blocks that read right at one place, the one more families of
// readings read alike wins, and then the one the vote agrees with on more bytes.
std::vector<good_block> good_blocks(std::span<const flat_reading> readings, const alignment& a,
                                    std::span<const slot_choice> votes) {
  std::map<size_t, std::vector<good_block>> by_slot;  // the versions found at each first slot
  for (size_t r = 0; r < readings.size(); ++r) {
    const std::span<const uint8_t> bytes(readings[r].bytes);
    const uint32_t family = uint32_t{1} << std::min<size_t>(readings[r].family, 31);
    // Every 0x01 is tried as a sync byte, not only those the extractor would meet: a stray sync
    // byte before a block, whose "block" runs over it, hides the block from the extractor but
    // not from here.
    for (size_t p = 0; p < bytes.size(); ++p) {
      if (bytes[p] != sync_300) continue;
      const std::span<const uint8_t> from = bytes.subspan(p, std::min(bytes.size() - p, block_reach));
      const parsed300 parsed = parse_300(from);
      if (parsed.blocks.empty() || parsed.blocks.front().at != 0) continue;
      block300 b = parsed.blocks.front();
      if (!reads_right(b)) continue;
      b.at += p;
      b.end += p;
      good_block g{r, b.at, b.end, slot_of(a, readings, r, b.at),
                   slot_of(a, readings, r, b.end - 1), family, 0, 0, 0};
      std::vector<good_block>& versions = by_slot[g.first_slot];
      auto same = std::find_if(versions.begin(), versions.end(), [&](const good_block& v) {
        return std::ranges::equal(bytes.subspan(b.at, b.end - b.at),
                                  std::span<const uint8_t>(readings[v.reading].bytes)
                                      .subspan(v.at, v.end - v.at));
      });
      if (same != versions.end()) {
        same->families |= family;
        continue;
      }
      for (size_t i = b.at; i < b.end; ++i)
        g.against += votes[slot_of(a, readings, r, i)].value != bytes[i];
      versions.push_back(g);
    }
  }
  std::vector<good_block> all;
  for (auto& [slot, versions] : by_slot)
    for (good_block& g : versions) {
      g.support = std::popcount(g.families);
      all.push_back(g);
    }
  // The best supported first; among equals the one the vote agrees with most, then the earliest
  // on the tape, then the earliest reading.
  std::stable_sort(all.begin(), all.end(), [](const good_block& x, const good_block& y) {
    if (x.support != y.support) return x.support > y.support;
    if (x.against != y.against) return x.against < y.against;
    return x.first_slot < y.first_slot;
  });
  std::vector<good_block> kept = first_of_each_place(all);
  std::sort(kept.begin(), kept.end(),
            [](const good_block& x, const good_block& y) { return x.first_slot < y.first_slot; });
  return kept;
}

// 1200 baud: a record whose structure holds in a reading (a leader before its sync byte, a
// printable name, ranges that fit, the end mark where the header says the data end, all in one
// burst, and at most one byte in a hundred framed wrong) is a candidate to keep whole. Records
// carry no sums, so where readings hold different such records at one place, what each reading
// shows of itself decides: the version with the fewest bytes framed wrong (out of step, a start
// or stop bit read the wrong way), then the one more families read alike, then the one the vote
// agrees with more. Two readings of one decoder that share a mistake thus do not outweigh a
// reading that frames every byte right.
constexpr uint8_t sync_1200 = 0xAA;
constexpr uint8_t leader_1200 = 0x55;
constexpr uint8_t end_mark_1200 = 0xF0;
constexpr size_t leader_before_record = 8;  // leader bytes a record's sync byte must follow

// Whether a record whose sync byte is bytes[p] holds its structure; its length into end.
bool structure_holds(std::span<const uint8_t> bytes, const flat_reading& reading, size_t p,
                     size_t& end) {
  auto burst = [&reading](size_t i) { return reading.burst_of(i); };
  if (p < leader_before_record) return false;
  for (size_t i = p - leader_before_record; i < p; ++i)
    if (bytes[i] != leader_1200 || burst(i) != burst(p)) return false;
  // The header alone, for its fields: the data are sought where it says they end.
  constexpr size_t header = 17;
  if (bytes.size() - p < header + 1) return false;
  const parsed1200 parsed = parse_1200(bytes.subspan(p, header));
  if (parsed.records.empty() || parsed.records.front().at != 0) return false;
  const record1200& r = parsed.records.front();
  if (!r.lengths_valid()) return false;
  for (uint8_t c : r.name)
    if (c < 0x20 || c > 0x7E) return false;
  end = header + static_cast<size_t>(r.main_length) + static_cast<size_t>(r.extra_length) + 1;
  if (end > bytes.size() - p) return false;
  return bytes[p + end - 1] == end_mark_1200 && burst(p + end - 1) == burst(p);
}

std::vector<good_block> good_records(std::span<const flat_reading> readings, const alignment& a,
                                     std::span<const slot_choice> votes) {
  std::map<size_t, std::vector<good_block>> by_slot;
  for (size_t r = 0; r < readings.size(); ++r) {
    const std::span<const uint8_t> bytes(readings[r].bytes);
    const uint32_t family = uint32_t{1} << std::min<size_t>(readings[r].family, 31);
    for (size_t p = 0; p < bytes.size(); ++p) {
      size_t length = 0;
      if (bytes[p] != sync_1200 || !structure_holds(bytes, readings[r], p, length)) continue;
      const size_t end = p + length;
      good_block g{r, p, end, slot_of(a, readings, r, p),
                   slot_of(a, readings, r, end - 1), family, 0, 0, 0};
      std::vector<good_block>& versions = by_slot[g.first_slot];
      auto same = std::find_if(versions.begin(), versions.end(), [&](const good_block& v) {
        return std::ranges::equal(bytes.subspan(p, end - p),
                                  std::span<const uint8_t>(readings[v.reading].bytes)
                                      .subspan(v.at, v.end - v.at));
      });
      if (same != versions.end()) {
        same->families |= family;
        continue;
      }
      for (size_t i = p; i < end; ++i) {
        const size_t s = slot_of(a, readings, r, i);
        g.against += votes[s].value != bytes[i];
        g.misframed += misframed(a, readings, s, r);
      }
      // A record whose reading framed more than one byte in a hundred wrong (lost the tone for
      // a while, and went on in step by luck) is left to the vote, which may mend those bytes.
      if (static_cast<size_t>(g.misframed) * 100 > end - p) continue;
      versions.push_back(g);
      p = end - 1;  // the search goes on after the record, as the extractor's does
    }
  }
  std::vector<good_block> all;
  for (auto& [slot, versions] : by_slot)
    for (good_block& g : versions) {
      g.support = std::popcount(g.families);
      all.push_back(g);
    }
  std::stable_sort(all.begin(), all.end(), [](const good_block& x, const good_block& y) {
    if (x.misframed != y.misframed) return x.misframed < y.misframed;
    if (x.support != y.support) return x.support > y.support;
    if (x.against != y.against) return x.against < y.against;
    return x.first_slot < y.first_slot;
  });
  std::vector<good_block> kept = first_of_each_place(all);
  // Where the vote itself makes a record whose structure holds there, it keeps it (each byte
  // from the readings' agreement), unless a reading that frames every byte right reads it
  // otherwise.
  std::erase_if(kept, [&](const good_block& g) {
    std::vector<uint8_t> voted;
    for (size_t s = g.first_slot; s <= g.last_slot; ++s)
      if (votes[s].value != no_byte) voted.push_back(static_cast<uint8_t>(votes[s].value));
    if (voted.empty() || voted.front() != sync_1200) return false;
    const parsed1200 parsed = parse_1200(voted);
    if (parsed.records.empty()) return false;
    const record1200& r = parsed.records.front();
    const bool holds = r.lengths_valid() && !r.cut_short() && r.end == voted.size() &&
                       voted.back() == end_mark_1200;
    const std::span<const uint8_t> own =
        std::span<const uint8_t>(readings[g.reading].bytes).subspan(g.at, g.end - g.at);
    return holds && (g.misframed > 0 || std::ranges::equal(voted, own));
  });
  std::sort(kept.begin(), kept.end(),
            [](const good_block& x, const good_block& y) { return x.first_slot < y.first_slot; });
  return kept;
}

void append_block(combined_tape& tape, const good_block& g, std::span<const flat_reading> readings,
                  const alignment& a, int32_t take) {
  const flat_reading& fr = readings[g.reading];
  const size_t n = a.readings;
  for (size_t i = g.at; i < g.end; ++i) {
    const size_t s = slot_of(a, readings, g.reading, i);
    byte_origin o;
    o.frame = fr.starts[i];
    o.take = take;
    o.reading = static_cast<int8_t>(g.reading);
    o.set_doubt(slot_doubt(a, readings, s, fr.bytes[i]));
    for (size_t r = 0; r < n; ++r) {
      const int32_t e = a.entry[s * n + r];
      if (e < 0) continue;
      ++o.present;
      if (readings[r].bytes[static_cast<size_t>(e)] != fr.bytes[i]) continue;
      ++o.agreeing;
      if (r < 8) o.alike |= static_cast<uint8_t>(1u << r);
    }
    tape.image.push_back(fr.bytes[i]);
    tape.origin.push_back(o);
  }
}

}  // namespace

// Each pass removes or adds one byte for one block, so the passes are bounded.
void keep_blocks_findable(combined_tape& tape, std::vector<size_t>& kept_at) {
  for (size_t pass = 0; pass <= 4 * kept_at.size() + 64; ++pass) {
    const parsed300 parsed = parse_300(tape.image);
    size_t k = 0, b = 0;
    bool fixed = false;
    for (; k < kept_at.size(); ++k) {
      while (b < parsed.blocks.size() && parsed.blocks[b].at < kept_at[k]) ++b;
      if (b < parsed.blocks.size() && parsed.blocks[b].at == kept_at[k]) continue;
      // The block before it in the parse ran into it; b - 1 is that block, if any.
      const size_t target = kept_at[k];
      auto drop = [&](size_t at) {
        tape.image.erase(tape.image.begin() + static_cast<std::ptrdiff_t>(at));
        tape.origin.erase(tape.origin.begin() + static_cast<std::ptrdiff_t>(at));
        ++tape.dropped;
        for (size_t j = k; j < kept_at.size(); ++j)
          if (kept_at[j] > at) --kept_at[j];
      };
      auto add_leader_byte = [&](size_t at) {
        byte_origin o = tape.origin[std::min(at, tape.origin.size() - 1)];
        o.voted = true;
        o.present = 0;
        o.agreeing = 0;
        o.flipped = 0;
        o.set_doubt({});
        tape.image.insert(tape.image.begin() + static_cast<std::ptrdiff_t>(at), leader_300);
        tape.origin.insert(tape.origin.begin() + static_cast<std::ptrdiff_t>(at), o);
        for (size_t j = k; j < kept_at.size(); ++j)
          if (kept_at[j] >= at) ++kept_at[j];
      };
      if (b > 0) {
        const block300& before = parsed.blocks[b - 1];
        if (tape.origin[before.at].voted) {
          drop(before.at);  // a block the vote made up runs into it
        } else if (before.end == target) {
          add_leader_byte(target);  // two kept blocks touch
        } else if (before.length_byte == 0 && !before.is_file_block() && !before.empty_end_block &&
                   before.at + 17 < target) {
          // An end block kept whole, but what the vote put after it is no leader byte, so it
          // reads as a block of 256 bytes.
          add_leader_byte(before.at + 17);
        } else {
          return;
        }
      } else {
        // A voted sync byte too near it for a whole header: the last voted 0x01 before it.
        size_t q = target;
        while (q > 0 && !(tape.image[q - 1] == sync_300 && tape.origin[q - 1].voted)) --q;
        if (q == 0) return;  // nothing of the vote's to leave out: the block stays as parsed
        drop(q - 1);
      }
      fixed = true;
      break;
    }
    if (!fixed) return;
  }
}

namespace {

// 1200 baud: a voted sync byte whose record runs into a record kept whole would hide it from the
// extractor; such sync bytes are left out. Each pass removes one byte, so the passes are bounded.
void keep_records_findable(combined_tape& tape, std::vector<size_t>& kept_at) {
  for (size_t pass = 0; pass <= kept_at.size() + 64; ++pass) {
    const parsed1200 parsed = parse_1200(tape.image);
    size_t b = 0;
    bool fixed = false;
    for (size_t k = 0; k < kept_at.size() && !fixed; ++k) {
      while (b < parsed.records.size() && parsed.records[b].at < kept_at[k]) ++b;
      if (b < parsed.records.size() && parsed.records[b].at == kept_at[k]) continue;
      if (b == 0 || !tape.origin[parsed.records[b - 1].at].voted) return;
      const size_t at = parsed.records[b - 1].at;
      tape.image.erase(tape.image.begin() + static_cast<std::ptrdiff_t>(at));
      tape.origin.erase(tape.origin.begin() + static_cast<std::ptrdiff_t>(at));
      ++tape.dropped;
      for (size_t& j : kept_at)
        if (j > at) --j;
      fixed = true;
    }
    if (!fixed) return;
  }
}

// The readings in flat form; with take_matched, the matched decoder's readings give their bytes
// up to it (nothing after the combination looks at them but for their speeds).
std::vector<flat_reading> flat_readings(const std::vector<way_reading>& readings,
                                        std::vector<way_reading>* take_matched) {
  std::vector<flat_reading> flats;
  flats.reserve(readings.size());
  for (size_t r = 0; r < readings.size(); ++r) {
    size_t family = r;  // the smoothed reading is of the standard reading's family
    if (readings[r].way == reading_way::smoothed)
      for (size_t q = 0; q < r; ++q)
        if (readings[q].way == reading_way::standard) family = q;
    const reading_way way = readings[r].way;
    const bool standard_decoder = way == reading_way::standard || way == reading_way::smoothed ||
                                  way == reading_way::standard_left ||
                                  way == reading_way::standard_right;
    if (take_matched && !standard_decoder)
      flats.push_back(flatten_taking((*take_matched)[r].reading, family, standard_decoder));
    else
      flats.push_back(flatten(readings[r].reading, family, standard_decoder));
  }
  return flats;
}

combined_tape combine(const std::vector<way_reading>& readings, int32_t baud, int32_t take,
                      std::vector<way_reading>* take_matched) {
  const std::vector<flat_reading> flats = flat_readings(readings, take_matched);
  if (take_matched) give_back_freed_memory();  // what the taken readings held
  const int32_t rate = readings.empty() ? 44100 : readings.front().reading.rate;
  alignment a = align_readings(flats, rate, baud);
  const std::vector<slot_choice> votes = vote_slots(a, flats);

  combined_tape tape;
  tape.baud = baud;
  tape.take_readings.assign(static_cast<size_t>(take) + 1, 0);
  tape.take_readings[static_cast<size_t>(take)] = static_cast<int32_t>(readings.size());
  // At most a byte a slot (a block kept whole has a byte in each of its slots at most), and a
  // leader byte now and then: room taken once, of which only what is written gets pages, so the
  // origins (40 bytes a byte) are not copied as they grow.
  tape.image.reserve(a.slots() + 64);
  tape.origin.reserve(a.slots() + 64);
  if (baud == 300 || baud == 1200) {
    // The blocks (records) kept whole, with the vote's bytes between them.
    std::vector<size_t> kept_at;
    size_t slot = 0;
    const std::vector<good_block> kept =
        baud == 300 ? good_blocks(flats, a, votes) : good_records(flats, a, votes);
    std::vector<claim>().swap(a.claims);  // the appends below need the entries alone
    for (const good_block& g : kept) {
      append_voted(tape, a, votes, flats, slot, g.first_slot, take);
      kept_at.push_back(tape.image.size());
      append_block(tape, g, flats, a, take);
      slot = g.last_slot + 1;
    }
    append_voted(tape, a, votes, flats, slot, a.slots(), take);
    if (baud == 300) {
      keep_blocks_findable(tape, kept_at);
      repair_blocks(tape);
    } else {
      keep_records_findable(tape, kept_at);
    }
  } else {
    append_voted(tape, a, votes, flats, 0, a.slots(), take);
  }
  describe_blocks(tape);
  return tape;
}

void describe_span(combined_tape& tape, kept_block& k) {
  const std::vector<byte_origin>& o = tape.origin;
  k.take = o[k.at].take;
  k.first_frame = o[k.at].frame;
  const size_t last = k.end - 1;
  // A byte's end: its start plus the block's own spacing of bytes.
  const int64_t spacing =
      last > k.at ? (o[last].frame - o[k.at].frame) / static_cast<int64_t>(last - k.at) : 0;
  k.end_frame = o[last].frame + spacing;
  const size_t t = static_cast<size_t>(k.take);
  k.readings = t < tape.take_readings.size() ? tape.take_readings[t] : 0;
  bool whole = true;
  std::vector<int32_t> votes_for(static_cast<size_t>(std::max(k.readings, 1)), 0);
  k.agreeing = k.readings;
  k.disputed = 0;
  k.several_takes = false;
  for (size_t i = k.at; i < k.end; ++i) {
    // A byte the readings all read alike is as much the first reading's as the vote's.
    const bool as_read = !o[i].voted || o[i].agreeing == o[i].present;
    whole = whole && as_read && o[i].reading == o[k.at].reading && o[i].take == k.take;
    k.several_takes = k.several_takes || o[i].take != k.take;
    if (o[i].reading >= 0 && static_cast<size_t>(o[i].reading) < votes_for.size())
      ++votes_for[static_cast<size_t>(o[i].reading)];
    k.agreeing = std::min<int32_t>(k.agreeing, o[i].agreeing);
    if (o[i].agreeing < o[i].present) ++k.disputed;
  }
  k.reading = whole ? o[k.at].reading : from_vote;
  k.closest = static_cast<int32_t>(std::max_element(votes_for.begin(), votes_for.end()) -
                                   votes_for.begin());
}

}  // namespace

void describe_blocks(combined_tape& tape) {
  tape.blocks.clear();
  if (tape.baud == 300) {
    for (const block300& b : parse_300(tape.image).blocks) {
      kept_block k;
      k.at = b.at;
      k.end = std::max(b.end, b.at + 1);
      describe_span(tape, k);
      const bool header = b.header_sum_holds();
      const bool data = b.empty_end_block || b.data_sum_holds();
      int32_t flipped = 0;
      for (size_t i = k.at; i < k.end; ++i) flipped += std::popcount(tape.origin[i].flipped);
      k.verdict = b.cut_short          ? block_verdict::cut_short
                  : header && data && flipped == 1 ? block_verdict::repaired_one_bit
                  : header && data && flipped > 1  ? block_verdict::repaired_two_bits
                  : header && data     ? block_verdict::sums_right
                  : header             ? block_verdict::data_sum_wrong
                  : data               ? block_verdict::header_sum_wrong
                                       : block_verdict::both_sums_wrong;
      tape.blocks.push_back(k);
    }
  } else if (tape.baud == 1200) {
    for (const record1200& r : parse_1200(tape.image).records) {
      kept_block k;
      k.at = r.at;
      k.end = std::max(r.end, r.at + 1);
      describe_span(tape, k);
      k.verdict = r.cut_short() ? block_verdict::cut_short : block_verdict::no_sums;
      tape.blocks.push_back(k);
    }
  }
}

}  // namespace recovery

combined_tape combine_readings(const std::vector<way_reading>& readings, int32_t baud,
                               int32_t take) {
  return recovery::combine(readings, baud, take, nullptr);
}

combined_tape combine_readings_taking(std::vector<way_reading>& readings, int32_t baud,
                                      int32_t take) {
  return recovery::combine(readings, baud, take, &readings);
}
