// Pooling takes: several recordings of one tape (played twice, on two decks, both sides of a
// copy), each already combined from its own readings, into one tape image that holds every block
// once, in tape order, each from a take in which it reads right.
//
// The first take is the frame: its image, gaps and all, is kept, and the other takes are lined
// up with it block by block. Blocks are the same block when what identifies them is the same:
// at 300 baud the 14 header bytes from the block type to the address (tape name, type, sequence,
// number, length, address), taken as read only where the header sum holds; at 1200 baud the 16
// header bytes (the record's addresses and name), taken as read only where every reading of the
// take agreed on them. Matching keeps the order of both (the longest common subsequence of the
// identified blocks); between two matched blocks, a block whose header cannot be trusted is
// paired with one at most four header bytes away, since a misread header is still mostly
// right. Two blocks whose headers are both trusted and differ are different blocks (two tapes
// with files of the same addresses, or two files of one tape), and a block that matches nothing
// is put in among the first take's where the take that has it places it.
//
// Of the versions of a block the one that reads best is kept: both sums right, then the header
// right, then the fewest bytes the readings disputed, then the earliest take. Where no version
// reads right, the versions of the same length are voted byte by byte across the takes (each
// byte weighed by how many of its take's readings agreed on it); a 300-baud block is kept from
// that vote only when its sums then hold. Failing that, three or more versions are lined up by
// content first (bytes lost in a dropout shift the rest of a block) and voted again.
//
// A vote of whole bytes cannot mend a byte that the takes read wrong in different bits, nor one
// on which two takes split. Failing the votes, a 300-baud block's bits are weighed across the
// takes (soft.cpp): the versions of the same length place by place, then the versions lined up
// by content column by column (two versions as well, each column either has a byte in: a
// dropout loses bytes far more often than it makes one up), each bit the sign of the takes'
// margins added up. A weighed block is kept where its sums then hold (a verdict of its own), or
// where the repair from the sums mends it with the weighed margins (the repair's verdict), unless
// a take's own version was mended already; otherwise the best version is kept as before.
#include <algorithm>
#include <array>
#include <climits>
#include <vector>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "recovery/stages.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"

