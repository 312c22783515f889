#include "kestrix/pipeline/render/wrap.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "glyphs.hpp"

namespace kestrix::render {
namespace {

using GlyphIt = std::vector<Glyph>::const_iterator;

bool is_space(const Glyph& glyph) {
  return glyph.c == U' ';
}

// One line of a help text (no line feed).
std::vector<StyledText> wrap_help_line(const std::vector<Glyph>& line, std::size_t width) {
  GlyphIt position = std::find_if_not(line.begin(), line.end(), is_space);
  const std::vector<Glyph> indent(line.begin(), position);
  const std::size_t indent_columns = columns_of(indent);
  std::vector<StyledText> lines;
  std::vector<Glyph> current;
  std::size_t current_columns = 0;
  while (position != line.end()) {
    const GlyphIt word_start = std::find_if_not(position, line.end(), is_space);
    if (word_start == line.end()) break;
    const GlyphIt word_end = std::find_if(word_start, line.end(), is_space);
    const std::size_t word_columns = columns_of(std::vector<Glyph>(word_start, word_end));
    if (!current.empty() && indent_columns + current_columns + 1 + word_columns > width) {
      lines.push_back(from_glyphs(current));
      current.clear();
      current_columns = 0;
    }
    if (current.empty()) {
      current = indent;
    } else {
      current.push_back(*position);  // the first space of the run between the words
      ++current_columns;
    }
    current.insert(current.end(), word_start, word_end);
    current_columns += word_columns;
    position = word_end;
  }
  if (!current.empty()) lines.push_back(from_glyphs(current));
  return lines;
}

// Fills the lines of the report rule word by word.
class LineBreaker {
 public:
  LineBreaker(std::vector<Glyph> indent, std::size_t width) : indent_(std::move(indent)), width_(width) {}

  void start_first_line(const std::vector<Glyph>& leading) {
    line_ = leading;
    columns_ = columns_of(leading);
  }

  void add_word(const std::vector<Glyph>& spaces, const std::vector<Glyph>& word) {
    const std::size_t word_columns = columns_of(word);
    if (has_word_) {
      if (columns_ + columns_of(spaces) + word_columns <= width_) {
        append(spaces);
        append(word);
        return;
      }
      next_line();
    }
    if (columns_ + word_columns <= width_) {
      append(word);
      return;
    }
    // A word wider than a line is cut across lines.
    for (const Glyph& glyph : word) {
      if (columns_ + glyph.columns > width_ && columns_ > 0) {
        if (has_word_) next_line();
        if (columns_ + glyph.columns > width_) {  // not even after the indent
          line_.clear();
          columns_ = 0;
        }
      }
      line_.push_back(glyph);
      columns_ += glyph.columns;
      has_word_ = true;
    }
  }

  std::vector<StyledText> finish() {
    lines_.push_back(from_glyphs(line_));
    return std::move(lines_);
  }

 private:
  void append(const std::vector<Glyph>& glyphs) {
    line_.insert(line_.end(), glyphs.begin(), glyphs.end());
    columns_ += columns_of(glyphs);
    has_word_ = true;
  }

  void next_line() {
    lines_.push_back(from_glyphs(line_));
    line_ = indent_;
    columns_ = columns_of(indent_);
    has_word_ = false;
  }

  std::vector<Glyph> indent_;
  std::size_t width_;
  std::vector<Glyph> line_;
  std::size_t columns_ = 0;
  bool has_word_ = false;
  std::vector<StyledText> lines_;
};

// One line of report text (no line feed).
std::vector<StyledText> wrap_report_line(const std::vector<Glyph>& line, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  GlyphIt position = std::find_if_not(line.begin(), line.end(), is_space);
  std::vector<Glyph> leading(line.begin(), position);
  if (columns_of(leading) * 2 > width) leading.clear();
  LineBreaker breaker(leading, width);
  breaker.start_first_line(leading);
  while (position != line.end()) {
    const GlyphIt word_start = std::find_if_not(position, line.end(), is_space);
    if (word_start == line.end()) break;  // spaces at the end of a line are dropped
    const GlyphIt word_end = std::find_if(word_start, line.end(), is_space);
    breaker.add_word(std::vector<Glyph>(position, word_start), std::vector<Glyph>(word_start, word_end));
    position = word_end;
  }
  return breaker.finish();
}

// A line of report text that the rule gives back as it is, as its only line: one that fits the width
// and ends in no space, and whose indent (if any) is not wide enough to be dropped. Most lines are
// such, and are measured without being taken apart.
std::optional<StyledText> whole_report_line(const StyledText& line, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::size_t columns = 0;
  std::size_t indent = 0;
  bool in_indent = true;
  bool ends_in_space = false;
  visit_glyphs(line, [&](const Glyph& glyph) {
    columns += glyph.columns;
    ends_in_space = is_space(glyph);
    in_indent = in_indent && ends_in_space;
    if (in_indent) indent += glyph.columns;
  });
  if (columns > width || ends_in_space || indent * 2 > width) return std::nullopt;
  StyledText same;
  same.append(line);  // runs of one style next to each other become one, as the rule's would
  return same;
}

// Each line of the text (at its line feeds) broken by `rule`.
std::vector<StyledText> wrap_each_line(const StyledText& text, std::size_t width,
                                       std::vector<StyledText> (*rule)(const std::vector<Glyph>&,
                                                                       std::size_t)) {
  std::vector<StyledText> out;
  for (const StyledText& line : text.lines()) {
    for (StyledText& piece : rule(to_glyphs(line), width)) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace

std::vector<StyledText> wrap_help_text(const StyledText& text, std::size_t width) {
  return wrap_each_line(text, width, wrap_help_line);
}

std::vector<StyledText> wrap_report_text(const StyledText& text, std::size_t width) {
  std::vector<StyledText> out;
  for (const StyledText& line : text.lines()) {
    if (std::optional<StyledText> whole = whole_report_line(line, width)) {
      out.push_back(std::move(*whole));
      continue;
    }
    for (StyledText& piece : wrap_report_line(to_glyphs(line), width)) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace kestrix::render
