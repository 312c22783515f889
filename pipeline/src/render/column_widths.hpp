#pragma once

#include <cstddef>
#include <vector>

#include "kestrix/pipeline/render/layout.hpp"

// How wide each column of a table is drawn: what its cells want, within its bounds, fitted to the
// width the box leaves.
namespace kestrix::render {

struct ColumnContent {
  std::vector<StyledText> cells;  // the header (when shown) and the column's cells
};

// Content widths (padding excluded, at least 1) for `available` columns of cells and their padding;
// `keep_words` as Table::keep_words.
std::vector<std::size_t> fit_column_widths(const std::vector<Column>& columns,
                                           const std::vector<ColumnContent>& contents, std::size_t available,
                                           bool keep_words);

}  // namespace kestrix::render
