// The report of a combined or merged tape: a header row, one row per block or record, and a
// summary. Fields are separated by tabs (shown as |), and none holds a tab or a line end:
//
//   name|type|number|address|length|start|end|verdict|source|take|agreement
//   RAND  .B|binary|1|1000|256|0:00.999|0:13.393|sums right|standard|side-a.wav|read right by 3
//   of 3 readings
//
//   name       the tape name as the listing prints it
//   type       300 baud: binary, text, end (the block without data that ends a program), other;
//              1200 baud: record
//   number     the block number (a text block's sequence byte, as the listing gives it); "-" for
//              a record
//   address    four hex digits; a record's main start, then ",<extra start>" when it has an
//              extra range
//   length     its data bytes (a block cut short: as its header declares); a record's main
//              length, then ",<extra length>"
//   start/end  where it lies in its recording, m:ss.mmm: from the first byte of its leader to
//              the last frame of its last byte, the same frames the picture's box covers
//   verdict    sums right, header sum wrong, data sum wrong, header and data sums wrong, cut
//              short, no sums (1200 baud), repaired, 1 bit / 2 bits; with -merge, sums right,
//              bits weighed across takes
//   source     the reading it was kept whole from, or "vote, mostly <reading>" where it came from
//              the byte-by-byte vote, or "vote of <n> takes"
//   take       the recording it came from
//   agreement  how many of the readings made read it byte for byte as kept: "read right by 3 of
//              3 readings" for a block whose sums hold, "read alike by every reading" for a
//              record all of them read so, else "read alike by 2 of 3 readings, 5 bytes
//              disputed", or across takes "voted byte by byte" or "weighed bit by bit"; with
//              several takes ", found in 2 of 2 takes" (the takes that hold the block, read
//              right or not)
//
// Blocks missing from a 300-baud file (see find_missing_300) get a row of their own before the
// block after them: their name, type and numbers, where they would lie (a text: "-"), the stretch
// of the recording between their neighbours ("?" when those come from different takes), the
// verdict "missing" and the take.
//
// Tape names are shown as the listing shows them, control bytes in caret notation.
//
// A stretch to record again is a run of neighbouring blocks of one take that did not read right
// (300 baud), a gap where blocks are missing, or records cut short or read whole by no reading
// (1200 baud, where nothing else tells a record read wrong).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <string>
#include <utility>

#include "common/descriptor.hpp"
#include "common/replace_file.hpp"
#include "recovery/recovery.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"

