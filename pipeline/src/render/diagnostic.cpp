#include "kestrix/pipeline/render/diagnostic.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "glyphs.hpp"
#include "kestrix/pipeline/render/markup.hpp"
#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::render {
namespace {

constexpr std::size_t kTabColumns = 4;
constexpr char32_t kUnderscore = U'_';
constexpr char32_t kBar = U'|';

// A line wider than this many columns is drawn as a window around its first mark, cut with
// kCut at either side: a report about the end of a very long line stays a few lines long.
constexpr std::size_t kLineColumns = 120;
// The columns a window keeps before the first mark of its line, at most.
constexpr std::size_t kLeftContext = 40;
constexpr std::string_view kCut = "...";

// One character of a source line as it is drawn.
struct SourceChar {
  std::size_t byte;    // offset in the source
  std::size_t length;  // bytes in the source
  std::string drawn;
  std::size_t columns;
};

SourceChar draw_char(std::string_view source, std::size_t byte, std::size_t end) {
  const std::size_t length = character_length(source.substr(byte, end - byte));
  const utf8::Decoded decoded = utf8::decode_next(source.substr(byte, length));
  const char32_t c = decoded.valid ? decoded.code_point : utf8::kReplacement;
  if (c == U'\t') return {byte, length, std::string(kTabColumns, ' '), kTabColumns};
  if (is_control(c)) return {byte, length, utf8::encode(std::u32string(1, utf8::kReplacement)), 1};
  return {byte, length, utf8::encode(std::u32string(1, c)),
          static_cast<std::size_t>(unicode::column_width(c))};
}

// The part of a source line that is drawn: all of it, or a window cut at one side or both.
struct LineView {
  std::size_t first = 0;  // byte offset of the first character drawn
  std::size_t end = 0;    // byte offset after the last one
  bool cut_start = false;
  bool cut_end = false;
  std::vector<SourceChar> chars;

