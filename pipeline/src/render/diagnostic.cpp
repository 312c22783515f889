#include "kestrix/pipeline/render/diagnostic.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "glyphs.hpp"
#include "kestrix/pipeline/render/markup.hpp"
#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::cli::render {
namespace {

constexpr std::size_t kTabColumns = 4;
constexpr char32_t kUnderscore = U'_';
constexpr char32_t kBar = U'|';

// One character of a source line as it is drawn.
struct SourceChar {
  std::size_t byte;    // offset in the source
  std::size_t length;  // bytes in the source
  std::string drawn;
  std::size_t columns;
};

struct SourceLine {
  std::size_t start;  // byte offset of the line's first character
  std::size_t end;    // byte offset of its terminator ("\n", or "\r\n"), or of the source's end
  std::vector<SourceChar> chars;
};

// The step over one character, counting characters as the parser does: a byte that starts no
// valid sequence is a character of its own.
std::size_t character_length(std::string_view bytes) {
  const utf8::Decoded decoded = utf8::decode_next(bytes);
  return decoded.valid ? decoded.length : 1;
}

SourceChar draw_char(std::string_view source, std::size_t byte, std::size_t length) {
  const utf8::Decoded decoded = utf8::decode_next(source.substr(byte, length));
  const char32_t c = decoded.valid ? decoded.code_point : utf8::kReplacement;
  if (c == U'\t') return {byte, length, std::string(kTabColumns, ' '), kTabColumns};
  if (is_control(c)) return {byte, length, utf8::encode(std::u32string(1, utf8::kReplacement)), 1};
  return {byte, length, utf8::encode(std::u32string(1, c)),
          static_cast<std::size_t>(unicode::column_width(c))};
}

std::vector<SourceLine> split_lines(std::string_view source) {
  std::vector<SourceLine> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = std::min(source.find('\n', start), source.size());
    std::size_t end = feed;
    if (end > start && end < source.size() && source[end - 1] == '\r') --end;
    SourceLine line{start, end, {}};
    for (std::size_t byte = start; byte < end;) {
      const std::size_t length = character_length(source.substr(byte, end - byte));
      line.chars.push_back(draw_char(source, byte, length));
      byte += length;
    }
    lines.push_back(std::move(line));
    if (feed == source.size() || feed + 1 == source.size()) break;  // a final line feed opens no line
    start = feed + 1;
  }
  return lines;
}

// Where a byte offset lies: its line, its character column and its drawn column (both 0-based).
struct Position {
  std::size_t line;
  std::size_t character;
  std::size_t column;
};

Position position_of(const std::vector<SourceLine>& lines, std::size_t byte) {
  std::size_t index = lines.size() - 1;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (byte < lines[i + 1].start) {
      index = i;
      break;
    }
  }
  Position position{index, 0, 0};
  for (const SourceChar& c : lines[index].chars) {
    if (c.byte + c.length > byte) break;  // an offset inside a character counts as its start
    ++position.character;
    position.column += c.columns;
  }
  return position;
}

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
  DiagnosticDrawer(const Diagnostic& diagnostic, std::string_view source)
      : diagnostic_(diagnostic), source_(source), lines_(split_lines(source)) {
    if (diagnostic.labels.empty()) {
      unlabelled_ = Label{diagnostic.primary, "", LabelColor::Red};
      place(*unlabelled_);
    }
    for (const Label& label : diagnostic.labels) place(label);
  }

  std::vector<StyledText> draw() {
    const Position location = position_of(lines_, clamp(diagnostic_.primary.start));
    std::set<std::size_t> shown;
    for (const Placed& placed : placed_) {
      shown.insert(placed.start.line);
      shown.insert(placed.end.line);
    }
    gutter_ = std::to_string(*shown.rbegin() + 1).size();
    lane_columns_ = 2 * lanes_;

    header();
    StyledText arrow = StyledText::plain(std::string(gutter_, ' ') + "--> ", kGutterStyle);
    arrow.append(single_line(diagnostic_.source_name) + ":" + std::to_string(location.line + 1) + ":" +
                 std::to_string(location.character + 1));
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
  std::size_t clamp(std::size_t byte) const { return std::min(byte, source_.size()); }

  void place(const Label& label) {
    const std::size_t start = clamp(label.span.start);
    const std::size_t end = std::max(start, clamp(label.span.end));
    Placed placed{&label, position_of(lines_, start), position_of(lines_, start), 0};
    if (end > start) {
      // On the line of the span's last byte; a span that takes a line's terminator ends after its text.
      const SourceLine& last = lines_[position_of(lines_, end - 1).line];
      placed.end = position_of(lines_, std::min(end, last.end));
    }
    if (placed.multi_line()) placed.lane = lanes_++;
    placed_.push_back(placed);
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
    std::string drawn;
    for (const SourceChar& c : lines_[line].chars) drawn.append(c.drawn);
    while (!drawn.empty() && drawn.back() == ' ') drawn.pop_back();
    text.append(drawn);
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
  std::string_view source_;
  std::vector<SourceLine> lines_;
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

SourceSpan span_from_characters(std::string_view source, std::size_t start, std::size_t end) {
  auto byte_of = [source](std::size_t characters) {
    std::size_t byte = 0;
    for (std::size_t i = 0; i < characters && byte < source.size(); ++i)
      byte += character_length(source.substr(byte));
    return byte;
  };
  return {byte_of(start), byte_of(end)};
}

std::string render_diagnostic(const Diagnostic& diagnostic, std::string_view source, bool styles) {
  std::string out;
  for (const StyledText& line : DiagnosticDrawer(diagnostic, source).draw())
    out.append(line.render(styles)).push_back('\n');
  return out;
}

void write_diagnostic(OutputStream& out, const Diagnostic& diagnostic, std::string_view source) {
  out.write(render_diagnostic(diagnostic, source, out.styles()));
}

}  // namespace kestrix::cli::render
