// The SVG writer: lays a picture's values out as text. Each take is a panel of lanes over one
// time axis, frame 0 at picture_left and the last frame picture_columns pixels to its right:
//
//   heading      name, length, what its blocks came to, its speed
//   marks        a triangle where readings disagreed (black) or a byte was voted (yellow)
//   blocks       a box per block or record, coloured by verdict, with a <title> to hover, and
//                inside it, where it fits, the reading it was kept from where not the standard;
//                a red dashed outline where blocks are missing from a file
//   bursts       the stretches of tone the reading took bytes from
//   level        the tone's level, mirrored about a centre line: dark the quietest 5 ms of each
//                column (what held throughout), light the loudest
//   speed        per cent off the nominal, one point a column, a line broken between bursts
//   time axis    m:ss
//
// The colours of the verdicts are the Okabe-Ito set, told apart with every common kind of colour
// blindness; the boxes of the three bad verdicts carry a black outline as well. Levels are drawn
// as steps of one column, so a take costs a fixed few tens of KB whatever its length; boxes,
// bursts and marks past their caps are drawn in groups (see picture.hpp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>

#include "picture/picture.hpp"
#include "picture/svg_text.hpp"
#include "common/descriptor.hpp"
#include "common/replace_file.hpp"

namespace {

constexpr int32_t width = picture_left + picture_columns + 30;
constexpr int32_t heading_height = 56;
constexpr int32_t panel_height = 272;
constexpr int32_t legend_height = 84;

// Lanes, in pixels from a panel's top.
constexpr int32_t marks_top = 22, marks_height = 10;
constexpr int32_t blocks_top = 34, blocks_height = 28;
constexpr int32_t bursts_top = 66, bursts_height = 6;
constexpr int32_t level_top = 80, level_height = 80;
constexpr int32_t speed_top = 170, speed_height = 60;
constexpr int32_t axis_top = 236;

// At most this many boxes and bursts a take are drawn one by one; past it, runs of neighbours
// share one shape, so that a tape of noise with thousands of false blocks stays small. Marks
// share a shape within a few pixels (mark_pixels).
constexpr size_t max_shapes = 500;

struct verdict_style {
  box_verdict verdict;
  const char* css;     // the class a test or a style sheet can find it by
  const char* colour;
  const char* name;    // for the legend and the heading
  const char* ink;     // of a text inside the box
  bool bad;
  int rank;            // the worst verdict of a group colours it
};

constexpr verdict_style verdict_styles[] = {
    {box_verdict::sums_right, "sums-right", "#009E73", "sums right", "#fff", false, 0},
    {box_verdict::header_sum_wrong, "header-sum-wrong", "#D55E00", "header sum wrong", "#fff", true,
     6},
    {box_verdict::data_sum_wrong, "data-sum-wrong", "#E69F00", "data sum wrong", "#000", true, 5},
    {box_verdict::cut_short, "cut-short", "#CC79A7", "cut short", "#000", true, 4},
    {box_verdict::no_sums, "no-sums", "#56B4E9", "no sums (1200 baud)", "#000", false, 1},
    {box_verdict::not_a_file, "not-a-file", "#BBBBBB", "not a file", "#000", false, 2},
    {box_verdict::elsewhere, "elsewhere", "#0072B2", "read right in another take", "#fff", false,
     3},
    // A guess the sums confirm, not a reading: yellow with a dashed outline, drawn in the
    // legend's second row where some take holds one.
    {box_verdict::repaired, "repaired", "#F0E442", "repaired from the sums", "#000", false, 3},
};

// The outline of a verdict's boxes.
std::string box_stroke(const verdict_style& s) {
  if (s.verdict == box_verdict::repaired)
    return " stroke=\"#000\" stroke-width=\"1\" stroke-dasharray=\"3,2\"";
  return s.bad ? " stroke=\"#000\" stroke-width=\"1.5\"" : " stroke=\"#fff\" stroke-width=\"0.5\"";
}

const verdict_style& style_of(box_verdict v) {
  for (const verdict_style& s : verdict_styles)
    if (s.verdict == v) return s;
  return verdict_styles[0];
}

constexpr const char* level_quiet_colour = "#4D4D4D";
constexpr const char* level_loud_colour = "#BDBDBD";
constexpr const char* burst_colour = "#777777";
constexpr const char* grid_colour = "#E4E4E4";
constexpr const char* disagreement_colour = "#000000";
constexpr const char* vote_colour = "#F0E442";
// Where blocks are missing: an outline, dashed, of nothing, where they should have been.
constexpr const char* missing_colour = "#CC0000";
constexpr const char* missing_stroke = " stroke-width=\"1.5\" stroke-dasharray=\"4,2\"";
constexpr int32_t missing_legend_height = 16;  // the legend's line for them

// The x of a frame of a take.
double frame_x(const picture_take& take, int64_t frame) {
  if (take.frames <= 0) return picture_left;
  const double f = std::clamp<double>(static_cast<double>(frame), 0.0,
                                      static_cast<double>(take.frames));
  return picture_left + f * picture_columns / static_cast<double>(take.frames);
}

// The column a frame falls in.
size_t frame_column(const picture_take& take, int64_t frame) {
  const double x = frame_x(take, frame) - picture_left;
  return static_cast<size_t>(std::clamp(x, 0.0, picture_columns - 1.0));
}

std::string time_span(const picture_take& take, int64_t first, int64_t last) {
  return picture_time(first, take.rate) + " to " + picture_time(last, take.rate);
}

// A run of shapes drawn as one: [begin, end) of n, each group of about n / max_shapes.
struct group {
  size_t begin, end;
};

std::vector<group> groups_of(size_t n) {
  std::vector<group> groups;
  const size_t per = n <= max_shapes ? 1 : (n + max_shapes - 1) / max_shapes;
  for (size_t i = 0; i < n; i += per) groups.push_back({i, std::min(n, i + per)});
  return groups;
}

// The boxes of each verdict go into one group that carries their colour, so that a box costs
// little more than its place and its title.
// A box's source is written inside it where it fits: about 5.5 pixels a letter of 9 pixels.
constexpr double source_letter_width = 5.5;

// What is written inside a box this wide: its tag and its source, else its tag alone, else
// nothing, the longest that fits.
std::string inside_text(const picture_box& b, double width) {
  auto fits = [width](const std::string& t) {
    return !t.empty() && source_letter_width * static_cast<double>(t.size() + 1) <= width;
  };
  const std::string both =
      b.tag.empty() ? b.source : b.source.empty() ? b.tag : b.tag + " " + b.source;
  if (fits(both)) return both;
  return fits(b.tag) ? b.tag : "";
}

// Whether inside_text of a box writes its source.
bool writes_source(const picture_box& b, double width) {
  return !b.source.empty() && inside_text(b, width).size() > b.tag.size();
}

// Whether a take has a box whose source is written inside it.
bool writes_sources(const picture_take& take) {
  if (take.boxes.size() > max_shapes) return false;
  for (const picture_box& b : take.boxes) {
    const double width = frame_x(take, b.last_frame + 1) - frame_x(take, b.first_frame);
    if (writes_source(b, width)) return true;
  }
  return false;
}

void draw_boxes(std::string& svg, const picture_take& take, int32_t top) {
  const std::vector<picture_box>& boxes = take.boxes;
  std::array<std::string, std::size(verdict_styles)> drawn;
  std::string sources, tags;
  for (const group& g : groups_of(boxes.size())) {
    const picture_box& first = boxes[g.begin];
    int64_t first_frame = first.first_frame, last_frame = first.last_frame;
    const verdict_style* worst = &style_of(first.verdict);
    std::array<size_t, std::size(verdict_styles)> counts{};
    for (size_t i = g.begin; i < g.end; ++i) {
      first_frame = std::min(first_frame, boxes[i].first_frame);
      last_frame = std::max(last_frame, boxes[i].last_frame);
      const verdict_style& s = style_of(boxes[i].verdict);
      if (s.rank > worst->rank) worst = &s;
      ++counts[static_cast<size_t>(&s - verdict_styles)];
    }
    std::string title;
    if (g.end - g.begin == 1) {
      title = first.label + ": " + first.note;
    } else {
      title = std::to_string(g.end - g.begin) + " blocks drawn as one, from " + first.label +
              " to " + boxes[g.end - 1].label + ":";
      for (size_t k = 0; k < counts.size(); ++k)
        if (counts[k] > 0)
          title += " " + std::to_string(counts[k]) + " " + verdict_styles[k].name + ",";
      title.pop_back();
    }
    title += "; " + time_span(take, first_frame, last_frame);
    const double x0 = frame_x(take, first_frame), x1 = frame_x(take, last_frame + 1);
    const std::string inside = g.end - g.begin == 1 ? inside_text(first, x1 - x0) : "";
    if (!inside.empty())
      (writes_source(first, x1 - x0) ? sources : tags) +=
          "<text x=\"" + svg_number(x0 + 3) + "\" y=\"" + std::to_string(top + blocks_top + 10) +
          "\" fill=\"" + worst->ink + "\">" + svg_text(inside) + "</text>\n";
    drawn[static_cast<size_t>(worst - verdict_styles)] +=
        "<rect class=\"box " + std::string(worst->css) + "\" x=\"" + svg_number(x0) +
        "\" y=\"" + std::to_string(top + blocks_top) + "\" width=\"" +
        svg_number(std::max(1.0, x1 - x0)) + "\" height=\"" + std::to_string(blocks_height) +
        "\"><title>" + svg_text(title) + "</title></rect>\n";
  }
  for (size_t k = 0; k < drawn.size(); ++k) {
    if (drawn[k].empty()) continue;
    const verdict_style& s = verdict_styles[k];
    svg += "<g fill=\"" + std::string(s.colour) + "\"" + box_stroke(s) + ">\n" + drawn[k] +
           "</g>\n";
  }
  // Over the boxes, and no target of the pointer: hovering over a text shows its box's title.
  if (!tags.empty())
    svg += "<g class=\"tag\" font-size=\"9\" pointer-events=\"none\">\n" + tags + "</g>\n";
  if (!sources.empty())
    svg += "<g class=\"source\" font-size=\"9\" pointer-events=\"none\">\n" + sources + "</g>\n";
}

// The gaps where blocks are missing, across the blocks lane (at least 3 pixels wide), each with
// a title naming them; past max_shapes, runs of neighbours share one outline.
void draw_gaps(std::string& svg, const picture_take& take, int32_t top) {
  const std::vector<picture_gap>& gaps = take.gaps;
  if (gaps.empty()) return;
  svg += "<g class=\"missing\" fill=\"none\" stroke=\"" + std::string(missing_colour) + "\"" +
         missing_stroke + " pointer-events=\"all\">\n";
  for (const group& g : groups_of(gaps.size())) {
    const picture_gap& first = gaps[g.begin];
    const picture_gap& last = gaps[g.end - 1];
    std::string title = g.end - g.begin == 1
                            ? "missing: " + first.label
                            : std::to_string(g.end - g.begin) + " gaps drawn as one, from " +
                                  first.label + " to " + last.label + ": missing";
    const std::string from = picture_time(first.first_frame, take.rate);
    const std::string to = picture_time(last.last_frame, take.rate);
    title += from == to ? "; at " + from : "; " + from + " to " + to;
    double x0 = frame_x(take, first.first_frame), x1 = frame_x(take, last.last_frame);
    if (x1 - x0 < 3.0) {
      x0 = (x0 + x1) / 2.0 - 1.5;
      x1 = x0 + 3.0;
    }
    svg += "<rect class=\"gap\" x=\"" + svg_number(x0) + "\" y=\"" +
           std::to_string(top + blocks_top) + "\" width=\"" + svg_number(x1 - x0) +
           "\" height=\"" + std::to_string(blocks_height) + "\"><title>" + svg_text(title) +
           "</title></rect>\n";
  }
  svg += "</g>\n";
}

void draw_bursts(std::string& svg, const picture_take& take, int32_t top) {
  const std::vector<picture_burst>& bursts = take.bursts;
  if (bursts.empty()) return;
  svg += "<g fill=\"" + std::string(burst_colour) + "\">\n";
  for (const group& g : groups_of(bursts.size())) {
    int64_t first = bursts[g.begin].first_frame, last = bursts[g.begin].last_frame, bytes = 0;
    for (size_t i = g.begin; i < g.end; ++i) {
      first = std::min(first, bursts[i].first_frame);
      last = std::max(last, bursts[i].last_frame);
      bytes += bursts[i].bytes;
    }
    const std::string what = g.end - g.begin == 1
                                 ? "burst of "
                                 : std::to_string(g.end - g.begin) + " bursts drawn as one, ";
    const double x0 = frame_x(take, first), x1 = frame_x(take, last + 1);
    svg += "<rect class=\"burst\" x=\"" + svg_number(x0) + "\" y=\"" +
           std::to_string(top + bursts_top) + "\" width=\"" + svg_number(std::max(1.0, x1 - x0)) +
           "\" height=\"" + std::to_string(bursts_height) + "\"><title>" +
           svg_text(what + std::to_string(bytes) + " bytes; " + time_span(take, first, last)) +
           "</title></rect>\n";
  }
  svg += "</g>\n";
}

// One triangle a kind in each stretch of mark_pixels: the first place's note, and how many there
// are.
constexpr int32_t mark_pixels = 4;

void draw_marks(std::string& svg, const picture_take& take, int32_t top) {
  struct place {
    int64_t count = 0;
    const picture_mark* first = nullptr;
  };
  std::map<std::pair<int, size_t>, place> places;
  for (const picture_mark& m : take.marks) {
    place& p = places[{static_cast<int>(m.kind), frame_column(take, m.frame) / mark_pixels}];
    if (p.count == 0 || m.frame < p.first->frame) p.first = &m;
    p.count += std::max<int64_t>(1, m.count);
  }
  for (const mark_kind kind : {mark_kind::disagreement, mark_kind::vote}) {
    const bool vote = kind == mark_kind::vote;
    std::string drawn;
    for (const auto& [key, p] : places) {
      if (key.first != static_cast<int>(kind)) continue;
      const double x = frame_x(take, p.first->frame);
      std::string title = (vote ? "byte voted at " : "readings disagree at ") +
                          picture_time(p.first->frame, take.rate);
      if (!p.first->note.empty()) title += ": " + p.first->note;
      if (p.count > 1) title += " (and " + std::to_string(p.count - 1) + " more here)";
      drawn += "<path class=\"mark " + std::string(vote ? "vote" : "disagreement") + "\" d=\"M" +
               svg_number(x - 4) + "," + std::to_string(top + marks_top) + "h8l-4," +
               std::to_string(marks_height) + "z\"><title>" + svg_text(title) + "</title></path>\n";
    }
    if (drawn.empty()) continue;
    svg += "<g fill=\"" + std::string(vote ? vote_colour : disagreement_colour) +
           "\" stroke=\"#000\" stroke-width=\"0.6\">\n" + drawn + "</g>\n";
  }
}

// The level as one closed outline: the top edge left to right in steps of a column, the bottom
// edge (its mirror) back.
std::string level_outline(const std::vector<level_column>& levels, bool loud, double scale,
                          double centre) {
  const double half = level_height / 2.0 - 1.0;
  auto value = [&](size_t c) {
    return std::min(1.0, (loud ? levels[c].loud : levels[c].quiet) * scale) * half;
  };
  // A run of columns at one height is one step.
  std::string d = "M" + std::to_string(picture_left) + "," + svg_number(centre);
  auto edge = [&](double sign, auto columns) {
    std::string y_before;
    int run = 0;
    for (size_t c : columns) {
      const std::string y = svg_number(centre - sign * value(c));
      if (y != y_before && run != 0) {
        d += "h" + std::to_string(sign > 0 ? run : -run);
        run = 0;
      }
      if (y != y_before) d += "V" + y;
      y_before = y;
      ++run;
    }
    if (run != 0) d += "h" + std::to_string(sign > 0 ? run : -run);
  };
  std::vector<size_t> forward(levels.size());
  for (size_t c = 0; c < forward.size(); ++c) forward[c] = c;
  edge(1.0, forward);
  d += "V" + svg_number(centre);
  edge(-1.0, std::vector<size_t>(forward.rbegin(), forward.rend()));
  return d + "z";
}

void draw_level(std::string& svg, const picture_take& take, int32_t top) {
  const double centre = top + level_top + level_height / 2.0;
  float loudest = 0.0f;
  for (const level_column& c : take.levels) loudest = std::max(loudest, c.loud);
  const std::string label_y = std::to_string(top + level_top + 12);
  if (take.levels.empty() || loudest <= 0.0f) {
    svg += "<text x=\"" + std::to_string(picture_left + 6) + "\" y=\"" + label_y +
           "\" fill=\"#555\">" +
           (take.levels.empty() ? "level not known: the recording could not be read again"
                                : "silence throughout") +
           "</text>\n";
  } else {
    const double scale = 1.0 / loudest;
    svg += "<path class=\"level loud\" d=\"" + level_outline(take.levels, true, scale, centre) +
           "\" fill=\"" + level_loud_colour + "\"/>\n";
    svg += "<path class=\"level quiet\" d=\"" + level_outline(take.levels, false, scale, centre) +
           "\" fill=\"" + level_quiet_colour + "\"/>\n";
    // The level is drawn to the height of the lane; what that height stands for is told beside
    // the lane's name.
    char top_label[64];
    std::snprintf(top_label, sizeof top_label, "top: %.0f %% of", loudest * 100.0);
    const int32_t y = top + level_top + level_height / 2 + 18;
    svg += "<text x=\"10\" y=\"" + std::to_string(y) + "\" font-size=\"9\" fill=\"#555\">" +
           top_label + "</text><text x=\"10\" y=\"" + std::to_string(y + 11) +
           "\" font-size=\"9\" fill=\"#555\">full scale</text>\n";
  }
  svg += "<line x1=\"" + std::to_string(picture_left) + "\" y1=\"" + svg_number(centre) +
         "\" x2=\"" + std::to_string(picture_left + picture_columns) + "\" y2=\"" +
         svg_number(centre) + "\" stroke=\"#999\" stroke-width=\"0.5\"/>\n";
}

// The median speed of a take's readings, 1 when it has none.
double median_speed(const picture_take& take) {
  if (take.speeds.empty()) return 1.0;
  std::vector<float> v;
  for (const speed_reading& s : take.speeds) v.push_back(s.speed);
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void draw_speed(std::string& svg, const picture_take& take, int32_t top) {
  // One point a column, the median of the readings in it; a line runs on only while the readings
  // follow each other within a quarter of a second (within a burst).
  struct point {
    size_t column;
    double deviation;  // per cent
    bool joined;       // to the point before
  };
  std::vector<point> points;
  const int64_t join_frames = std::max<int64_t>(1, take.rate / 4);
  double largest = 0.0;
  for (size_t i = 0; i < take.speeds.size();) {
    const size_t column = frame_column(take, take.speeds[i].frame);
    const bool joined = i > 0 && take.speeds[i].frame - take.speeds[i - 1].frame <= join_frames;
    std::vector<float> in_column;
    for (; i < take.speeds.size() && frame_column(take, take.speeds[i].frame) == column; ++i)
      in_column.push_back(take.speeds[i].speed);
    std::nth_element(in_column.begin(),
                     in_column.begin() + static_cast<ptrdiff_t>(in_column.size() / 2),
                     in_column.end());
    const double deviation = (in_column[in_column.size() / 2] - 1.0) * 100.0;
    if (!std::isfinite(deviation)) continue;
    points.push_back({column, deviation, joined && !points.empty()});
    largest = std::max(largest, std::fabs(deviation));
  }
  // The scale: +-2, 5 or 10 %, the smallest that holds every point; past 10 % points stay at the
  // edge.
  const double range = largest <= 2.0 ? 2.0 : largest <= 5.0 ? 5.0 : 10.0;
  const double middle = top + speed_top + speed_height / 2.0;
  auto y_of = [&](double deviation) {
    return middle - std::clamp(deviation, -range, range) / range * (speed_height / 2.0 - 2.0);
  };
  for (double at : {-range, 0.0, range}) {
    const std::string y = svg_number(y_of(at));
    svg += "<line x1=\"" + std::to_string(picture_left) + "\" y1=\"" + y + "\" x2=\"" +
           std::to_string(picture_left + picture_columns) + "\" y2=\"" + y +
           "\" stroke=\"#999\" stroke-width=\"0.5\"" +
           (at == 0.0 ? "" : " stroke-dasharray=\"3,3\"") + "/>\n";
    char label[32];
    std::snprintf(label, sizeof label, "%+.0f %%", at);
    svg += "<text x=\"" + std::to_string(picture_left - 6) + "\" y=\"" + svg_number(y_of(at) + 4) +
           "\" text-anchor=\"end\" font-size=\"10\">" + (at == 0.0 ? "0 %" : label) + "</text>\n";
  }
  if (points.empty()) {
    svg += "<text x=\"" + std::to_string(picture_left + 6) + "\" y=\"" +
           std::to_string(top + speed_top + 12) +
           "\" fill=\"#555\">no speed measured</text>\n";
    return;
  }
  std::string d;
  for (const point& p : points) {
    d += p.joined ? "L" : "M";
    d += svg_number(picture_left + p.column + 0.5) + "," + svg_number(y_of(p.deviation));
    if (!p.joined) d += "h0.01";  // a lone point still shows
  }
  svg += "<path class=\"speed\" d=\"" + d +
         "\" fill=\"none\" stroke=\"#000\" stroke-width=\"1.2\" stroke-linecap=\"round\"/>\n";
}

// Ticks at a round step that gives at most a dozen of them.
void draw_axis(std::string& svg, const picture_take& take, int32_t top) {
  const double seconds = take.rate > 0 ? static_cast<double>(take.frames) / take.rate : 0.0;
  constexpr int32_t steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
  int64_t step = steps[std::size(steps) - 1];
  for (int32_t s : steps)
    if (seconds / s <= 12.0) {
      step = s;
      break;
    }
  while (seconds / static_cast<double>(step) > 12.0) step *= 2;
  const int32_t y = top + axis_top;
  svg += "<line x1=\"" + std::to_string(picture_left) + "\" y1=\"" + std::to_string(y) +
         "\" x2=\"" + std::to_string(picture_left + picture_columns) + "\" y2=\"" +
         std::to_string(y) + "\" stroke=\"#000\"/>\n";
  for (int64_t t = 0; static_cast<double>(t) <= seconds; t += step) {
    const double x = frame_x(take, t * take.rate);
    const std::string xs = svg_number(x);
    svg += "<line x1=\"" + xs + "\" y1=\"" + std::to_string(top + marks_top) + "\" x2=\"" + xs +
           "\" y2=\"" + std::to_string(y) + "\" stroke=\"" + grid_colour + "\"/>\n";
    svg += "<line x1=\"" + xs + "\" y1=\"" + std::to_string(y) + "\" x2=\"" + xs + "\" y2=\"" +
           std::to_string(y + 4) + "\" stroke=\"#000\"/>\n";
    char label[32];
    std::snprintf(label, sizeof label, "%lld:%02lld", static_cast<long long>(t / 60),
                  static_cast<long long>(t % 60));
    svg += "<text x=\"" + xs + "\" y=\"" + std::to_string(y + 16) +
           "\" text-anchor=\"middle\" font-size=\"10\">" + label + "</text>\n";
  }
}

std::string heading(const picture_take& take) {
  std::string text = take.name + ", " + picture_time(take.frames, take.rate) + ": ";
  std::array<size_t, std::size(verdict_styles)> counts{};
  for (const picture_box& b : take.boxes)
    ++counts[static_cast<size_t>(&style_of(b.verdict) - verdict_styles)];
  text += std::to_string(take.boxes.size()) + (take.boxes.size() == 1 ? " block" : " blocks");
  for (size_t k = 0; k < counts.size(); ++k)
    if (counts[k] > 0)
      text += ", " + std::to_string(counts[k]) + " " + verdict_styles[k].name;
  int64_t missing = 0;
  for (const picture_gap& g : take.gaps) missing += g.blocks;
  if (missing > 0) text += ", " + std::to_string(missing) + " missing";
  if (take.not_found > 0)
    text += "; " + std::to_string(take.not_found) +
            (take.not_found == 1 ? " block" : " blocks") + " of the merged tape not found here";
  if (!take.speeds.empty()) {
    char speed[64];
    std::snprintf(speed, sizeof speed, "; speed %+.1f %% (median)",
                  (median_speed(take) - 1.0) * 100.0);
    text += speed;
  }
  return text;
}

void draw_take(std::string& svg, const picture_take& take, int32_t top) {
  svg += "<g class=\"take\">\n";
  svg += "<text x=\"10\" y=\"" + std::to_string(top + 14) + "\" font-weight=\"bold\">" +
         svg_text(heading(take)) + "</text>\n";
  const std::pair<int32_t, const char*> lanes[] = {{blocks_top + 18, "blocks"},
                                                   {bursts_top + 7, "bursts"},
                                                   {level_top + level_height / 2 + 4, "level"},
                                                   {speed_top + 12, "speed"}};
  for (const auto& [y, name] : lanes)
    svg += "<text x=\"10\" y=\"" + std::to_string(top + y) + "\" font-size=\"11\">" + name +
           "</text>\n";
  draw_axis(svg, take, top);
  draw_level(svg, take, top);
  draw_speed(svg, take, top);
  draw_bursts(svg, take, top);
  draw_boxes(svg, take, top);
  draw_gaps(svg, take, top);
  draw_marks(svg, take, top);
  svg += "</g>\n";
}

// The legend: every verdict a box of a single reading can have, and what only a combiner of
// readings draws (boxes read right in another take, marks, the readings blocks were kept from)
// where the picture holds it.
void draw_legend(std::string& svg, int32_t top, const picture_layout& layout) {
  const bool elsewhere = layout.elsewhere, disagreements = layout.disagreements,
             votes = layout.votes, sources = layout.sources;
  svg += "<g class=\"legend\" font-size=\"11\">\n";
  int32_t x = 10;
  for (const verdict_style& s : verdict_styles) {
    if (s.verdict == box_verdict::elsewhere && !elsewhere) continue;
    if (s.verdict == box_verdict::repaired) continue;
    svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(top) +
           "\" width=\"14\" height=\"12\" fill=\"" + s.colour + "\"" +
           (s.bad ? " stroke=\"#000\" stroke-width=\"1.5\"" : "") + "/>";
    svg += "<text x=\"" + std::to_string(x + 19) + "\" y=\"" + std::to_string(top + 10) + "\">" +
           s.name + "</text>\n";
    x += 150;
  }
  const int32_t y = top + 24;
  const std::string ys = std::to_string(y), text_y = std::to_string(y + 10);
  svg += "<rect x=\"10\" y=\"" + ys + "\" width=\"14\" height=\"12\" fill=\"" +
         level_quiet_colour + "\"/><text x=\"29\" y=\"" + text_y +
         "\">level held throughout a column (quietest 5 ms)</text>\n";
  svg += "<rect x=\"310\" y=\"" + ys + "\" width=\"14\" height=\"12\" fill=\"" +
         level_loud_colour + "\"/><text x=\"329\" y=\"" + text_y + "\">loudest 5 ms</text>\n";
  svg += "<rect x=\"460\" y=\"" + ys + "\" width=\"14\" height=\"6\" fill=\"" +
         burst_colour + "\"/><text x=\"479\" y=\"" + text_y + "\">burst of tone read</text>\n";
  x = 610;
  if (disagreements) {
    svg += "<path d=\"M" + std::to_string(x) + "," + ys + "h12l-6,10z\" fill=\"" +
           disagreement_colour + "\"/><text x=\"" + std::to_string(x + 19) + "\" y=\"" +
           text_y + "\">readings disagree</text>\n";
    x += 150;
  }
  if (votes) {
    svg += "<path d=\"M" + std::to_string(x) + "," + ys + "h12l-6,10z\" fill=\"" + vote_colour +
           "\" stroke=\"#000\" stroke-width=\"0.6\"/><text x=\"" + std::to_string(x + 19) +
           "\" y=\"" + text_y + "\">byte voted</text>\n";
    x += 150;
  }
  if (layout.repaired) {
    const verdict_style& s = style_of(box_verdict::repaired);
    svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + ys +
           "\" width=\"14\" height=\"12\" fill=\"" + s.colour + "\"" + box_stroke(s) +
           "/><text x=\"" + std::to_string(x + 19) + "\" y=\"" + text_y + "\">" + s.name +
           "</text>\n";
  }
  svg += "<text x=\"10\" y=\"" + std::to_string(y + 32) +
         "\">Speed: per cent off the nominal, as the decoder timed the tone. A number in a box: "
         "its block's. Hover over a box for its listing and verdict.</text>\n";
  if (sources)
    svg += "<text x=\"10\" y=\"" + std::to_string(y + 48) +
           "\">A name in a box: the reading it was kept from, where not the standard one; vote: "
           "put together byte by byte from what the readings or takes agree on.</text>\n";
  if (layout.missing) {
    const int32_t line = y + (sources ? 64 : 48);
    svg += "<rect x=\"10\" y=\"" + std::to_string(line - 10) +
           "\" width=\"14\" height=\"12\" fill=\"none\" stroke=\"" + missing_colour + "\"" +
           missing_stroke + "/><text x=\"29\" y=\"" + std::to_string(line) +
           "\">blocks missing from a file: where they should have been</text>\n";
  }
  svg += "</g>\n";
}

}  // namespace

std::string picture_time(int64_t frame, int32_t rate) {
  const int64_t ms = rate > 0 ? std::max<int64_t>(frame, 0) * 1000 / rate : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", static_cast<long long>(ms / 60000),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return text;
}

void picture_add_take(picture_layout& layout, const picture_take& take) {
  const int64_t top = heading_height + panel_height * layout.takes;
  draw_take(layout.panels, take, static_cast<int32_t>(top));
  ++layout.takes;
  layout.sources = layout.sources || writes_sources(take);
  for (const picture_box& b : take.boxes) {
    layout.elsewhere |= b.verdict == box_verdict::elsewhere;
    layout.repaired |= b.verdict == box_verdict::repaired;
  }
  for (const picture_mark& m : take.marks)
    (m.kind == mark_kind::vote ? layout.votes : layout.disagreements) = true;
  layout.missing = layout.missing || !take.gaps.empty();
}

namespace {

// What comes before the panels: the document, its size, the title and the heading.
std::string picture_head(const picture_layout& layout) {
  const int64_t height = heading_height + panel_height * layout.takes + legend_height +
                         (layout.missing ? missing_legend_height : 0);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) +
         " " + std::to_string(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + svg_text(layout.title + ": " + layout.reading) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  svg += "<text x=\"10\" y=\"22\" font-size=\"16\" font-weight=\"bold\">" +
         svg_text(layout.title) + "</text>\n";
  svg += "<text x=\"10\" y=\"40\">" + svg_text(layout.reading) + "</text>\n";
  return svg;
}

// What comes after them: the legend and the document's end.
std::string picture_tail(const picture_layout& layout) {
  std::string svg;
  const int64_t top = heading_height + panel_height * layout.takes;
  draw_legend(svg, static_cast<int32_t>(top + 4), layout);
  svg += "</svg>\n";
  return svg;
}

picture_layout layout_of(const tape_picture& picture) {
  picture_layout layout{picture.title, picture.reading};
  for (const picture_take& take : picture.takes) picture_add_take(layout, take);
  return layout;
}

}  // namespace

std::string picture_svg(const picture_layout& layout) {
  return picture_head(layout) + layout.panels + picture_tail(layout);
}

std::string picture_svg(const tape_picture& picture) { return picture_svg(layout_of(picture)); }

int32_t write_picture(const std::string& path, const picture_layout& layout) {
  const std::string head = picture_head(layout), tail = picture_tail(layout);
  if (!write_file_over(path, {head, layout.panels, tail})) return -1;
  const size_t size = head.size() + layout.panels.size() + tail.size();
  return static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
}

int32_t write_picture(const std::string& path, const tape_picture& picture) {
  return write_picture(path, layout_of(picture));
}