namespace {

// Every text that comes from outside (names on tape, file names) goes through here: a byte
// below 0x20 or 0x7F would break a row apart or confuse a terminal.
std::string shown_text(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

std::string shown_name(const tape_name& name) { return tape_name_caret_text(name); }

template <typename... Values>
std::string formatted(const char* format, Values... values) {
  char text[96];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// What the tape formats say of a block or record: the fields of its row that its bytes give.
struct block_fields {
  std::string name, type, number, address, length;
  std::string label;  // "GAME  .B.3", or a record's name, for the lines of advice
};

block_fields fields_300(const block300& b) {
  block_fields f;
  f.name = shown_name(b.name);
  f.type = b.type == block300_type_binary ? "binary"
           : b.type == block300_type_text ? "text"
           : b.empty_end_block            ? "end"
                                          : "other";
  f.number = std::to_string(b.type == block300_type_text ? b.sequence : b.number);
  f.address = formatted("%04x", unsigned{b.address});
  f.length = std::to_string(b.cut_short ? size_t{b.declared_length} : b.data.size());
  f.label = f.name + "." + f.number;
  return f;
}

block_fields fields_1200(const record1200& r) {
  block_fields f;
  f.name = shown_name(r.name);
  f.type = "record";
  f.number = "-";
  f.address = formatted("%04x", unsigned{r.main_start});
  f.length = std::to_string(r.main_length);
  if (r.extra_length != 0 || r.extra_first != 0) {
    f.address += formatted(",%04x", static_cast<unsigned>(r.extra_first));
    f.length += "," + std::to_string(r.extra_length);
  }
  f.label = f.name;
  return f;
}

std::vector<block_fields> fields_of(const combined_tape& tape) {
  std::vector<block_fields> fields;
  if (tape.baud == 300)
    for (const block300& b : parse_300(tape.image).blocks) fields.push_back(fields_300(b));
  else if (tape.baud == 1200)
    for (const record1200& r : parse_1200(tape.image).records) fields.push_back(fields_1200(r));
  fields.resize(tape.blocks.size(), {"?", "?", "?", "?", "?", "?"});
  return fields;
}

// The millisecond a frame lies in, as the picture writes it.
std::string clock_time(int64_t frame, int32_t rate) {
  const int64_t ms = rate > 0 ? std::max<int64_t>(frame, 0) * 1000 / rate : 0;
  return formatted("%" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 60000, ms / 1000 % 60, ms % 1000);
}

// Whole seconds, m:ss, rounded outwards for a span to record again.
std::string clock_seconds(int64_t frame, int32_t rate, bool up) {
  const int64_t f = std::max<int64_t>(frame, 0);
  const int64_t s = rate > 0 ? (up ? (f + rate - 1) / rate : f / rate) : 0;
  return formatted("%" PRId64 ":%02" PRId64, s / 60, s % 60);
}

const take_info* info_of(const std::vector<take_info>& takes, int32_t take) {
  return take >= 0 && static_cast<size_t>(take) < takes.size()
             ? &takes[static_cast<size_t>(take)]
             : nullptr;
}

const char* way_name(const std::vector<take_info>& takes, int32_t take, int32_t reading) {
  const take_info* info = info_of(takes, take);
  if (!info || reading < 0 || static_cast<size_t>(reading) >= info->ways.size()) return "?";
  return reading_way_name(info->ways[static_cast<size_t>(reading)]);
}

// The readings of its take that read every byte of a block as it was kept.
int32_t readings_alike(const combined_tape& tape, const kept_block& k) {
  uint32_t alike = 0xFF;
  for (size_t i = k.at; i < k.end && i < tape.origin.size(); ++i)
    if (tape.origin[i].take == k.take) alike &= tape.origin[i].alike;
  const uint32_t made = k.readings >= 8 ? 0xFFu : (1u << std::max(k.readings, 0)) - 1;
  return std::popcount(alike & made);
}

bool alike_by_every_reading(const combined_tape& tape, const kept_block& k) {
  return !k.several_takes && k.readings > 0 && readings_alike(tape, k) == k.readings;
}

std::string of_readings(int32_t count, int32_t readings) {
  return formatted("%d of %d %s", count, readings, readings == 1 ? "reading" : "readings");
}

}  // namespace

std::string report_agreement(const combined_tape& tape, const kept_block& k) {
  std::string text;
  const int32_t alike = readings_alike(tape, k);
  const std::string disputed =
      k.disputed > 0 ? formatted(", %d %s disputed", k.disputed, k.disputed == 1 ? "byte" : "bytes")
                     : "";
  if (k.several_takes)
    text = k.weighed ? "weighed bit by bit" : "voted byte by byte";
  else if (k.verdict == block_verdict::sums_right)
    text = alike > 0 ? "read right by " + of_readings(alike, k.readings)
                     : formatted("read right by none of %d %s", k.readings,
                                 k.readings == 1 ? "reading" : "readings") +
                           disputed;
  else if (k.verdict == block_verdict::no_sums && alike_by_every_reading(tape, k))
    text = "read alike by every reading";
  else
    text = "read alike by " + of_readings(alike, k.readings) + disputed;
  return text;
}

namespace {

std::string agreement(const combined_tape& tape, const kept_block& k, size_t takes) {
  std::string text = report_agreement(tape, k);
  if (takes > 1) text += formatted(", found in %d of %zu takes", k.takes_with_it, takes);
  return text;
}

std::string source_of(const kept_block& k, const std::vector<take_info>& takes) {
  if (k.several_takes) return "vote of " + std::to_string(k.takes_with_it) + " takes";
  if (k.reading == from_vote)
    return std::string("vote, mostly ") + way_name(takes, k.take, k.closest);
  return way_name(takes, k.take, k.reading);
}

bool needs_recording_again(const combined_tape& tape, const kept_block& k) {
  if (tape.baud == 1200)
    return k.verdict == block_verdict::cut_short ||
           (!k.several_takes && readings_alike(tape, k) == 0);
  return k.verdict != block_verdict::sums_right && k.verdict != block_verdict::bits_weighed;
}

}  // namespace

const char* reading_way_name(reading_way way) {
  switch (way) {
    case reading_way::standard: return "standard";
    case reading_way::standard_left: return "standard-left";
    case reading_way::standard_right: return "standard-right";
    case reading_way::smoothed: return "smoothed";
    case reading_way::matched: return "matched";
    case reading_way::matched_left: return "matched-left";
    case reading_way::matched_right: return "matched-right";
  }
  return "?";
}

const char* block_verdict_text(block_verdict verdict) {
  switch (verdict) {
    case block_verdict::sums_right: return "sums right";
    case block_verdict::header_sum_wrong: return "header sum wrong";
    case block_verdict::data_sum_wrong: return "data sum wrong";
    case block_verdict::both_sums_wrong: return "header and data sums wrong";
    case block_verdict::cut_short: return "cut short";
    case block_verdict::no_sums: return "no sums";
    case block_verdict::repaired_one_bit: return "repaired, 1 bit";
    case block_verdict::repaired_two_bits: return "repaired, 2 bits";
    case block_verdict::bits_weighed: return "sums right, bits weighed across takes";
  }
  return "?";
}

block_frames kept_block_frames(const combined_tape& tape, size_t block) {
  const kept_block& k = tape.blocks[block];
  block_frames frames{k.first_frame, std::max(k.first_frame, k.end_frame - 1)};
  if (k.at >= tape.origin.size() || k.at >= tape.image.size()) return frames;
  // The leader right before the sync byte, not reaching back into the block before.
  const uint8_t leader = tape.baud == 1200 ? 0x55 : 0xFF;
  const size_t floor = block > 0 ? std::min(tape.blocks[block - 1].end, k.at) : 0;
  size_t first = k.at;
  while (first > floor && tape.image[first - 1] == leader) --first;
  for (size_t b = first; b < k.at; ++b) {
    const byte_origin& o = tape.origin[b];
    if (o.take == k.take && o.frame <= k.first_frame) {
      frames.first = o.frame;
      break;
    }
  }
  frames.last = std::max(frames.first, frames.last);
  return frames;
}

std::vector<block_frames> kept_blocks_frames(const combined_tape& tape) {
  std::vector<block_frames> frames;
  for (size_t b = 0; b < tape.blocks.size(); ++b) frames.push_back(kept_block_frames(tape, b));
  return frames;
}

namespace {

// Where the report places a block: with -merge where the take it was kept from has its own
// version (the merged image's leader may have come from another take), else in the tape itself.
block_frames frames_of(const combined_tape& tape, size_t block,
                       const std::vector<take_info>& takes) {
  const kept_block& k = tape.blocks[block];
  if (const take_info* info = info_of(takes, k.take))
    for (const block_version& v : k.versions)
      if (v.take == k.take && v.block < info->frames.size()) return info->frames[v.block];
  return kept_block_frames(tape, block);
}

}  // namespace

std::string report_header() {
  return "name\ttype\tnumber\taddress\tlength\tstart\tend\tverdict\tsource\ttake\tagreement";
}

namespace {

// The blocks missing from the tape's 300-baud files, in tape order.
std::vector<missing300> missing_of(const combined_tape& tape) {
  if (tape.baud != 300) return {};
  return find_missing_300(parse_300(tape.image).blocks);
}

// The stretch of the recording between a gap's neighbours, as start and end fields; "?" when
// they come from different takes.
std::string missing_span(const combined_tape& tape, const missing300& m,
                         const std::vector<take_info>& takes) {
  const kept_block& previous = tape.blocks[m.after];
  const kept_block& next = tape.blocks[m.before];
  const take_info* info = info_of(takes, next.take);
  if (previous.take != next.take) return "?\t?";
  const int32_t rate = info ? info->rate : 44100;
  return clock_time(frames_of(tape, m.after, takes).last + 1, rate) + "\t" +
         clock_time(frames_of(tape, m.before, takes).first, rate);
}

std::string missing_row(const combined_tape& tape, const missing300& m,
                        const std::vector<take_info>& takes) {
  const take_info* info = info_of(takes, tape.blocks[m.before].take);
  const std::string numbers =
      m.first == m.last ? std::to_string(m.first)
                        : std::to_string(m.first) + "-" + std::to_string(m.last);
  const std::string where = m.text ? "-\t-"
                                   : formatted("%04x\t%u", static_cast<unsigned>(m.from),
                                               static_cast<unsigned>(m.to - m.from + 1));
  return shown_name(m.name) + "\t" + (m.text ? "text" : "binary") + "\t" + numbers + "\t" +
         where + "\t" + missing_span(tape, m, takes) + "\tmissing\t-\t" +
         (info ? shown_text(info->name) : "?") + "\t-";
}

}  // namespace

std::vector<std::string> report_rows(const combined_tape& tape,
                                     const std::vector<take_info>& takes) {
  const std::vector<block_fields> fields = fields_of(tape);
  const std::vector<missing300> missing = missing_of(tape);
  auto next_missing = missing.begin();
  std::vector<std::string> rows;
  for (size_t i = 0; i < tape.blocks.size(); ++i) {
    for (; next_missing != missing.end() && next_missing->before == i; ++next_missing)
      if (next_missing->after < tape.blocks.size())
        rows.push_back(missing_row(tape, *next_missing, takes));
    const kept_block& k = tape.blocks[i];
    const take_info* info = info_of(takes, k.take);
    const int32_t rate = info ? info->rate : 44100;
    const block_frames at = frames_of(tape, i, takes);
    const block_fields& f = fields[i];
    rows.push_back(f.name + "\t" + f.type + "\t" + f.number + "\t" + f.address + "\t" +
                   f.length + "\t" + clock_time(at.first, rate) + "\t" +
                   clock_time(at.last, rate) + "\t" + block_verdict_text(k.verdict) + "\t" +
                   source_of(k, takes) + "\t" + (info ? shown_text(info->name) : "?") + "\t" +
                   agreement(tape, k, takes.size()));
  }
  return rows;
}

std::vector<std::string> report_advice(const combined_tape& tape,
                                       const std::vector<take_info>& takes) {
  const std::vector<block_fields> fields = fields_of(tape);
  // In tape order: a gap of missing blocks stands before the block after it.
  std::vector<std::pair<size_t, std::string>> spans;
  for (const missing300& m : missing_of(tape)) {
    if (m.after >= tape.blocks.size() || m.before >= tape.blocks.size()) continue;
    const kept_block& next = tape.blocks[m.before];
    if (tape.blocks[m.after].take != next.take) continue;  // no one stretch of a recording
    const take_info* info = info_of(takes, next.take);
    const int32_t rate = info ? info->rate : 44100;
    std::string line = "record again " +
                       clock_seconds(frames_of(tape, m.after, takes).last + 1, rate, false) +
                       "-" + clock_seconds(frames_of(tape, m.before, takes).first, rate, true);
    if (takes.size() > 1 && info) line += " of " + shown_text(info->name);
    spans.emplace_back(2 * m.before, line + ": " + missing300_blocks(m) + " (missing)");
  }
  for (size_t i = 0; i < tape.blocks.size();) {
    if (!needs_recording_again(tape, tape.blocks[i])) {
      ++i;
      continue;
    }
    // The run of bad blocks of one take from here.
    size_t j = i + 1;
    while (j < tape.blocks.size() && tape.blocks[j].take == tape.blocks[i].take &&
           needs_recording_again(tape, tape.blocks[j]))
      ++j;
    const take_info* info = info_of(takes, tape.blocks[i].take);
    const int32_t rate = info ? info->rate : 44100;
    std::string line = "record again " +
                       clock_seconds(frames_of(tape, i, takes).first, rate, false) + "-" +
                       clock_seconds(frames_of(tape, j - 1, takes).last + 1, rate, true);
    if (takes.size() > 1 && info) line += " of " + shown_text(info->name);
    line += ": ";
    if (j - i <= 3) {
      for (size_t b = i; b < j; ++b) line += (b > i ? ", " : "") + fields[b].label;
    } else {
      line += fields[i].label + " to " + fields[j - 1].label + " (" + std::to_string(j - i) +
              (tape.baud == 1200 ? " records)" : " blocks)");
    }
    spans.emplace_back(2 * i + 1, line);
    i = j;
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (auto& span : spans) lines.push_back(std::move(span.second));
  for (const take_info& info : takes)
    for (std::string& line : capture_report(shown_text(info.name), info.capture))
      lines.push_back(std::move(line));
  return lines;
}

int32_t print_report(std::FILE* out, const combined_tape& tape,
                     const std::vector<take_info>& takes) {
  int32_t lines = 0;
  auto line = [&](const std::string& text) {
    std::fprintf(out, "%s\n", text.c_str());
    ++lines;
  };
  const std::vector<std::string> rows = report_rows(tape, takes);
  if (!rows.empty()) line(report_header());
  for (const std::string& row : rows) line(row);
  for (int32_t lone : tape.lone_takes) {
    const take_info* info = info_of(takes, lone);
    line((info ? shown_text(info->name) : "?") +
         " shares no block with the takes before it: a take of another tape?");
  }
  line(report_summary(tape));
  for (const std::string& advice : report_advice(tape, takes)) line(advice);
  return lines;
}

std::string report_summary(const combined_tape& tape) {
  const size_t n = tape.blocks.size();
  if (tape.baud == 1200) {
    if (n == 0) return "no record found";
    size_t alike = 0, cut = 0;
    for (const kept_block& k : tape.blocks) {
      if (k.verdict == block_verdict::cut_short) ++cut;
      else if (alike_by_every_reading(tape, k)) ++alike;
    }
    const std::string records = std::to_string(n) + (n == 1 ? " record" : " records");
    if (alike == n) return records + " read alike by every reading (no sums at 1200 baud)";
    if (n == 1)
      return cut == 1 ? "1 record, cut short"
                      : "1 record, read alike by " +
                            of_readings(readings_alike(tape, tape.blocks[0]),
                                        tape.blocks[0].readings) +
                            " (no sums at 1200 baud)";
    std::string text = records + ": " + std::to_string(alike) + " read alike by every reading";
    if (n - alike - cut > 0) text += ", " + std::to_string(n - alike - cut) + " by fewer";
    if (cut > 0) text += ", " + std::to_string(cut) + " cut short";
    return text + " (no sums at 1200 baud)";
  }
  if (n == 0) return "no block found";
  int32_t right = 0, repaired = 0, unwritten = 0;
  const std::vector<block300> parsed = parse_300(tape.image).blocks;
  for (size_t i = 0; i < n; ++i) {
    const kept_block& k = tape.blocks[i];
    // A file's block whose name holds a control byte is not written (NAME ERROR): counted apart.
    const bool named = i >= parsed.size() || !parsed[i].is_file_block() ||
                       !tape_name_has_control_byte(parsed[i].name);
    const bool sums_hold =
        k.verdict == block_verdict::sums_right || k.verdict == block_verdict::bits_weighed;
    right += sums_hold && named;
    unwritten += sums_hold && !named;
    repaired += k.verdict == block_verdict::repaired_one_bit ||
                k.verdict == block_verdict::repaired_two_bits;
  }
  // A repaired block is a likely guess, not a block read right: it is counted apart.
  std::string text = formatted("%d of %zu %s read right", right, n, n == 1 ? "block" : "blocks");
  if (repaired > 0) text += formatted(", %d repaired from the sums", repaired);
  if (unwritten > 0) text += formatted(", %d not written: the name holds control bytes", unwritten);
  return text;
}

bool report_file_is_special(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int report_file_create(const std::string& path) {
  // A device or a FIFO that the command line names is what the report is meant for: it is
  // written into. Anything else is replaced by a new file, never written through.
  const int fd = report_file_is_special(path)
                     ? open_retry(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)
                     : replace_file(path);
  if (fd < 0) return -1;
  const std::string header = report_header() + "\n";
  if (write_all(fd, header.data(), header.size())) return fd;
  ::close(fd);
  return -1;
}

bool report_file_add(int fd, const combined_tape& tape, const std::vector<take_info>& takes) {
  std::string text;
  for (const std::string& row : report_rows(tape, takes)) text += row + "\n";
  return write_all(fd, text.data(), text.size());
}
