/*
 * Renders titled rules, trees and tables of markup as lines of text, painted only when styles are
 * asked for. A tree is built by recursion into one string, each level handing its guides down to
 * the next. A table is read twice: table_column_widths measures every row, then TableDrawer parses
 * the cells again and passes each finished row to the output. So the rows must stay unchanged
 * until drawing ends, though the drawn text need not be held. Trees and table rows stop early on
 * an interrupt, which leaves their text incomplete.
 */
#include "kestrix/pipeline/render/layout.hpp"

#include <algorithm>

#include "column_widths.hpp"
#include "glyphs.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix::render {
namespace {

// Words that do not parse as a style give plain text instead of an error.
TextStyle style_or_plain(std::string_view words) {
  return parse_style(words).value_or(TextStyle{});
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

void add_line(std::string& out, const StyledText& line, bool styles) {
  out.append(line.render(styles)).push_back('\n');
}

void add_tree_node(std::string& out, const TreeNode& node, const StyledText& prefix,
                   const StyledText& first_guide, const StyledText& later_guide, std::size_t width,
                   bool styles, const TextStyle& guide_style) {
  // A tree of a large pipeline takes seconds: an interrupted command leaves the rest unrendered.
  if (interrupt_polled()) return;
  const std::size_t guide_columns = prefix.width() + first_guide.width();
  // With a width of 20 and 8 columns of guides the label wraps at 12. Guides that use up the width
  // still leave it 1 column, so deep nodes run past the width rather than underflow.
  const std::size_t label_width = width > guide_columns ? width - guide_columns : 1;
  const std::vector<StyledText> lines = StyledText::from_markup(node.label).wrap(label_width);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    StyledText line = prefix;
    // Only the first line of a label hangs on the branch; its wrapped lines go on under the later
    // guide.
    line.append(i == 0 ? first_guide : later_guide);
    line.append(lines[i]);
    add_line(out, line, styles);
  }
  StyledText child_prefix = prefix;
  // Descendants repeat this node's later guide: a bar while siblings follow below, blanks under
  // the last child.
  child_prefix.append(later_guide);
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const bool last = i + 1 == node.children.size();
    add_tree_node(out, node.children[i], child_prefix, StyledText::plain(last ? "└── " : "├── ", guide_style),
                  StyledText::plain(last ? "    " : "│   ", guide_style), width, styles, guide_style);
  }
}

// One line of a cell, cut to the column's content width, and the columns it takes.
struct CellLine {
  StyledText text;
  std::size_t columns;
};

// Gives the lines of one cell, none wider than `width` as far as truncation can hold them to it. A
// no_wrap column keeps the cell's own lines and relies on the cut below.
std::vector<CellLine> cell_lines(const StyledText& cell, const Column& column, std::size_t width) {
  std::vector<CellLine> lines;
  // Wrapping leaves a line wider than the column only for a character wider than the column.
  for (StyledText& line : column.no_wrap ? cell.lines() : cell.wrap(width)) {
    std::size_t columns = line.width();
    if (columns > width) {
      line = line.truncated(width);
      // Measured again, since a cut before a wide character can end short of the width, and the
      // padding is worked out from this number.
      columns = line.width();
    }
    lines.push_back({std::move(line), columns});
  }
  return lines;
}

// A line written run by run as StyledText::render writes it, without making it a StyledText first:
// runs of one style next to each other are painted as one. The text added is clean already.
class LineWriter {
 public:
  LineWriter(std::string& out, bool styles) : out_(out), styles_(styles) {}

  void add(std::string_view clean, const TextStyle& style) {
    if (clean.empty()) return;
    if (!styles_) {
      out_.append(clean);
      return;
    }
    // The pending text must go out before style_ changes, because flush paints it with style_.
    if (!pending_.empty() && !(style == style_)) flush();
    style_ = style;
    pending_.append(clean);
  }
  // Each run under `base` (the run's own style wins where it names something).
  void add(const StyledText& text, const TextStyle& base) {
    for (const StyledRun& run : text.runs()) add(run.text, base.combined_with(run.style));
  }
  void add_spaces(std::size_t count, const TextStyle& style) {
    static constexpr std::string_view kSpaces =
        "                                                                ";
    // A long gap is added in pieces; being of one style, they still end up in a single painted
    // run.
    for (; count > kSpaces.size(); count -= kSpaces.size()) add(kSpaces, style);
    add(kSpaces.substr(0, count), style);
  }
  void end_line() {
    // Flushing before the line feed keeps each painted run within its line.
    flush();
    out_.push_back('\n');
  }

 private:
  void flush() {
    if (pending_.empty()) return;
    out_.append(style_ == TextStyle{} ? pending_ : paint(pending_, style_));
    pending_.clear();
  }

  std::string& out_;
  bool styles_;
  TextStyle style_;
  // Text not yet written, all of it in style_; stays empty when styles are off.
  std::string pending_;
};

// Draws a table a row at a time: each row's lines go to the output as soon as they are drawn.
class TableDrawer {
 public:
  TableDrawer(const Table& table, std::size_t width, bool styles, const TableOutput& output)
      : table_(table),
        widths_(table_column_widths(table, width)),
        styles_(styles),
        border_(style_or_plain(table.border_style)),
        header_(style_or_plain(table.header_style)),
        output_(output) {}

