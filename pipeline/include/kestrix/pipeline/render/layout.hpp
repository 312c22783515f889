#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/pipeline/render/markup.hpp"

// Rules, trees and tables drawn from markup at a given width. Each render_* function returns whole
// lines, each ending with a line break; with `styles` off the text holds no escape sequence.
namespace kestrix::render {

// A horizontal line of "─" across `width` columns with the title (markup) in its middle between
// one space on either side; no title gives a bare line. A title too wide for the line is cut with
// "…". The line is drawn in `line_style` (markup style words).
std::string render_rule(std::string_view title, std::size_t width, bool styles,
                        std::string_view line_style = "bright_green");

// A tree of markup labels:
//
//   Execution plan
//   ├── Stage 1
//   │   ├── Flow #1: ...
//   │   └── Flow #2: ...
//   └── Stage 2
//
// A label wider than what is left of the width wraps, its further lines continuing the guides.
struct TreeNode {
  std::string label{};  // markup
  std::vector<TreeNode> children{};

  // Adds a child and returns it, for building the tree in place.
  TreeNode& add(std::string child_label);
};

std::string render_tree(const TreeNode& root, std::size_t width, bool styles,
                        std::string_view guide_style = "");

enum class Justify { Left, Center, Right };

struct Column {
  std::string header{};  // markup
  // Fixed content width (padding excluded); the other bounds then do not apply.
  std::optional<std::size_t> width{};
  std::optional<std::size_t> min_width{};
  std::optional<std::size_t> max_width{};
  // A column with a ratio (and no fixed width) takes a share of the width that the other columns
  // leave, so a table with one fills the whole width.
  std::optional<std::size_t> ratio{};
  // The cells stay on one line, cut with "…" when too wide.
  bool no_wrap = false;
  Justify justify = Justify::Left;
};

// A table in the rounded box:
//
//   ╭────────┬───────╮
//   │ Action │ Input │
//   ├────────┼───────┤
//   │ blur   │ Image │
//   ╰────────┴───────╯
//
// Each cell has one space of padding on either side. Column widths: each column wants the width of
// its widest line (header included) within its bounds, and a ratio column takes its share of what
// the others leave. When the table is wider than the given width, the widest wrappable columns (no
// fixed width, not no_wrap) give way first, down to the next widest; when that is not enough the
// columns without a fixed width give way evenly, and then all columns. No column gives way below its
// min_width (else one character), so a table whose minimums do not fit is wider than asked. Cells then wrap
// at spaces (a longer word is cut across lines) or, for no_wrap, end in "…".
struct Table {
  std::vector<Column> columns{};
  std::vector<std::vector<std::string>> rows{};  // markup cells; a short row is filled with empty cells
  std::string border_style{};                    // markup style words for the box lines
  std::string header_style{};  // markup style words under the header cells, padding included
  bool show_header = true;
  // Words before bounds, for tables too wide for the width: a column's minimum and fixed width
  // give way before any word is cut, so no column is narrower than its widest word (a no_wrap
  // column: its widest line) while another is wider than its own. Bounds still hold while every
  // word fits, and words are cut only when the words alone do not fit.
  bool keep_words = false;

  void add_row(std::vector<std::string> cells) { rows.push_back(std::move(cells)); }
};

std::string render_table(const Table& table, std::size_t width, bool styles);

// Takes the lines of a table as they are drawn: whole lines, each ending with a line break.
using TableOutput = std::function<void(std::string_view lines)>;

// The same table handed to `output` a row at a time, so that a table of many rows is never held
// drawn as a whole. An interrupted command (interrupt_polled) leaves the rows after it undrawn.
void write_table(const Table& table, std::size_t width, bool styles, const TableOutput& output);

// The content widths (padding excluded) that render_table gives the columns at `width`.
std::vector<std::size_t> table_column_widths(const Table& table, std::size_t width);

}  // namespace kestrix::render