namespace {

using recovery::describe_blocks;
using recovery::keep_blocks_findable;
using recovery::repair_blocks;

constexpr size_t most_header_difference = 4;

// A block as one take read it.
struct version {
  size_t take = 0;
  size_t block = 0;  // in the take's blocks
};

struct header_key {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;
  bool trusted = false;
};

header_key key_of(const combined_tape& t, const kept_block& k, int32_t baud) {
  header_key key;
  const size_t first = k.at + 1;
  key.size = baud == 300 ? 14 : 16;
  if (first + key.size > t.image.size()) key.size = t.image.size() - std::min(first, t.image.size());
  std::copy_n(t.image.begin() + static_cast<std::ptrdiff_t>(first), key.size, key.bytes.begin());
  if (baud == 300) {
    key.trusted = k.verdict != block_verdict::header_sum_wrong &&
                  k.verdict != block_verdict::both_sums_wrong && key.size == 14;
  } else {
    key.trusted = key.size == 16;
    for (size_t i = first; i < first + key.size; ++i)
      key.trusted = key.trusted && t.origin[i].agreeing == t.origin[i].present;
  }
  return key;
}

bool same_key(const header_key& x, const header_key& y) {
  return x.size == y.size && std::equal(x.bytes.begin(), x.bytes.begin() + x.size, y.bytes.begin());
}

bool near_key(const header_key& x, const header_key& y) {
  if (x.size != y.size || (x.trusted && y.trusted)) return false;
  size_t differ = 0;
  for (size_t i = 0; i < x.size; ++i) differ += x.bytes[i] != y.bytes[i];
  return differ <= most_header_difference;
}

// A block of the merged tape, or (block empty) a gap of the first take.
struct merged_unit {
  std::vector<version> versions;
  size_t gap_at = 0, gap_end = 0;  // a gap: bytes of take 0
  bool is_block() const { return !versions.empty(); }
};

// How well a version reads: larger is better.
int rank_of(const kept_block& k) {
  switch (k.verdict) {
    case block_verdict::sums_right:
    case block_verdict::bits_weighed: return 7;
    case block_verdict::no_sums: return 6;
    case block_verdict::repaired_one_bit: return 5;
    case block_verdict::repaired_two_bits: return 4;
    case block_verdict::data_sum_wrong: return 3;
    case block_verdict::header_sum_wrong: return 2;
    case block_verdict::both_sums_wrong: return 1;
    case block_verdict::cut_short: return 0;
  }
  return 0;
}

bool reads_right(const kept_block& k) {
  return k.verdict == block_verdict::sums_right || k.verdict == block_verdict::bits_weighed ||
         (k.verdict == block_verdict::no_sums && k.disputed == 0);
}

// The key of a merged block: that of its first trusted version, else of its first.
header_key unit_key(const merged_unit& u, const std::vector<combined_tape>& takes, int32_t baud) {
  header_key first;
  for (size_t v = 0; v < u.versions.size(); ++v) {
    const combined_tape& t = takes[u.versions[v].take];
    header_key k = key_of(t, t.blocks[u.versions[v].block], baud);
    if (k.trusted) return k;
    if (v == 0) first = k;
  }
  return first;
}

// Lines up take t's blocks with the merged units. Returns whether any block was shared.
bool add_take(std::vector<merged_unit>& units, const std::vector<combined_tape>& takes, size_t t,
              int32_t baud) {
  const combined_tape& take = takes[t];
  std::vector<size_t> blocks;  // indices into units of the merged blocks, in order
  for (size_t u = 0; u < units.size(); ++u)
    if (units[u].is_block()) blocks.push_back(u);
  std::vector<header_key> merged_keys, take_keys;
  for (size_t u : blocks) merged_keys.push_back(unit_key(units[u], takes, baud));
  for (const kept_block& k : take.blocks) take_keys.push_back(key_of(take, k, baud));

  // The longest common subsequence of trusted keys; for takes of thousands of blocks (hiss
  // that the extractor would take for blocks) a greedy match in order, in bounded memory.
  const size_t m = blocks.size(), n = take_keys.size();
  std::vector<int64_t> partner(n, -1);  // per take block: the merged block it is, or -1
  auto same_trusted = [&](size_t i, size_t j) {
    return merged_keys[i].trusted && take_keys[j].trusted && same_key(merged_keys[i], take_keys[j]);
  };
  constexpr size_t most_cells = size_t{1} << 22;
  if (m > 0 && n > 0 && m <= most_cells / n) {
    std::vector<uint32_t> table((m + 1) * (n + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return table[i * (n + 1) + j]; };
    for (size_t i = m; i-- > 0;)
      for (size_t j = n; j-- > 0;)
        at(i, j) = same_trusted(i, j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    for (size_t i = 0, j = 0; i < m && j < n;) {
      if (same_trusted(i, j) && at(i, j) == at(i + 1, j + 1) + 1) {
        partner[j] = static_cast<int64_t>(i);
        ++i;
        ++j;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  } else {
    constexpr size_t look_ahead = 64;
    for (size_t i = 0, j = 0; i < m && j < n; ++j)
      for (size_t k = i; k < m && k < i + look_ahead; ++k)
        if (same_trusted(k, j)) {
          partner[j] = static_cast<int64_t>(k);
          i = k + 1;
          break;
        }
  }
  // Between matched blocks, untrusted headers paired with near ones, in order.
  std::vector<bool> taken(m, false);
  for (size_t j = 0; j < n; ++j)
    if (partner[j] >= 0) taken[static_cast<size_t>(partner[j])] = true;
  size_t low = 0;  // merged blocks before this one lie before the current interval
  for (size_t j = 0; j < n; ++j) {
    if (partner[j] >= 0) {
      low = static_cast<size_t>(partner[j]) + 1;
      continue;
    }
    size_t high = m;  // the next matched merged block after j's interval
    for (size_t q = j + 1; q < n; ++q)
      if (partner[q] >= 0) {
        high = static_cast<size_t>(partner[q]);
        break;
      }
    for (size_t i = low; i < high; ++i)
      if (!taken[i] && near_key(merged_keys[i], take_keys[j])) {
        partner[j] = static_cast<int64_t>(i);
        taken[i] = true;
        low = i + 1;
        break;
      }
  }
  bool shared = false;
  for (size_t j = 0; j < n; ++j)
    if (partner[j] >= 0) {
      units[blocks[static_cast<size_t>(partner[j])]].versions.push_back({t, j});
      shared = true;
    }
  // The rest go in where this take places them: before the gap that leads to the next block
  // it shares (so that block keeps its leader), or at the end.
  std::vector<merged_unit> result;
  result.reserve(units.size() + n);
  size_t next_unit = 0;
  for (size_t j = 0; j < n; ++j) {
    if (partner[j] >= 0) {
      // Everything up to the partner, gaps included, comes first.
      const size_t upto = blocks[static_cast<size_t>(partner[j])];
      while (next_unit <= upto) result.push_back(std::move(units[next_unit++]));
      continue;
    }
    size_t next_shared = units.size();
    for (size_t q = j + 1; q < n; ++q)
      if (partner[q] >= 0) {
        next_shared = blocks[static_cast<size_t>(partner[q])];
        break;
      }
    // Up to (not into) the gap before the next shared block, keeping the first take's order.
    size_t stop = next_shared;
    if (stop < units.size() && stop > next_unit && !units[stop - 1].is_block()) --stop;
    while (next_unit < stop) result.push_back(std::move(units[next_unit++]));
    merged_unit u;
    u.versions.push_back({t, j});
    result.push_back(std::move(u));
  }
  while (next_unit < units.size()) result.push_back(std::move(units[next_unit++]));
  units = std::move(result);
  return shared;
}

// The bytes of one version, with their origins.
struct bytes_with_origin {
  std::vector<uint8_t> bytes;
  std::vector<byte_origin> origin;
  std::vector<double> wrong_bits;  // bits weighed across takes: per byte, as weigh_bits gives
};

bytes_with_origin version_bytes(const std::vector<combined_tape>& takes, const version& v) {
  const combined_tape& t = takes[v.take];
  const kept_block& k = t.blocks[v.block];
  bytes_with_origin b;
  b.bytes.assign(t.image.begin() + static_cast<std::ptrdiff_t>(k.at),
                 t.image.begin() + static_cast<std::ptrdiff_t>(k.end));
  b.origin.assign(t.origin.begin() + static_cast<std::ptrdiff_t>(k.at),
                  t.origin.begin() + static_cast<std::ptrdiff_t>(k.end));
  return b;
}

// The versions of one length voted byte by byte: each byte weighed by the share of its take's
// readings that agreed on it, equal weights to the earlier take.
bytes_with_origin vote_versions(const std::vector<combined_tape>& takes,
                                const std::vector<version>& same_length) {
  std::vector<bytes_with_origin> all;
  for (const version& v : same_length) all.push_back(version_bytes(takes, v));
  bytes_with_origin result = all.front();
  for (size_t i = 0; i < result.bytes.size(); ++i) {
    std::array<double, 256> score{};
    std::array<size_t, 256> first{};
    first.fill(all.size());
    for (size_t v = 0; v < all.size(); ++v) {
      const byte_origin& o = all[v].origin[i];
      const uint8_t b = all[v].bytes[i];
      score[b] += o.present > 0 ? static_cast<double>(o.agreeing) / o.present : 0.5;
      first[b] = std::min(first[b], v);
    }
    size_t best = result.bytes[i];
    for (size_t b = 0; b < 256; ++b)
      if (score[b] > score[best] + 1e-9 ||
          (std::fabs(score[b] - score[best]) <= 1e-9 && first[b] < first[best]))
        best = b;
    result.bytes[i] = static_cast<uint8_t>(best);
    result.origin[i] = all[first[best]].origin[i];
    result.origin[i].voted = true;
  }
  return result;
}

// Appends the byte takes read as bytes (with origins) at one place, its bits weighed across them
// (weigh_bits): with the origin of the first that read it so, or, where none did, of the first
// with none of its readings agreeing; voted, no bit turned, and the weighed doubts.
void append_weighed(bytes_with_origin& out, std::span<const uint8_t> bytes,
                    std::span<const byte_origin> origins) {
  const recovery::weighed_byte w = recovery::weigh_bits(bytes, origins);
  size_t from = 0;
  while (from < bytes.size() && bytes[from] != w.value) ++from;
  byte_origin o = origins[from < bytes.size() ? from : 0];
  if (from == bytes.size()) {
    o.agreeing = 0;
    o.alike = 0;
  }
  o.voted = true;
  o.flipped = 0;
  o.set_doubt(w.doubt);
  out.bytes.push_back(w.value);
  out.origin.push_back(o);
  out.wrong_bits.push_back(w.wrong_bits);
}

// The versions of one length with each byte's bits weighed across them.
bytes_with_origin weigh_versions(const std::vector<combined_tape>& takes,
                                 const std::vector<version>& same_length) {
  std::vector<bytes_with_origin> all;
  for (const version& v : same_length) all.push_back(version_bytes(takes, v));
  bytes_with_origin result;
  std::vector<uint8_t> bytes(all.size());
  std::vector<byte_origin> origins(all.size());
  for (size_t i = 0; i < all.front().bytes.size(); ++i) {
    for (size_t v = 0; v < all.size(); ++v) {
      bytes[v] = all[v].bytes[i];
      origins[v] = all[v].origin[i];
    }
    append_weighed(result, bytes, origins);
  }
  return result;
}

// Takes whose bytes shift: a byte lost in a dropout (or one made up of it) moves every later byte
// of its block, so versions of one block are voted byte by byte only once they are lined up by
// content. Each version, with a few bytes after its block (where the bytes it lost push the
// block's end), is aligned to the columns made so far (a global alignment of the bytes,
// matches against the column's leading byte), and bytes it has beyond them open columns of
// their own. A column is kept where most versions have a byte there, with the byte the most
// weight reads (each byte weighed as vote_versions weighs it), earlier take first on a tie.
constexpr size_t shift_reach = 8;   // bytes taken after a version's block
constexpr size_t shift_band = 32;   // the most bytes a version may be shifted by, either way

struct column {
  struct reading_of {
    uint8_t byte;
    double score;
    size_t first;  // the first version that reads it so
  };
  std::vector<reading_of> readings;  // each byte read in it, at most one per version
  uint8_t lead = 0;                  // the byte with the most weight so far
  size_t versions = 0;               // the versions with a byte in it
  byte_origin origin;                // of the first version's byte
  // Where the bits are to be weighed: every version's byte in it, in order, with its origin.
  std::vector<uint8_t> bytes;
  std::vector<byte_origin> origins;
  void add(uint8_t b, const byte_origin& o, size_t v, bool keep_bytes) {
    if (keep_bytes) {
      bytes.push_back(b);
      origins.push_back(o);
    }
    const double weight = o.present > 0 ? static_cast<double>(o.agreeing) / o.present : 0.5;
    auto it = std::find_if(readings.begin(), readings.end(),
                           [b](const reading_of& x) { return x.byte == b; });
    if (it == readings.end()) it = readings.insert(readings.end(), {b, 0.0, v});
    it->score += weight;
    if (versions++ == 0) origin = o;
    const reading_of* best = &*it;
    for (const reading_of& x : readings)
      if (x.score > best->score + 1e-9 ||
          (std::fabs(x.score - best->score) <= 1e-9 && x.first < best->first))
        best = &x;
    lead = best->byte;
  }
};

// The global alignment of bytes to the columns' leading bytes (+2 a match, -1 a mismatch, -2 a
// gap), within shift_band of the diagonal: per byte of bytes, its column, or -1 where it lies
// between columns; before[j] is then the column before which it lies.
void align_to_columns(const std::vector<column>& cols, std::span<const uint8_t> bytes,
                      std::vector<int64_t>& of, std::vector<size_t>& before) {
  const size_t n = cols.size(), m = bytes.size();
  of.assign(m, -1);
  before.assign(m, 0);
  if (n == 0) return;
  // Cell (i, j), for |i - j| <= shift_band, lies at j + shift_band - i in row i; only two rows
  // of scores are kept, and every row's moves.
  constexpr size_t width = 2 * shift_band + 1;
  constexpr int32_t unreachable = INT32_MIN / 2;
  std::vector<int32_t> above(width, unreachable), row(width, unreachable);
  std::vector<uint8_t> move((n + 1) * width, 0);  // 0 diagonal, 1 a column alone, 2 a byte alone
  auto in_band = [](size_t i, size_t j) { return j + shift_band >= i && j <= i + shift_band; };
  auto cell = [](size_t i, size_t j) { return j + shift_band - i; };
  for (size_t i = 0; i <= n; ++i) {
    std::fill(row.begin(), row.end(), unreachable);
    const size_t j_from = i > shift_band ? i - shift_band : 0;
    const size_t j_to = std::min(m, i + shift_band);
    for (size_t j = j_from; j <= j_to; ++j) {
      const size_t k = cell(i, j);
      if (i == 0 && j == 0) {
        row[k] = 0;
        continue;
      }
      // Row i - 1 holds (i - 1, j - 1) at k and (i - 1, j) at k + 1; (i, j - 1) is at k - 1.
      int32_t best = unreachable;
      uint8_t how = 0;
      if (i > 0 && j > 0) best = above[k] + (cols[i - 1].lead == bytes[j - 1] ? 2 : -1);
      if (i > 0 && k + 1 < width && above[k + 1] - 2 > best) {
        best = above[k + 1] - 2;
        how = 1;
      }
      if (j > 0 && k > 0 && row[k - 1] - 2 > best) {
        best = row[k - 1] - 2;
        how = 2;
      }
      row[k] = best;
      move[i * width + k] = how;
    }
    std::swap(above, row);
  }
  // The last row's scores are in above now.
  auto at = [&](size_t j) { return in_band(n, j) ? above[cell(n, j)] : unreachable; };
  // From the best end within the band on the last column (the version may run on past it).
  size_t i = n, j = std::min(m, n + shift_band);
  if (!in_band(n, m)) {
    for (size_t k = n > shift_band ? n - shift_band : 0; k <= std::min(m, n + shift_band); ++k)
      if (at(k) > at(j)) j = k;
  } else {
    j = m;
  }
  for (size_t k = j; k < m; ++k) before[k] = n;  // after the last column
  while (i > 0 || j > 0) {
    const uint8_t how = in_band(i, j) ? move[i * width + cell(i, j)] : (i > 0 ? 1 : 2);
    if (i > 0 && j > 0 && how == 0) {
      of[--j] = static_cast<int64_t>(--i);
    } else if (i > 0 && (j == 0 || how == 1)) {
      --i;
    } else {
      before[--j] = i;
    }
  }
}

// The versions of one block (three or more) lined up and voted: the columns most of them have a
// byte in, each as the vote reads it, or with weigh, each byte's bits weighed across the versions
// that have a byte there. The caller cuts it to the block it makes.
bytes_with_origin vote_shifted(const std::vector<combined_tape>& takes,
                               const std::vector<version>& versions, bool weigh) {
  std::vector<column> cols;
  for (size_t v = 0; v < versions.size(); ++v) {
    const combined_tape& t = takes[versions[v].take];
    const kept_block& k = t.blocks[versions[v].block];
    const size_t end = std::min(t.image.size(), k.end + shift_reach);
    const std::span<const uint8_t> bytes(t.image.data() + k.at, end - k.at);
    const std::span<const byte_origin> origin(t.origin.data() + k.at, end - k.at);
    std::vector<int64_t> of;
    std::vector<size_t> before;
    align_to_columns(cols, bytes, of, before);
    // Bytes between columns open new columns, in order, where they lie.
    std::vector<column> grown;
    grown.reserve(cols.size() + bytes.size());
    size_t next = 0;  // the next old column to move over
    for (size_t j = 0; j < bytes.size(); ++j) {
      if (of[j] >= 0) {
        while (next <= static_cast<size_t>(of[j])) grown.push_back(std::move(cols[next++]));
        grown.back().add(bytes[j], origin[j], v, weigh);
      } else {
        while (next < before[j]) grown.push_back(std::move(cols[next++]));
        grown.emplace_back().add(bytes[j], origin[j], v, weigh);
      }
    }
    while (next < cols.size()) grown.push_back(std::move(cols[next++]));
    cols = std::move(grown);
  }
  bytes_with_origin result;
  for (const column& c : cols) {
    // Most versions have no byte there; of two, one lost it or made it up, and a dropout loses
    // bytes far more often than it makes one up.
    if (2 * c.versions <= versions.size() && !(weigh && versions.size() == 2)) continue;
    if (weigh) {
      append_weighed(result, c.bytes, c.origins);
      continue;
    }
    result.bytes.push_back(c.lead);
    result.origin.push_back(c.origin);
    result.origin.back().voted = true;
  }
  return result;
}

bool sums_hold(const std::vector<uint8_t>& bytes) {
  const parsed300 p = parse_300(bytes);
  return !p.blocks.empty() && p.blocks.front().at == 0 && !p.blocks.front().cut_short &&
         p.blocks.front().header_sum_holds() &&
         (p.blocks.front().empty_end_block || p.blocks.front().data_sum_holds());
}

// Whether the sums of a block whose bits were weighed hold and confirm it: the bytes they cover
// (all but the sync byte) are sure enough that the sums holding is no chance.
bool weighed_holds(const bytes_with_origin& w) {
  if (!sums_hold(w.bytes)) return false;
  double wrong = 0.0;
  for (size_t i = 1; i < w.wrong_bits.size() && i < w.bytes.size(); ++i) wrong += w.wrong_bits[i];
  return recovery::sums_confirm(wrong);
}

// Whether the 1200-baud record whose sync byte is image[at] has its end mark where its header
// puts it, inside the image.
bool end_mark_in_place(std::span<const uint8_t> image, size_t at) {
  constexpr size_t header = 17;
  if (at >= image.size() || image.size() - at < header + 1) return false;
  const parsed1200 p = parse_1200(image.subspan(at, header));
  if (p.records.empty() || p.records.front().at != 0 || !p.records.front().lengths_valid())
    return false;
  const size_t end = header + static_cast<size_t>(p.records.front().main_length) +
                     static_cast<size_t>(p.records.front().extra_length) + 1;
  return end <= image.size() - at && image[at + end - 1] == 0xF0;
}

// The bytes a merged block is kept as; weighed: its bits were weighed across the takes.
struct chosen {
  bytes_with_origin kept;
  bool weighed = false;
};

// A block of bytes whose bits were weighed, mended from its sums where repair_blocks would mend
// it. True when it did.
bool repaired_alone(bytes_with_origin& block) {
  combined_tape alone;
  alone.baud = 300;
  alone.image = std::move(block.bytes);
  alone.origin = std::move(block.origin);
  const bool mended = repair_blocks(alone) > 0;
  block.bytes = std::move(alone.image);
  block.origin = std::move(alone.origin);
  return mended;
}

chosen choose(const std::vector<combined_tape>& takes, const merged_unit& u, int32_t baud) {
  std::vector<version> order = u.versions;
  auto block_of = [&](const version& v) -> const kept_block& {
    return takes[v.take].blocks[v.block];
  };
  std::stable_sort(order.begin(), order.end(), [&](const version& x, const version& y) {
    const kept_block& a = block_of(x);
    const kept_block& b = block_of(y);
    if (rank_of(a) != rank_of(b)) return rank_of(a) > rank_of(b);
    if (a.disputed != b.disputed) return a.disputed < b.disputed;
    return x.take < y.take;
  });
  // At 1200 baud a record read alike by every reading of its take still lost bytes when its end
  // mark is not where its header says (a dropout that every reading lost alike).
  auto ends_right = [&](const version& v) {
    const kept_block& k = block_of(v);
    return baud != 1200 || end_mark_in_place(takes[v.take].image, k.at);
  };
  std::stable_partition(order.begin(), order.end(), ends_right);
  const version& best = order.front();
  if ((reads_right(block_of(best)) && ends_right(best)) || order.size() < 2)
    return {version_bytes(takes, best)};
  std::vector<version> same_length;
  const size_t length = block_of(best).end - block_of(best).at;
  for (const version& v : order)
    if (block_of(v).end - block_of(v).at == length) same_length.push_back(v);
  // What a vote is kept as: the block as far as it runs, where it parses as one (at 1200 baud
  // with its end mark where its header says).
  auto cut_to_block = [baud](bytes_with_origin& voted) {
    size_t end = 0;
    if (baud == 300) {
      const parsed300 p = parse_300(voted.bytes);
      if (p.blocks.empty() || p.blocks.front().at != 0) return false;
      end = p.blocks.front().end;
    } else {
      const parsed1200 p = parse_1200(voted.bytes);
      if (p.records.empty() || p.records.front().at != 0 || !end_mark_in_place(voted.bytes, 0))
        return false;
      end = p.records.front().end;
    }
    voted.bytes.resize(end);
    voted.origin.resize(end);
    if (!voted.wrong_bits.empty()) voted.wrong_bits.resize(end);
    return true;
  };
  // ... and where its sums hold (300 baud).
  auto block_holds = [&](bytes_with_origin& voted) {
    return cut_to_block(voted) && (baud != 300 || sums_hold(voted.bytes));
  };
  std::optional<bytes_with_origin> fallback;
  if (same_length.size() >= 2) {
    bytes_with_origin voted = vote_versions(takes, same_length);
    if (baud == 300 && sums_hold(voted.bytes)) return {std::move(voted)};
    if (baud != 300) {
      bytes_with_origin whole = voted;
      if (baud != 1200 || block_holds(whole)) return {std::move(voted)};
      fallback = std::move(voted);  // a record without its structure, better than none
    }
  }
  // The versions lined up by content, where bytes lost in dropouts shift them.
  if (order.size() >= 3 && (baud == 300 || baud == 1200)) {
    bytes_with_origin shifted = vote_shifted(takes, order, false);
    if (block_holds(shifted)) return {std::move(shifted)};
  }
  if (baud == 300) {
    // Each bit weighed across the takes: of the versions of one length, place by place, and of
    // the versions lined up by content, column by column. Kept where the sums then hold, or
    // failing that, mended from them with the weighed margins, unless a take's own version
    // was mended already.
    std::vector<bytes_with_origin> weighed;
    if (same_length.size() >= 2) {
      bytes_with_origin w = weigh_versions(takes, same_length);
      if (cut_to_block(w) && w.bytes.size() == length) weighed.push_back(std::move(w));
    }
    if (order.size() >= 2) {
      bytes_with_origin w = vote_shifted(takes, order, true);
      if (cut_to_block(w)) weighed.push_back(std::move(w));
    }
    for (bytes_with_origin& w : weighed)
      if (weighed_holds(w)) return {std::move(w), true};
    const block_verdict v = block_of(best).verdict;
    if (v != block_verdict::repaired_one_bit && v != block_verdict::repaired_two_bits)
      for (bytes_with_origin& w : weighed)
        if (repaired_alone(w)) return {std::move(w), true};
  }
  if (fallback) return {std::move(*fallback)};
  return {version_bytes(takes, best)};
}

// The leader bytes right before a version's block in its take (at most a whole leader), and at
// least one: the extractor passes over the byte after a block.
void append_leader(combined_tape& out, const std::vector<combined_tape>& takes, const version& v,
                   int32_t baud) {
  const combined_tape& t = takes[v.take];
  const kept_block& k = t.blocks[v.block];
  const uint8_t leader = baud == 300 ? 0xFF : 0x55;
  const size_t most = baud == 300 ? 65 : 255;
  size_t from = k.at;
  while (from > 0 && k.at - from < most && t.image[from - 1] == leader) --from;
  if (from == k.at) {
    byte_origin o = t.origin[k.at];
    o.voted = true;
    o.present = 0;
    o.agreeing = 0;
    out.image.push_back(leader);
    out.origin.push_back(o);
    return;
  }
  out.image.insert(out.image.end(), t.image.begin() + static_cast<std::ptrdiff_t>(from),
                   t.image.begin() + static_cast<std::ptrdiff_t>(k.at));
  out.origin.insert(out.origin.end(), t.origin.begin() + static_cast<std::ptrdiff_t>(from),
                    t.origin.begin() + static_cast<std::ptrdiff_t>(k.at));
}

}  // namespace

combined_tape merge_takes(const std::vector<combined_tape>& takes, int32_t baud) {
  combined_tape merged;
  merged.baud = baud;
  if (takes.empty()) return merged;
  for (size_t t = 0; t < takes.size(); ++t) {
    merged.take_readings.resize(std::max(merged.take_readings.size(), takes[t].take_readings.size()));
    for (size_t i = 0; i < takes[t].take_readings.size(); ++i)
      merged.take_readings[i] = std::max(merged.take_readings[i], takes[t].take_readings[i]);
    merged.dropped += takes[t].dropped;
  }

  // The first take's blocks and gaps.
  std::vector<merged_unit> units;
  const combined_tape& first = takes.front();
  size_t p = 0;
  for (size_t b = 0; b < first.blocks.size(); ++b) {
    const kept_block& k = first.blocks[b];
    if (k.at > p) units.push_back({{}, p, k.at});
    merged_unit u;
    u.versions.push_back({0, b});
    units.push_back(std::move(u));
    p = std::max(p, k.end);
  }
  if (p < first.image.size()) units.push_back({{}, p, first.image.size()});
  // A take shares nothing with the takes before it only when both hold blocks: one without
  // any is a take that gave nothing, not a take of another tape.
  bool blocks_before = !first.blocks.empty();
  for (size_t t = 1; t < takes.size(); ++t) {
    if (!add_take(units, takes, t, baud) && blocks_before && !takes[t].blocks.empty())
      merged.lone_takes.push_back(static_cast<int32_t>(t));
    blocks_before = blocks_before || !takes[t].blocks.empty();
  }

  std::vector<size_t> kept_at;
  std::vector<bool> weighed;  // per kept_at: its bits weighed across takes
  std::vector<int32_t> found_in;
  std::vector<std::vector<block_version>> versions_of;  // per kept_at
  bool after_block = false;
  for (const merged_unit& u : units) {
    if (!u.is_block()) {
      merged.image.insert(merged.image.end(), first.image.begin() + static_cast<std::ptrdiff_t>(u.gap_at),
                          first.image.begin() + static_cast<std::ptrdiff_t>(u.gap_end));
      merged.origin.insert(merged.origin.end(),
                           first.origin.begin() + static_cast<std::ptrdiff_t>(u.gap_at),
                           first.origin.begin() + static_cast<std::ptrdiff_t>(u.gap_end));
      after_block = false;
      continue;
    }
    // A block of the first take follows its own gap; any other brings its leader.
    const bool own_place = u.versions.front().take == 0;
    const chosen choice = choose(takes, u, baud);
    const bytes_with_origin& kept = choice.kept;
    if (!own_place || after_block) append_leader(merged, takes, u.versions.front(), baud);
    kept_at.push_back(merged.image.size());
    weighed.push_back(choice.weighed);
    std::vector<size_t> distinct;
    for (const version& v : u.versions)
      if (std::find(distinct.begin(), distinct.end(), v.take) == distinct.end())
        distinct.push_back(v.take);
    found_in.push_back(static_cast<int32_t>(distinct.size()));
    std::vector<block_version>& versions = versions_of.emplace_back();
    for (const version& v : u.versions) versions.push_back({static_cast<int32_t>(v.take), v.block});
    std::stable_sort(versions.begin(), versions.end(),
                     [](const block_version& x, const block_version& y) { return x.take < y.take; });
    merged.image.insert(merged.image.end(), kept.bytes.begin(), kept.bytes.end());
    merged.origin.insert(merged.origin.end(), kept.origin.begin(), kept.origin.end());
    after_block = true;
  }
  if (baud == 300) {
    keep_blocks_findable(merged, kept_at);
    repair_blocks(merged);
  }
  describe_blocks(merged);
  for (kept_block& k : merged.blocks) {
    const auto at = std::find(kept_at.begin(), kept_at.end(), k.at);
    if (at == kept_at.end()) continue;
    const size_t i = static_cast<size_t>(at - kept_at.begin());
    k.takes_with_it = found_in[i];
    k.versions = versions_of[i];
    if (weighed[i]) {
      k.several_takes = true;
      k.weighed = true;
      if (k.verdict == block_verdict::sums_right) k.verdict = block_verdict::bits_weighed;
    }
  }
  return merged;
}
