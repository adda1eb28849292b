// The report of a combined or merged tape: after the listing, one line per block or record, and
// a summary. Fields are separated by tabs (the listing text has one of its own):
//
//   RAND  .B.1<TAB>1000 256<TAB>0:01.000-0:13.392<TAB>sums right<TAB>standard<TAB>side-a.wav<TAB>3 of 3 readings agree
//
//   listing text   as the listing prints it (300 baud: name.number, address, data bytes; text
//                  blocks with their sequence byte; 1200 baud: name, main start and length,
//                  extra start and length), for every block, listed or not
//   span           from the start bit of its sync byte to the end of its last byte, in its
//                  recording, m:ss.mmm
//   verdict        sums right, header sum wrong, data sum wrong, header and data sums wrong,
//                  cut short, no sums (1200 baud)
//   source         the reading it was kept whole from, or "vote, mostly <reading>" where it came
//                  from the byte-by-byte vote, or "vote of <n> takes"
//   take           the recording it came from
//   agreement      "<k> of <n> readings agree": the fewest readings that read any one of its
//                  bytes alike, of the readings made; then ", <d> bytes disputed" where some
//                  readings read a byte otherwise
//   takes          (-merge only) "in <k> of <n> takes"
//
// Blocks missing from a 300-baud file (see find_missing_300) get a line of their own before the
// block after them: the blocks, where they would lie, the stretch of the recording between their
// neighbours, "missing" and the take:
//
//   RAND  .B.2<TAB>1100-11ff<TAB>0:13.392-0:16.777<TAB>missing<TAB>side-a.wav
//
// Tape names are shown as the listing shows them, control bytes in caret notation.
#include <cinttypes>
#include <string>

#include "recovery/recovery.hpp"
#include "tapeformat/block300.hpp"
#include "tapeformat/record1200.hpp"

namespace {

std::string listing_300(const block300& b) {
  char line[64];
  const int number = b.type == block300_type_text ? b.sequence : b.number;
  std::snprintf(line, sizeof line, ".%d\t%04x %zu", number, unsigned{b.address}, b.data.size());
  return tape_name_caret_text(b.name) + line;
}

std::string listing_1200(const record1200& r) {
  char line[64];
  std::snprintf(line, sizeof line, "\t%04x %d %04x %d", unsigned{r.main_start}, r.main_length,
                static_cast<unsigned>(r.extra_first), r.extra_length);
  return tape_name_caret_text(r.name) + line;
}

std::string clock_time(int64_t frame, int32_t rate) {
  const int64_t ms = rate > 0 ? (frame * 1000 + rate / 2) / rate : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 60000,
                ms / 1000 % 60, ms % 1000);
  return text;
}

const char* way_name(const std::vector<take_info>& takes, int32_t take, int32_t reading) {
  if (take < 0 || static_cast<size_t>(take) >= takes.size()) return "?";
  const std::vector<reading_way>& ways = takes[static_cast<size_t>(take)].ways;
  if (reading < 0 || static_cast<size_t>(reading) >= ways.size()) return "?";
  return reading_way_name(ways[static_cast<size_t>(reading)]);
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
  }
  return "?";
}

int32_t print_report(std::FILE* out, const combined_tape& tape,
                     const std::vector<take_info>& takes) {
  std::vector<std::string> listings;
  std::vector<missing300> missing;
  if (tape.baud == 300) {
    const parsed300 parsed = parse_300(tape.image);
    for (const block300& b : parsed.blocks) listings.push_back(listing_300(b));
    missing = find_missing_300(parsed.blocks);
  } else if (tape.baud == 1200) {
    for (const record1200& r : parse_1200(tape.image).records) listings.push_back(listing_1200(r));
  }
  auto take_rate = [&](size_t t) { return t < takes.size() ? takes[t].rate : 44100; };

  int32_t lines = 0;
  auto next_missing = missing.begin();
  for (size_t i = 0; i < tape.blocks.size(); ++i) {
    const kept_block& k = tape.blocks[i];
    const size_t t = static_cast<size_t>(k.take);
    const int32_t rate = take_rate(t);
    // Blocks lost between two: where they would lie and the stretch of the recording between
    // their neighbours, when both come from one take.
    for (; next_missing != missing.end() && next_missing->before == i; ++next_missing) {
      const kept_block& previous = tape.blocks[next_missing->after];
      const std::string span =
          previous.take == k.take
              ? clock_time(previous.end_frame, rate) + "-" + clock_time(k.first_frame, rate)
              : "?";
      std::fprintf(out, "%s\t%s\t%s\tmissing\t%s\n", missing300_blocks(*next_missing).c_str(),
                   missing300_place(*next_missing).c_str(), span.c_str(),
                   t < takes.size() ? takes[t].name.c_str() : "?");
      ++lines;
    }
    std::string source;
    if (k.several_takes)
      source = "vote of " + std::to_string(k.takes_with_it) + " takes";
    else if (k.reading == from_vote)
      source = std::string("vote, mostly ") + way_name(takes, k.take, k.closest);
    else
      source = way_name(takes, k.take, k.reading);
    std::string agreement = std::to_string(k.agreeing) + " of " + std::to_string(k.readings) +
                            " readings agree";
    if (k.disputed > 0)
      agreement += ", " + std::to_string(k.disputed) + (k.disputed == 1 ? " byte" : " bytes") +
                   " disputed";
    if (takes.size() > 1)
      agreement += "\tin " + std::to_string(k.takes_with_it) + " of " +
                   std::to_string(takes.size()) + " takes";
    std::fprintf(out, "%s\t%s-%s\t%s\t%s\t%s\t%s\n",
                 i < listings.size() ? listings[i].c_str() : "?",
                 clock_time(k.first_frame, rate).c_str(), clock_time(k.end_frame, rate).c_str(),
                 block_verdict_text(k.verdict), source.c_str(),
                 t < takes.size() ? takes[t].name.c_str() : "?", agreement.c_str());
    ++lines;
  }
  for (int32_t lone : tape.lone_takes) {
    const size_t t = static_cast<size_t>(lone);
    std::fprintf(out, "%s shares no block with the takes before it: a take of another tape?\n",
                 t < takes.size() ? takes[t].name.c_str() : "?");
    ++lines;
  }
  std::fprintf(out, "%s\n", report_summary(tape).c_str());
  return lines + 1;
}

std::string report_summary(const combined_tape& tape) {
  int32_t right = 0;
  for (const kept_block& k : tape.blocks) {
    const bool alike = k.verdict == block_verdict::no_sums && k.disputed == 0;
    if (k.verdict == block_verdict::sums_right || alike) ++right;
  }
  const size_t n = tape.blocks.size();
  char line[96];
  if (tape.baud == 1200) {
    if (n == 0) return "no record found";
    std::snprintf(line, sizeof line,
                  "%d of %zu %s read alike by every reading (no sums at 1200 baud)", right, n,
                  n == 1 ? "record" : "records");
  } else {
    if (n == 0) return "no block found";
    std::snprintf(line, sizeof line, "%d of %zu %s read right", right, n,
                  n == 1 ? "block" : "blocks");
  }
  return line;
}
