#pragma once

#include <cstddef>
#include <vector>

#include "kestrix/pipeline/render/layout.hpp"

// How wide each column of a table is drawn: what its cells want, within its bounds, fitted to the
// width the box leaves.
namespace kestrix::render {

// What the cells of a column (the header, when shown, among them) ask of its width, gathered one
// cell at a time so that a table of many rows is measured without holding its cells.
class ColumnContent {
 public:
  void add(const StyledText& cell);

  bool empty() const noexcept { return cells_ == 0; }
  // The widest word of any cell: the least width at which no word is cut.
  std::size_t widest_word() const noexcept { return widest_word_; }
  // The widest line of any cell: the width at which no line wraps.
  std::size_t widest_line() const noexcept { return widest_line_; }

 private:
  std::size_t cells_ = 0;
  std::size_t widest_word_ = 0;
  std::size_t widest_line_ = 0;
};

// Content widths (padding excluded, at least 1) for `available` columns of cells and their padding;
// `keep_words` as Table::keep_words.
std::vector<std::size_t> fit_column_widths(const std::vector<Column>& columns,
                                           const std::vector<ColumnContent>& contents, std::size_t available,
                                           bool keep_words);

}  // namespace kestrix::render
