/*
 * Breaks styled text into lines of limited display width. Text is opened up into glyphs, each a
 * code point with its column count and style, so that a line can be cut anywhere without losing
 * style; from_glyphs then joins them into spans again. wrap_line finds the words and feeds them to
 * a LineBreaker, which decides where lines end.
 */
#include "glyphs.hpp"

#include <algorithm>

#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::cli::render {

// Covers the C0 controls, DEL and the C1 range up to 0x9F; 0xA0, the no-break space, is not a
// control.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

std::string sanitized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : utf8::decode_replacing_each_byte(utf8::replace_invalid_sequences(text))) {
    // Only the line feed survives; tabs, carriage returns and escape characters are replaced, so
    // the text cannot steer the terminal.
    utf8::append(out, is_control(c) && c != U'\n' ? utf8::kReplacement : c);
  }
  return out;
}

std::vector<Glyph> to_glyphs(const StyledText& text) {
  std::vector<Glyph> out;
  for (const Span& span : text.spans()) {
    for (char32_t c : utf8::decode_replacing_each_byte(span.text)) {
      out.push_back({c, static_cast<std::size_t>(unicode::column_width(c)), span.style});
    }
  }
  return out;
}

StyledText from_glyphs(const std::vector<Glyph>& glyphs) {
  StyledText out;
  std::string run;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    utf8::append(run, glyphs[i].c);
    // A run ends at the last glyph or before a change of style. The index test comes first, as it
    // keeps the look at the next glyph in range.
    if (i + 1 == glyphs.size() || !(glyphs[i + 1].style == glyphs[i].style)) {
      out.append(run, glyphs[i].style);
      run.clear();
    }
  }
  return out;
}

std::size_t columns_of(const std::vector<Glyph>& glyphs) {
  std::size_t columns = 0;
  for (const Glyph& glyph : glyphs) columns += glyph.columns;
  return columns;
}

namespace {

// Call start_first_line first, add_word for each word in order, and finish once, as it moves the
// lines out. columns_ is always the width of line_, and has_word_ tells whether the line holds
// more than its indent.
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
      // At width 5, ab and cd fit together as 2 + 1 + 2; a following ef would need 8, so it opens
      // a new line and the spaces before it are dropped.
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
      // At width 4 without indent, abcdef becomes abcd and ef. The test on columns_ lets a glyph
      // wider than the whole line stand on an empty one instead of breaking forever, and a
      // zero-width glyph stays with the one before it.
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

}  // namespace

std::vector<StyledText> wrap_line(const std::vector<Glyph>& line, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  auto is_space = [](const Glyph& glyph) { return glyph.c == U' '; };
  auto position = std::find_if_not(line.begin(), line.end(), is_space);
  std::vector<Glyph> leading(line.begin(), position);
  // An indent of more than half the width is given up to leave room for words: at width 10, five
  // spaces are kept and six are dropped. The same indent is repeated on continuation lines.
  if (columns_of(leading) * 2 > width) leading.clear();
  LineBreaker breaker(leading, width);
  breaker.start_first_line(leading);
  while (position != line.end()) {
    const auto word_start = std::find_if_not(position, line.end(), is_space);
    if (word_start == line.end()) break;  // spaces at the end of a line are dropped
    const auto word_end = std::find_if(word_start, line.end(), is_space);
    breaker.add_word(std::vector<Glyph>(position, word_start), std::vector<Glyph>(word_start, word_end));
    position = word_end;
  }
  return breaker.finish();
}

}  // namespace kestrix::cli::render