  // The drawn column of a byte offset; an offset inside a character counts as its start. Offsets
  // before a window fall on its opening cut, those after it past its closing one.
  std::size_t column_of(std::size_t byte) const {
    if (byte < first) return 0;
    std::size_t column = cut_start ? kCut.size() : 0;
    for (const SourceChar& c : chars) {
      if (c.byte + c.length > byte) return column;
      column += c.columns;
    }
    return cut_end && byte > end ? column + kCut.size() : column;
  }
};

// The line drawn whole when it fits in kLineColumns, otherwise a window from kLeftContext columns
// before `anchor`. Decodes no more of the line than it draws.
LineView view_line(const SourceIndex& index, std::size_t line, std::size_t anchor) {
  const std::string_view source = index.source();
  const std::size_t start = index.line_start(line);
  const std::size_t end = index.line_end(line);
  LineView view{start, start, false, false, {}};
  auto fill = [&](std::size_t room) {
    std::size_t columns = 0;
    while (view.end < end) {
      SourceChar c = draw_char(source, view.end, end);
      if (columns + c.columns > room) break;
      columns += c.columns;
      view.end += c.length;
      view.chars.push_back(std::move(c));
    }
  };
  fill(kLineColumns);
  if (view.end == end) return view;

  const std::size_t line_characters = index.characters_before(start);
  const std::size_t anchor_characters = index.characters_before(std::clamp(anchor, start, end));
  view.first =
      index.byte_of_character(std::max(anchor_characters, line_characters + kLeftContext) - kLeftContext);
  // Those characters may be wider than a column each (tabs, wide letters): drop the first ones
  // until the rest fit.
  std::vector<SourceChar> context;
  std::size_t context_columns = 0;
  for (std::size_t byte = view.first; byte < anchor && byte < end; byte += context.back().length) {
    context.push_back(draw_char(source, byte, end));
    context_columns += context.back().columns;
  }
  for (std::size_t i = 0; context_columns > kLeftContext; ++i) {
    context_columns -= context[i].columns;
    view.first += context[i].length;
  }
  view.cut_start = view.first > start;
  view.end = view.first;
  view.chars.clear();
  fill(kLineColumns - kCut.size() * (view.cut_start ? 2 : 1));
  view.cut_end = view.end < end;
  return view;
}

// Where a byte offset lies: its line and its drawn column (0-based).
struct Position {
  std::size_t line = 0;
  std::size_t byte = 0;
  std::size_t column = 0;  // set once the line's view is known
};

std::string single_line(std::string_view text) {
  std::string out = sanitized(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

TextStyle color_style(LabelColor color) {
  return {.bold = true, .foreground = color == LabelColor::Red ? ColorName::Red : ColorName::Blue};
}

const TextStyle kGutterStyle{.bold = true, .foreground = ColorName::Blue};

// A label placed on the drawn lines.
struct Placed {
  const Label* label;
  Position start;
  Position end;          // exclusive, on the line of the span's last character
  std::size_t lane = 0;  // for a span over several lines

  bool multi_line() const { return start.line != end.line; }
  std::size_t end_column() const { return std::max(end.column, start.column + 1); }
};

// One annotation row under a source line: marks by drawn column, then a message.
struct Row {
  std::vector<std::optional<Glyph>> cells;
  std::string message;
  TextStyle message_style;

  void put(std::size_t column, char32_t c, const TextStyle& style) {
    if (cells.size() <= column) cells.resize(column + 1);
    cells[column] = Glyph{c, 1, style};
  }
};

class DiagnosticDrawer {
 public:
  DiagnosticDrawer(const Diagnostic& diagnostic, const SourceIndex& index)
      : diagnostic_(diagnostic), index_(index) {
    if (diagnostic.labels.empty()) {
      unlabelled_ = Label{diagnostic.primary, "", LabelColor::Red};
      place(*unlabelled_);
    }
    for (const Label& label : diagnostic.labels) place(label);
    view_marked_lines();
  }

  std::vector<StyledText> draw() {
    const Position location = position_of(clamp(diagnostic_.primary.start));
    const std::size_t location_character =
        index_.characters_before(std::min(location.byte, index_.line_end(location.line))) -
        index_.characters_before(index_.line_start(location.line));
    std::set<std::size_t> shown;
    for (const auto& [line, view] : views_) shown.insert(line);
    gutter_ = std::to_string(*shown.rbegin() + 1).size();
    lane_columns_ = 2 * lanes_;

    header();
    StyledText arrow = StyledText::plain(std::string(gutter_, ' ') + "--> ", kGutterStyle);
    arrow.append(single_line(diagnostic_.source_name) + ":" + std::to_string(location.line + 1) + ":" +
                 std::to_string(location_character + 1));
    out_.push_back(arrow);
    out_.push_back(blank_gutter());

    std::optional<std::size_t> previous;
    for (std::size_t line : shown) {
      if (previous && line > *previous + 2) {
        out_.push_back(StyledText::plain("...", kGutterStyle));
      } else if (previous && line == *previous + 2) {
        source_row(*previous + 1);
      }
      const std::vector<Row> rows = annotations(line);
      source_row(line);
      for (std::size_t i = 0; i < rows.size(); ++i) emit(rows[i], line, static_cast<int>(i));
      previous = line;
    }
    if (!diagnostic_.help.empty()) out_.push_back(blank_gutter());
    for (const std::string& help : diagnostic_.help) {
      StyledText text = StyledText::plain(std::string(gutter_, ' ') + " = ", kGutterStyle);
      text.append("help", {.bold = true});
      text.append(": " + single_line(help));
      out_.push_back(text);
    }
    return std::move(out_);
  }

 private:
  std::size_t clamp(std::size_t byte) const { return std::min(byte, index_.source().size()); }

  Position position_of(std::size_t byte) const { return {index_.line_of(byte), byte, 0}; }

  void place(const Label& label) {
    const std::size_t start = clamp(label.span.start);
    const std::size_t end = std::max(start, clamp(label.span.end));
    Placed placed{&label, position_of(start), position_of(start), 0};
    if (end > start) {
      // On the line of the span's last byte; a span that takes a line's terminator ends after its text.
      placed.end = position_of(std::min(end, index_.line_end(index_.line_of(end - 1))));
    }
    if (placed.multi_line()) placed.lane = lanes_++;
    placed_.push_back(placed);
  }

  // Each line that holds a mark is drawn around its first mark; then every mark has its column.
  void view_marked_lines() {
    std::map<std::size_t, std::size_t> anchors;
    for (const Placed& placed : placed_) {
      for (const Position* at : {&placed.start, &placed.end}) {
        auto [anchor, added] = anchors.try_emplace(at->line, at->byte);
        if (!added) anchor->second = std::min(anchor->second, at->byte);
      }
    }
    for (const auto& [line, anchor] : anchors) views_.emplace(line, view_line(index_, line, anchor));
    for (Placed& placed : placed_) {
      for (Position* at : {&placed.start, &placed.end}) at->column = views_.at(at->line).column_of(at->byte);
    }
  }

  // A shown line, or one drawn between two shown lines (from its start).
  const LineView& view(std::size_t line) {
    auto found = views_.find(line);
    if (found == views_.end())
      found = views_.emplace(line, view_line(index_, line, index_.line_start(line))).first;
    return found->second;
  }

  void header() {
    const bool error = diagnostic_.severity == Severity::Error;
    const TextStyle kind_style{.bold = true, .foreground = error ? ColorName::Red : ColorName::Yellow};
    StyledText text = StyledText::plain(error ? "error" : "warning", kind_style);
    if (!diagnostic_.code.empty()) text.append("[" + single_line(diagnostic_.code) + "]", kind_style);
    text.append(": " + single_line(diagnostic_.message), {.bold = true});
    out_.push_back(text);
  }

  StyledText blank_gutter() const {
    return StyledText::plain(std::string(gutter_, ' ') + " |", kGutterStyle);
  }

  // Lanes of spans over several lines: drawn where a span is open at this row. A row is numbered
  // within its line: -1 for the source text, then the annotation rows in order.
  void draw_lanes(Row& row, std::size_t line, int row_number) const {
    for (const Placed& placed : placed_) {
      if (!placed.multi_line()) continue;
      const bool started =
          line > placed.start.line || (line == placed.start.line && row_number > start_rows_.at(&placed));
      const bool not_ended =
          line < placed.end.line || (line == placed.end.line && row_number < end_rows_.at(&placed));
      if (started && not_ended) row.put(2 * placed.lane, kBar, color_style(placed.label->color));
    }
  }

  void source_row(std::size_t line) {
    Row lanes;
    draw_lanes(lanes, line, -1);
    StyledText text = row_text(lanes, line + 1);
    text.append(std::string(lane_columns_ - std::min(lane_columns_, lanes.cells.size()), ' '));
    const LineView& shown = view(line);
    if (shown.cut_start) text.append(std::string(kCut), kGutterStyle);
    std::string drawn;
    for (const SourceChar& c : shown.chars) drawn.append(c.drawn);
    if (!shown.cut_end) {
      while (!drawn.empty() && drawn.back() == ' ') drawn.pop_back();
    }
    text.append(drawn);
    if (shown.cut_end) text.append(std::string(kCut), kGutterStyle);
    trim_end(text);
    out_.push_back(text);
  }

  // The gutter and the row's marks (without its message).
  StyledText row_text(const Row& row, std::optional<std::size_t> number) const {
    StyledText text = StyledText::plain(
        (number ? std::string(gutter_ - std::to_string(*number).size(), ' ') + std::to_string(*number)
                : std::string(gutter_, ' ')) +
            " | ",
        kGutterStyle);
    for (const std::optional<Glyph>& cell : row.cells) {
      if (cell) {
        text.append(utf8::encode(std::u32string(1, cell->c)), cell->style);
      } else {
        text.append(" ");
      }
    }
    return text;
  }

  static void trim_end(StyledText& text) {
    std::vector<Glyph> glyphs = to_glyphs(text);
    while (!glyphs.empty() && glyphs.back().c == U' ') glyphs.pop_back();
    text = from_glyphs(glyphs);
  }

  // An annotation row with the lanes open at it.
  void emit(const Row& marks, std::size_t line, int row_number) {
    Row row;
    draw_lanes(row, line, row_number);
    for (std::size_t c = 0; c < marks.cells.size(); ++c) {
      if (marks.cells[c]) row.put(c, marks.cells[c]->c, marks.cells[c]->style);
    }
    if (row.cells.size() < marks.cells.size()) row.cells.resize(marks.cells.size());
    StyledText text = row_text(row, std::nullopt);
    if (!marks.message.empty()) text.append(marks.message, marks.message_style);
    if (!row.message.empty()) text.append(row.message, row.message_style);
    trim_end(text);
    out_.push_back(text);
  }

  // The annotation rows under a line, without the lanes of spans that pass it.
  std::vector<Row> annotations(std::size_t line) {
    std::vector<Row> rows;
    // Spans over several lines that start here: "_____^" from their lane to the first character.
    for (const Placed& placed : placed_) {
      if (!placed.multi_line() || placed.start.line != line) continue;
      start_rows_[&placed] = static_cast<int>(rows.size());
      Row row;
      const TextStyle style = color_style(placed.label->color);
      for (std::size_t c = 2 * placed.lane + 1; c < lane_columns_ + placed.start.column; ++c)
        row.put(c, kUnderscore, style);
      row.put(lane_columns_ + placed.start.column, U'^', style);
      rows.push_back(row);
    }
    single_line_labels(line, rows);
    // Spans over several lines that end here: "|___^ message" from their lane to the last character.
    for (const Placed& placed : placed_) {
      if (!placed.multi_line() || placed.end.line != line) continue;
      end_rows_[&placed] = static_cast<int>(rows.size());
      Row row;
      const TextStyle style = color_style(placed.label->color);
      const std::size_t caret = lane_columns_ + (placed.end.column > 0 ? placed.end.column - 1 : 0);
      for (std::size_t c = 2 * placed.lane + 1; c < caret; ++c) row.put(c, kUnderscore, style);
      row.put(2 * placed.lane, kBar, style);
      row.put(caret, U'^', style);
      if (!placed.label->message.empty()) {
        row.message = " " + single_line(placed.label->message);
        row.message_style = style;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Marks under the line ("^^^" for red labels, "---" for blue); the rightmost message follows the
  // marks, the others hang below on bars from their first column, right to left.
  void single_line_labels(std::size_t line, std::vector<Row>& rows) const {
    std::vector<const Placed*> here;
    for (const Placed& placed : placed_) {
      if (!placed.multi_line() && placed.start.line == line) here.push_back(&placed);
    }
    if (here.empty()) return;
    std::stable_sort(here.begin(), here.end(),
                     [](const Placed* a, const Placed* b) { return a->start.column < b->start.column; });
    Row marks;
    for (const Placed* placed : here) {
      const char32_t mark = placed->label->color == LabelColor::Red ? U'^' : U'-';
      for (std::size_t c = placed->start.column; c < placed->end_column(); ++c) {
        marks.put(lane_columns_ + c, mark, color_style(placed->label->color));
      }
    }
    std::vector<const Placed*> with_message;
    for (const Placed* placed : here) {
      if (!placed->label->message.empty()) with_message.push_back(placed);
    }
    if (!with_message.empty()) {
      const Placed* last = with_message.back();
      marks.message = " " + single_line(last->label->message);
      marks.message_style = color_style(last->label->color);
      with_message.pop_back();
    }
    rows.push_back(marks);
    if (with_message.empty()) return;
    Row bars;
    for (const Placed* placed : with_message) {
      bars.put(lane_columns_ + placed->start.column, kBar, color_style(placed->label->color));
    }
    rows.push_back(bars);
    while (!with_message.empty()) {
      const Placed* placed = with_message.back();
      with_message.pop_back();
      Row row;
      for (const Placed* pending : with_message) {
        row.put(lane_columns_ + pending->start.column, kBar, color_style(pending->label->color));
      }
      row.cells.resize(lane_columns_ + placed->start.column);
      row.message = single_line(placed->label->message);
      row.message_style = color_style(placed->label->color);
      rows.push_back(row);
    }
  }

  const Diagnostic& diagnostic_;
  const SourceIndex& index_;
  std::map<std::size_t, LineView> views_;  // by line: the lines drawn
  std::optional<Label> unlabelled_;
  std::vector<Placed> placed_;
  std::size_t lanes_ = 0;
  std::size_t lane_columns_ = 0;
  std::size_t gutter_ = 1;
  std::map<const Placed*, int> start_rows_;
  std::map<const Placed*, int> end_rows_;
  std::vector<StyledText> out_;
};

}  // namespace

SourceSpan span_from_characters(const SourceIndex& index, std::size_t start, std::size_t end) {
  return {index.byte_of_character(start), index.byte_of_character(end)};
}

SourceSpan span_from_characters(std::string_view source, std::size_t start, std::size_t end) {
  return span_from_characters(SourceIndex(source), start, end);
}

std::string render_diagnostic(const Diagnostic& diagnostic, const SourceIndex& source, bool styles) {
  std::string out;
  for (const StyledText& line : DiagnosticDrawer(diagnostic, source).draw())
    out.append(line.render(styles)).push_back('\n');
  return out;
}

std::string render_diagnostic(const Diagnostic& diagnostic, std::string_view source, bool styles) {
  return render_diagnostic(diagnostic, SourceIndex(source), styles);
}

void write_diagnostic(OutputStream& out, const Diagnostic& diagnostic, const SourceIndex& source) {
  out.write(render_diagnostic(diagnostic, source, out.styles()));
}

void write_diagnostic(OutputStream& out, const Diagnostic& diagnostic, std::string_view source) {
  write_diagnostic(out, diagnostic, SourceIndex(source));
}

}  // namespace kestrix::render
