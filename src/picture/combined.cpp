// What a picture draws of a tape read every way (-best) or pooled from several takes (-merge):
// per take, the blocks of the kept tape where that take holds them, coloured by the verdict they
// were kept with; marks where the take's readings disagreed on a byte, where a byte was voted,
// and where takes disagreed on a byte of a block voted across them; and the speed as the reading
// each block was kept from measured it.
//
// A take's boxes are placed by its own combination of readings: the origins of a block's bytes
// say where in the recording each was read. With -merge each block of the merged tape knows the
// take's own block matched to it (its version), so a block kept from another take is drawn where
// this take has it, with this take's verdict beside the kept one in its title.
#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "picture/boxes.hpp"

namespace picture {
namespace {

template <typename... Values>
std::string formatted(const char* format, Values... values) {
  char text[200];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

bool reads_right(const kept_block& k) {
  return k.verdict == block_verdict::sums_right ||
         (k.verdict == block_verdict::no_sums && k.disputed == 0);
}

// The names the report gives takes and readings.
struct namer {
  std::span<const take_info> infos;

  bool has(int32_t take) const { return take >= 0 && static_cast<size_t>(take) < infos.size(); }
  std::string take(int32_t t) const {
    return has(t) ? infos[static_cast<size_t>(t)].name : "take " + std::to_string(t + 1);
  }
  const char* way(int32_t t, int32_t reading) const {
    if (!has(t) || reading < 0) return "?";
    const std::vector<reading_way>& ways = infos[static_cast<size_t>(t)].ways;
    return static_cast<size_t>(reading) < ways.size()
               ? reading_way_name(ways[static_cast<size_t>(reading)])
               : "?";
  }
  // The index of the take's standard reading (the first where the take does not say).
  size_t standard(int32_t t) const {
    if (!has(t)) return 0;
    const std::vector<reading_way>& ways = infos[static_cast<size_t>(t)].ways;
    const auto at = std::find(ways.begin(), ways.end(), reading_way::standard);
    return at == ways.end() ? 0 : static_cast<size_t>(at - ways.begin());
  }
  int32_t rate(int32_t t) const { return has(t) ? infos[static_cast<size_t>(t)].rate : 44100; }
};

// The texts of every block of a tape, in the order of its blocks (they come from the same parse).
std::vector<picture_box> texts_of(const combined_tape& tape) {
  std::vector<picture_box> texts;
  if (tape.baud == 300)
    for (const block300& b : parse_300(tape.image).blocks) texts.push_back(block_box_text(b));
  else if (tape.baud == 1200)
    for (const record1200& r : parse_1200(tape.image).records) texts.push_back(record_box_text(r));
  texts.resize(tape.blocks.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    picture_box& t = texts[i];
    if (t.label.empty()) t.label = "?";
    // Its sums hold, but only once the bits named were turned: a guess they confirm.
    const block_verdict v = tape.blocks[i].verdict;
    if (v == block_verdict::repaired_one_bit || v == block_verdict::repaired_two_bits) {
      t.verdict = box_verdict::repaired;
      const size_t end = t.note.find(';');
      t.note = std::string(block_verdict_text(v)) +
               (v == block_verdict::repaired_one_bit
                    ? ": both sums hold once an unsure bit was turned"
                    : ": both sums hold once two unsure bits were turned") +
               (end == std::string::npos ? "" : t.note.substr(end));
    } else if (v == block_verdict::bits_weighed) {
      // Its sums hold once the takes' bits were weighed: no take read it so.
      const size_t end = t.note.find(';');
      t.note = block_verdict_text(v) + (end == std::string::npos ? "" : t.note.substr(end));
    }
  }
  return texts;
}


// Where a kept block came from, as the report's source and take say it; with the time where it
// lies in its take when that is not the take it is drawn in.
std::string kept_from(const kept_block& k, const namer& names, int32_t drawn_in) {
  if (k.several_takes)
    return formatted(k.weighed ? "bits weighed across %d takes" : "voted byte by byte across %d takes",
                     k.takes_with_it);
  std::string text = k.reading == from_vote
                         ? std::string("voted byte by byte, mostly as the ") +
                               names.way(k.take, k.closest) + " reading read it,"
                         : std::string("kept whole from the ") + names.way(k.take, k.reading) +
                               " reading";
  text += " of " + names.take(k.take);
  if (k.take != drawn_in) text += " at " + picture_time(k.first_frame, names.rate(k.take));
  return text;
}

// What is drawn inside a box: the reading it was kept from where that is not the standard one.
std::string short_source(const kept_block& k, const namer& names) {
  if (k.several_takes || k.reading == from_vote) return "vote";
  if (k.reading >= 0 && static_cast<size_t>(k.reading) == names.standard(k.take)) return "";
  return names.way(k.take, k.reading);
}

// Places box over block i of a combined tape in take t: from the first byte of its leader to the
// end of its last byte, the frames the report gives. False where the tape has the block from
// another take.
bool place(const combined_tape& tape, size_t i, int32_t t, picture_box& box) {
  const kept_block& k = tape.blocks[i];
  if (k.take != t || k.at >= tape.origin.size()) return false;
  const block_frames frames = kept_block_frames(tape, i);
  box.first_frame = frames.first;
  box.last_frame = frames.last;
  return true;
}

// A take's marks, at most one a kind in each stretch of picture_mark_pixels columns: the
// earliest place's, counting the others.
class mark_lane {
 public:
  explicit mark_lane(int64_t frames) : frames_(frames) {}

  template <typename Note>
  void add(int64_t frame, mark_kind kind, Note note) {
    const double x = frames_ > 0 ? static_cast<double>(frame) * picture_columns /
                                       static_cast<double>(frames_)
                                 : 0.0;
    const int64_t column = static_cast<int64_t>(std::clamp(x, 0.0, picture_columns - 1.0));
    const auto [at, fresh] =
        index_.try_emplace({static_cast<int>(kind), column / picture_mark_pixels}, marks_.size());
    if (fresh) {
      marks_.push_back({frame, kind, note(), 1});
      return;
    }
    picture_mark& m = marks_[at->second];
    ++m.count;
    if (frame < m.frame) {
      m.frame = frame;
      m.note = note();
    }
  }

  std::vector<picture_mark> take() { return std::move(marks_); }

 private:
  int64_t frames_;
  std::map<std::pair<int, int64_t>, size_t> index_;
  std::vector<picture_mark> marks_;
};

// The bytes of a take's own combination that its readings disputed: voted, or kept whole from
// one reading while others read otherwise.
void mark_disputes(mark_lane& lane, const combined_tape& tape, int32_t t, const namer& names) {
  for (size_t i = 0; i < tape.origin.size() && i < tape.image.size(); ++i) {
    const byte_origin& o = tape.origin[i];
    if (o.take != t || o.present == 0 || o.agreeing >= o.present) continue;
    const unsigned byte = tape.image[i];
    if (o.voted)
      lane.add(o.frame, mark_kind::vote, [&] {
        return formatted("0x%02X, read so by %d of the %d readings with a byte there", byte,
                         o.agreeing, o.present);
      });
    else
      lane.add(o.frame, mark_kind::disagreement, [&] {
        return formatted("0x%02X kept from the %s reading, read so by %d of the %d readings "
                         "with a byte there",
                         byte, names.way(t, o.reading), o.agreeing, o.present);
      });
  }
}

// The bytes of a block voted across takes (or its bits weighed) on which the takes' versions
// differ, marked in every take whose version is of the kept length.
void mark_take_votes(std::vector<mark_lane>& lanes, std::span<const combined_tape> combinations,
                     const combined_tape& result, const kept_block& k) {
  const size_t length = k.end - k.at;
  std::vector<const kept_block*> same;
  std::vector<int32_t> take_of;
  for (const block_version& v : k.versions) {
    if (v.take < 0 || static_cast<size_t>(v.take) >= std::min(lanes.size(), combinations.size()))
      continue;
    const combined_tape& c = combinations[static_cast<size_t>(v.take)];
    if (v.block >= c.blocks.size() || c.blocks[v.block].end - c.blocks[v.block].at != length)
      continue;
    same.push_back(&c.blocks[v.block]);
    take_of.push_back(v.take);
  }
  for (size_t s = 0; s < same.size(); ++s) {
    const combined_tape& c = combinations[static_cast<size_t>(take_of[s])];
    if (same[s]->at + length > std::min(c.image.size(), c.origin.size())) return;
  }
  for (size_t i = 0; i < length && k.at + i < result.image.size(); ++i) {
    const uint8_t kept = result.image[k.at + i];
    bool differ = false;
    for (size_t s = 0; s < same.size(); ++s)
      differ = differ ||
               combinations[static_cast<size_t>(take_of[s])].image[same[s]->at + i] != kept;
    if (!differ) continue;
    for (size_t s = 0; s < same.size(); ++s) {
      const combined_tape& c = combinations[static_cast<size_t>(take_of[s])];
      const unsigned here = c.image[same[s]->at + i];
      lanes[static_cast<size_t>(take_of[s])].add(
          c.origin[same[s]->at + i].frame, mark_kind::vote, [&] {
            const char* how = k.weighed ? "its bits weighed across" : "by the vote of";
            return here == kept ? formatted("0x%02X %s %zu takes, as read here", unsigned{kept},
                                            how, same.size())
                                : formatted("0x%02X %s %zu takes, read here as 0x%02X",
                                            unsigned{kept}, how, same.size(), here);
          });
    }
  }
}

// The take's speeds: within each block kept whole from another reading than the standard one,
// that reading's; elsewhere the standard reading's.
std::vector<speed_reading> speeds_of(const take_as_read& take, const combined_tape* tape,
                                     int32_t t, size_t standard) {
  if (standard >= take.speeds.size()) return {};
  struct stretch {
    int64_t first, last;
    size_t reading;
  };
  std::vector<stretch> stretches;
  if (tape)
    for (const kept_block& k : tape->blocks)
      if (k.take == t && k.reading >= 0 && static_cast<size_t>(k.reading) != standard &&
          static_cast<size_t>(k.reading) < take.speeds.size())
        stretches.push_back({k.first_frame, k.end_frame, static_cast<size_t>(k.reading)});
  std::sort(stretches.begin(), stretches.end(),
            [](const stretch& x, const stretch& y) { return x.first < y.first; });
  auto by_frame = [](const speed_reading& x, const speed_reading& y) { return x.frame < y.frame; };
  std::vector<speed_reading> speeds;
  for (const speed_reading& s : take.speeds[standard]) {
    auto after = std::upper_bound(
        stretches.begin(), stretches.end(), s.frame,
        [](int64_t frame, const stretch& x) { return frame < x.first; });
    if (after == stretches.begin() || s.frame > std::prev(after)->last) speeds.push_back(s);
  }
  std::vector<std::vector<speed_reading>> sorted(take.speeds.size());
  for (const stretch& x : stretches) {
    std::vector<speed_reading>& of = sorted[x.reading];
    if (of.empty()) {
      of = take.speeds[x.reading];
      std::stable_sort(of.begin(), of.end(), by_frame);
    }
    for (auto s = std::lower_bound(of.begin(), of.end(), speed_reading{x.first, 1.0f}, by_frame);
         s != of.end() && s->frame <= x.last; ++s)
      speeds.push_back(*s);
  }
  std::stable_sort(speeds.begin(), speeds.end(), by_frame);
  return speeds;
}

std::vector<picture_take> describe_takes(std::vector<take_as_read> takes,
                                         std::span<const combined_tape> combinations,
                                         const combined_tape& result,
                                         std::span<const take_info> infos) {
  const namer names{infos};
  const size_t n = takes.size();
  const size_t combined = std::min(n, combinations.size());
  std::vector<picture_take> drawn;
  std::vector<mark_lane> lanes;
  for (size_t t = 0; t < n; ++t) {
    const int32_t take = static_cast<int32_t>(t);
    picture_take& d = drawn.emplace_back(std::move(takes[t].drawn));
    d.boxes.clear();
    d.marks.clear();
    d.not_found = 0;
    d.speeds = speeds_of(takes[t], t < combined ? &combinations[t] : nullptr, take,
                         names.standard(take));
    lanes.emplace_back(d.frames);
  }

  const std::vector<picture_box> kept_texts = texts_of(result);
  std::vector<std::vector<picture_box>> take_texts(combined);
  std::vector<std::vector<bool>> version_drawn(combined);
  const bool merged = std::any_of(result.blocks.begin(), result.blocks.end(),
                                  [](const kept_block& k) { return !k.versions.empty(); });
  if (merged)
    for (size_t t = 0; t < combined; ++t) {
      take_texts[t] = texts_of(combinations[t]);
      version_drawn[t].assign(combinations[t].blocks.size(), false);
    }
  const std::string right_elsewhere = result.baud == 1200
                                          ? "read alike by every reading in another take: "
                                          : "read right in another take: ";

  for (size_t i = 0; i < result.blocks.size(); ++i) {
    const kept_block& k = result.blocks[i];
    const picture_box& text = kept_texts[i];
    const std::string in_takes =
        infos.size() > 1 ? formatted("; found in %d of %zu takes", k.takes_with_it, infos.size()) : "";
    const std::string kept_note =
        text.note + "; " + kept_from(k, names, k.take) + "; " + report_agreement(result, k) +
        in_takes;
    if (k.versions.empty()) {
      if (k.take < 0 || static_cast<size_t>(k.take) >= n) continue;
      picture_box box = text;
      box.note = kept_note;
      box.source = short_source(k, names);
      if (place(result, i, k.take, box)) drawn[static_cast<size_t>(k.take)].boxes.push_back(box);
      continue;
    }
    std::vector<bool> holds(n, false);
    for (const block_version& v : k.versions) {
      const size_t t = static_cast<size_t>(v.take);
      if (v.take < 0 || t >= combined || v.block >= combinations[t].blocks.size()) continue;
      const combined_tape& own_tape = combinations[t];
      const kept_block& own = own_tape.blocks[v.block];
      const picture_box& own_text = take_texts[t][v.block];
      holds[t] = true;
      version_drawn[t][v.block] = true;
      picture_box box = text;
      if (!k.several_takes && k.take == v.take) {
        box.note = kept_note;
        box.source = short_source(k, names);
      } else {
        std::string note =
            text.note + "; " + kept_from(k, names, v.take) + "; " + report_agreement(result, k) +
            in_takes;
        note += own_text.label == text.label ? "; here: " : "; read here as " + own_text.label + ": ";
        note += own_text.note + ", " + report_agreement(own_tape, own);
        if (reads_right(own) && !k.several_takes) {
          box.verdict = own_text.verdict;
        } else if (reads_right(k) && !k.several_takes) {
          box.verdict = box_verdict::elsewhere;
          note = right_elsewhere + note;
        }
        box.note = note;
        if (k.several_takes) box.source = "vote";
      }
      if (place(own_tape, v.block, v.take, box)) drawn[t].boxes.push_back(box);
    }
    for (size_t t = 0; t < n; ++t)
      if (!holds[t]) ++drawn[t].not_found;
    if (k.several_takes) mark_take_votes(lanes, combinations, result, k);
  }

  // A take's block that no block of the merged tape came from keeps its own verdict.
  for (size_t t = 0; merged && t < combined; ++t)
    for (size_t j = 0; j < version_drawn[t].size(); ++j) {
      if (version_drawn[t][j]) continue;
      picture_box box = take_texts[t][j];
      box.note += "; " + report_agreement(combinations[t], combinations[t].blocks[j]) +
                  "; not in the merged tape";
      if (place(combinations[t], j, static_cast<int32_t>(t), box)) drawn[t].boxes.push_back(box);
    }

  // The blocks missing from the result's files, in the take the blocks around them came from.
  if (result.baud == 300)
    for (const missing300& m : find_missing_300(parse_300(result.image).blocks)) {
      if (m.before >= result.blocks.size() || m.after >= result.blocks.size()) continue;
      const int32_t t = result.blocks[m.after].take;
      picture_box before, after;
      if (t < 0 || static_cast<size_t>(t) >= n || result.blocks[m.before].take != t ||
          !place(result, m.after, t, before) || !place(result, m.before, t, after))
        continue;
      drawn[static_cast<size_t>(t)].gaps.push_back(gap_between(before, after, m));
    }

  for (size_t t = 0; t < n; ++t) {
    if (t < combined) mark_disputes(lanes[t], combinations[t], static_cast<int32_t>(t), names);
    drawn[t].marks = lanes[t].take();
    std::stable_sort(drawn[t].boxes.begin(), drawn[t].boxes.end(),
                     [](const picture_box& x, const picture_box& y) {
                       return x.first_frame < y.first_frame;
                     });
  }
  return drawn;
}

}  // namespace
}  // namespace picture

take_as_read describe_readings(const std::string& name, const std::vector<way_reading>& readings) {
  take_as_read take;
  take.drawn.name = name;
  if (readings.empty()) return take;
  take.drawn = picture::take_of_reading(name, readings.front().reading);
  take.drawn.speeds.clear();
  for (const way_reading& r : readings) {
    std::vector<speed_reading>& speeds = take.speeds.emplace_back();
    for (const burst_reading& burst : r.reading.bursts)
      speeds.insert(speeds.end(), burst.speeds.begin(), burst.speeds.end());
  }
  return take;
}

std::vector<picture_take> describe_combined(std::vector<take_as_read> takes,
                                            std::span<const combined_tape> combinations,
                                            const combined_tape& result,
                                            std::span<const take_info> infos) {
  return picture::describe_takes(std::move(takes), combinations, result, infos);
}