  void draw() {
    // Without columns nothing is written, not even a border.
    if (table_.columns.empty()) return;
    border_line("╭", "┬", "╮");
    if (table_.show_header) {
      std::vector<std::string> headers;
      for (const Column& column : table_.columns) headers.push_back(column.header);
      row(headers, header_);
      border_line("├", "┼", "┤");
    }
    for (const std::vector<std::string>& cells : table_.rows) {
      // A table of a large pipeline takes seconds: an interrupted command leaves the rest undrawn.
      if (interrupt_polled()) return;
      row(cells, TextStyle{});
    }
    border_line("╰", "┴", "╯");
  }

 private:
  void border_line(std::string_view left, std::string_view joint, std::string_view right) {
    std::string text(left);
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      if (i > 0) text.append(joint);
      // The 2 is the padding: a column of width 3 gets 5 dashes, as wide as its cells in row().
      text.append(repeated("─", widths_[i] + 2));
    }
    text.append(right);
    std::string line;
    add_line(line, StyledText::plain(text, border_), styles_);
    output_(line);
  }

  // Lays out all cells first, as the tallest sets the row's height, then writes line by line
  // across the columns. Missing cells are drawn empty and cells beyond the last column are left
  // out.
  void row(const std::vector<std::string>& cells, const TextStyle& base) {
    std::vector<std::vector<CellLine>> columns;
    std::size_t height = 1;
    for (std::size_t i = 0; i < table_.columns.size(); ++i) {
      StyledText cell =
          StyledText::from_markup(i < cells.size() ? std::string_view(cells[i]) : std::string_view());
      columns.push_back(cell_lines(cell, table_.columns[i], widths_[i]));
      height = std::max(height, columns.back().size());
    }
    std::string out;
    LineWriter writer(out, styles_);
    for (std::size_t line = 0; line < height; ++line) {
      writer.add("│", border_);
      for (std::size_t i = 0; i < columns.size(); ++i) {
        // One space of padding on either side; the line justified in the column, under the row's style.
        const CellLine* shown = line < columns[i].size() ? &columns[i][line] : nullptr;
        // For a 5-column line in a width of 10 the gap is 5. Centred, it splits into 2 left and 3
        // right; right-justified, all 5 go left. With the padding every case fills 12 columns, so
        // the bars line up. The inner min keeps a line wider than its column from underflowing the
        // gap.
        const std::size_t gap = widths_[i] - std::min(widths_[i], shown != nullptr ? shown->columns : 0);
        std::size_t left = 0;
        if (shown != nullptr && table_.columns[i].justify == Justify::Center) left = gap / 2;
        if (shown != nullptr && table_.columns[i].justify == Justify::Right) left = gap;
        writer.add_spaces(1 + left, base);
        if (shown != nullptr) writer.add(shown->text, base);
        writer.add_spaces(gap - left + 1, base);
        writer.add("│", border_);
      }
      writer.end_line();
    }
    output_(out);
  }

  const Table& table_;
  std::vector<std::size_t> widths_;
  bool styles_;
  TextStyle border_;
  TextStyle header_;
  // Held by reference, so the callback must outlive the drawer.
  const TableOutput& output_;
};

}  // namespace

std::string render_rule(std::string_view title, std::size_t width, bool styles, std::string_view line_style) {
  const TextStyle style = style_or_plain(line_style);
  StyledText heading = StyledText::from_markup(title);
  // A title needs 4 columns for a dash and a space on either side, so below 5 there is no room for
  // it and the rule is drawn bare.
  if (heading.plain_text().empty() || width < 5)
    return StyledText::plain(repeated("─", width), style).render(styles) + "\n";
  heading = heading.lines().front().truncated(width - 4);
  // The 2 are the spaces around the title. At width 20 a 5-column title leaves 13 dashes, 6 before
  // and 7 after: the odd one goes right.
  const std::size_t sides = width - heading.width() - 2;
  StyledText line = StyledText::plain(repeated("─", sides / 2) + " ", style);
  line.append(heading);
  line.append(" " + repeated("─", sides - sides / 2), style);
  return line.render(styles) + "\n";
}

TreeNode& TreeNode::add(std::string child_label) {
  children.push_back({std::move(child_label), {}});
  return children.back();
}

std::string render_tree(const TreeNode& root, std::size_t width, bool styles, std::string_view guide_style) {
  std::string out;
  // The root has no prefix or guides, so its label gets the full width and its children's branches
  // start at the first column.
  add_tree_node(out, root, StyledText(), StyledText(), StyledText(), width, styles,
                style_or_plain(guide_style));
  return out;
}

std::string render_table(const Table& table, std::size_t width, bool styles) {
  std::string out;
  write_table(table, width, styles, [&out](std::string_view lines) { out.append(lines); });
  return out;
}

void write_table(const Table& table, std::size_t width, bool styles, const TableOutput& output) {
  TableDrawer(table, width, styles, output).draw();
}

// Measures the header, if shown, and every row. Cells beyond the last column are ignored here just
// as they are when drawn, so they cannot widen anything.
std::vector<std::size_t> table_column_widths(const Table& table, std::size_t width) {
  std::vector<ColumnContent> contents(table.columns.size());
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (table.show_header) contents[i].add(StyledText::from_markup(table.columns[i].header));
  }
  for (const std::vector<std::string>& row : table.rows) {
    for (std::size_t i = 0; i < row.size() && i < contents.size(); ++i) {
      contents[i].add(StyledText::from_markup(row[i]));
    }
  }
  // One bar before each column and one at the end: 3 columns in a width of 80 leave 76 for cells
  // and padding. A width that the bars use up leaves 0.
  const std::size_t borders = table.columns.size() + 1;
  return fit_column_widths(table.columns, contents, width > borders ? width - borders : 0, table.keep_words);
}

}  // namespace kestrix::render
