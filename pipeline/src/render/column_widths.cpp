#include "column_widths.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "glyphs.hpp"

// Widths here include the cell padding, one space on either side.
namespace kestrix::render {
namespace {

using Width = long long;  // signed: shares of a width can be computed below zero before clamping

constexpr Width kPadding = 2;

struct Measurement {
  Width minimum;
  Width maximum;

  Measurement at_most(Width width) const { return {std::min(minimum, width), std::min(maximum, width)}; }
  Measurement at_least(Width width) const { return {std::max(minimum, width), std::max(maximum, width)}; }
};

// What a column needs and wants; every column shows at least one character.
Measurement measure_column(const Column& column, const ColumnContent& content, Width available) {
  constexpr Width kNarrowest = kPadding + 1;
  if (column.width) {
    const Width fixed = static_cast<Width>(*column.width) + kPadding;
    return Measurement{fixed, fixed}.at_most(available).at_least(kNarrowest);
  }
  Measurement measured{kNarrowest, kNarrowest};
  if (!content.empty()) {
    measured = {static_cast<Width>(content.widest_word()) + kPadding,
                static_cast<Width>(content.widest_line()) + kPadding};
  }
  measured = measured.at_most(available);
  if (column.min_width) measured = measured.at_least(static_cast<Width>(*column.min_width) + kPadding);
  if (column.max_width) measured = measured.at_most(static_cast<Width>(*column.max_width) + kPadding);
  return measured.at_least(kNarrowest);
}

// Python's round(): halves go to the even neighbour.
Width round_half_even(double value) {
  return static_cast<Width>(std::nearbyint(value));
}

// Takes `total` off the values in proportion to the ratios, no value losing more than its maximum.
std::vector<Width> ratio_reduce(Width total, std::vector<Width> ratios, const std::vector<Width>& maximums,
                                std::vector<Width> values) {
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    if (maximums[i] <= 0) ratios[i] = 0;
  }
  Width total_ratio = std::accumulate(ratios.begin(), ratios.end(), Width{0});
  if (total_ratio == 0) return values;
  Width remaining = total;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (ratios[i] == 0 || total_ratio <= 0) continue;
    const Width share = std::min(
        maximums[i], round_half_even(static_cast<double>(ratios[i]) * static_cast<double>(remaining) /
                                     static_cast<double>(total_ratio)));
    values[i] -= share;
    remaining -= share;
    total_ratio -= ratios[i];
  }
  return values;
}

// Shares `total` out in proportion to the ratios, each share at least its minimum.
std::vector<Width> ratio_distribute(Width total, const std::vector<Width>& ratios,
                                    const std::vector<Width>& minimums) {
  Width total_ratio = std::accumulate(ratios.begin(), ratios.end(), Width{0});
  Width remaining = total;
  std::vector<Width> shares;
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    Width share = remaining;
    if (total_ratio > 0) {
      share = std::max(minimums[i], static_cast<Width>(std::ceil(static_cast<double>(ratios[i]) *
                                                                 static_cast<double>(remaining) /
                                                                 static_cast<double>(total_ratio))));
    }
    shares.push_back(share);
    total_ratio -= ratios[i];
    remaining -= share;
  }
  return shares;
}

// The narrowest a column is made to fit the width: its minimum, else one character.
Width floor_width(const Column& column) {
  return static_cast<Width>(std::max<std::size_t>(column.min_width.value_or(1), 1)) + kPadding;
}

// The narrowest a column is made before its words are cut: its widest word, or for a column that
// does not wrap its widest line, within the column's own upper bound (its fixed or maximum width).
Width word_width(const Column& column, const ColumnContent& content) {
  Width widest =
      std::max(Width{1}, static_cast<Width>(column.no_wrap ? content.widest_line() : content.widest_word()));
  if (const auto bound = column.width ? column.width : column.max_width)
    widest = std::min(widest, std::max(static_cast<Width>(*bound), Width{1}));
  return widest + kPadding;
}

// A column with a ratio and no fixed width.
bool is_flexible(const Column& column) {
  return column.ratio.value_or(0) > 0 && !column.width;
}

Width sum(const std::vector<Width>& widths) {
  return std::accumulate(widths.begin(), widths.end(), Width{0});
}

// One way of giving way: which columns take part, and how narrow each may become.
struct GiveWay {
  std::vector<bool> taking_part;
  std::vector<Width> floors;
};

// The widest columns that take part give way first, each time down to the next widest, none below
// its floor.
std::vector<Width> collapse_widths(std::vector<Width> widths, const GiveWay& way, Width available) {
  Width total = sum(widths);
  while (total - available > 0) {
    const Width excess = total - available;
    std::vector<bool> giving;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      giving.push_back(way.taking_part[i] && widths[i] > way.floors[i]);
    }
    Width widest = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (giving[i]) widest = std::max(widest, widths[i]);
    }
    Width second = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (giving[i] && widths[i] != widest) second = std::max(second, widths[i]);
    }
    std::vector<Width> ratios;
    std::vector<Width> maximums;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      ratios.push_back(giving[i] && widths[i] == widest ? 1 : 0);
      maximums.push_back(std::min({excess, widest - second, widths[i] - way.floors[i]}));
    }
    if (widest == 0) break;
    widths = ratio_reduce(excess, ratios, maximums, widths);
    const Width reduced = sum(widths);
    if (reduced == total) break;
    total = reduced;
  }
  return widths;
}

// The columns that take part give way evenly until the table fits or each is at its floor.
std::vector<Width> give_way_evenly(std::vector<Width> widths, const GiveWay& way, Width available) {
  Width total = sum(widths);
  while (total > available) {
    std::vector<Width> maximums;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      maximums.push_back(way.taking_part[i] ? std::max<Width>(widths[i] - way.floors[i], 0) : 0);
    }
    widths = ratio_reduce(total - available, std::vector<Width>(widths.size(), 1), maximums, widths);
    const Width reduced = sum(widths);
    if (reduced == total) break;
    total = reduced;
  }
  return widths;
}

// Within the columns' own bounds: the widest wrappable columns (no fixed width, not no_wrap) first,
// then the columns without a fixed width evenly, then all columns.
std::vector<Width> fit_within_bounds(std::vector<Width> widths, const std::vector<Column>& columns,
                                     Width available) {
  GiveWay way;
  for (const Column& column : columns) {
    way.taking_part.push_back(!column.width && !column.no_wrap);
    way.floors.push_back(floor_width(column));
  }
  widths = collapse_widths(std::move(widths), way, available);
  if (sum(widths) <= available) return widths;
  for (std::size_t i = 0; i < columns.size(); ++i) way.taking_part[i] = !columns[i].width;
  widths = give_way_evenly(std::move(widths), way, available);
  if (sum(widths) <= available) return widths;
  way.taking_part.assign(columns.size(), true);
  return give_way_evenly(std::move(widths), way, available);
}

// Words before bounds: the widest wrappable columns give way first while every column keeps its
// bounds and its words; then the bounds (minimum and fixed widths) give way, down to the words;
// only then are words cut, the widest wrappable columns first, and last the columns that do not wrap.
std::vector<Width> fit_keeping_words(std::vector<Width> widths, const std::vector<Column>& columns,
                                     const std::vector<ColumnContent>& contents, Width available) {
  GiveWay way;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    way.taking_part.push_back(!columns[i].width && !columns[i].no_wrap);
    way.floors.push_back(std::max(floor_width(columns[i]), word_width(columns[i], contents[i])));
  }
  widths = collapse_widths(std::move(widths), way, available);
  if (sum(widths) <= available) return widths;
  way.taking_part.assign(columns.size(), true);
  for (std::size_t i = 0; i < columns.size(); ++i) way.floors[i] = word_width(columns[i], contents[i]);
  widths = collapse_widths(std::move(widths), way, available);
  if (sum(widths) <= available) return widths;
  for (std::size_t i = 0; i < columns.size(); ++i) way.taking_part[i] = !columns[i].no_wrap;
  way.floors.assign(columns.size(), kPadding + 1);
  widths = collapse_widths(std::move(widths), way, available);
  if (sum(widths) <= available) return widths;
  way.taking_part.assign(columns.size(), true);
  return give_way_evenly(std::move(widths), way, available);
}

}  // namespace

void ColumnContent::add(const StyledText& cell) {
  ++cells_;
  std::size_t word = 0;
  std::size_t line = 0;
  visit_glyphs(cell, [&](const Glyph& glyph) {
    if (glyph.c == U'\n') {
      line = 0;
      word = 0;
      return;
    }
    line += glyph.columns;
    word = glyph.c == U' ' ? 0 : word + glyph.columns;
    widest_word_ = std::max(widest_word_, word);
    widest_line_ = std::max(widest_line_, line);
  });
}

std::vector<std::size_t> fit_column_widths(const std::vector<Column>& columns,
                                           const std::vector<ColumnContent>& contents,
                                           std::size_t available_width, bool keep_words) {
  const Width available = static_cast<Width>(available_width);
  std::vector<Measurement> measured;
  for (std::size_t i = 0; i < columns.size(); ++i)
    measured.push_back(measure_column(columns[i], contents[i], available));
  std::vector<Width> widths;
  for (const Measurement& m : measured) widths.push_back(m.maximum);

  // Ratio columns share what the others leave, so the table fills the width.
  std::vector<Width> ratios;
  std::vector<Width> flexible_minimums;
  Width fixed_total = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (is_flexible(columns[i])) {
      ratios.push_back(static_cast<Width>(*columns[i].ratio));
      // Keeping words, the share is at least the widest word, so that no other column keeps room
      // while this one cuts words.
      flexible_minimums.push_back(keep_words
                                      ? std::max(floor_width(columns[i]), word_width(columns[i], contents[i]))
                                      : floor_width(columns[i]));
    } else {
      fixed_total += measured[i].maximum;
    }
  }
  if (std::accumulate(ratios.begin(), ratios.end(), Width{0}) > 0) {
    const std::vector<Width> shares = ratio_distribute(available - fixed_total, ratios, flexible_minimums);
    for (std::size_t i = 0, k = 0; i < columns.size(); ++i) {
      if (is_flexible(columns[i])) widths[i] = shares[k++];
    }
  }

  if (sum(widths) > available) {
    widths = keep_words ? fit_keeping_words(std::move(widths), columns, contents, available)
                        : fit_within_bounds(std::move(widths), columns, available);
    // No column wider than what its cells want at its width; a bound that gave way stays given.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Width wanted = measure_column(columns[i], contents[i], widths[i]).maximum;
      widths[i] = keep_words ? std::min(widths[i], wanted) : wanted;
    }
  }

  std::vector<std::size_t> content_widths;
  for (Width width : widths) content_widths.push_back(static_cast<std::size_t>(width - kPadding));
  return content_widths;
}

}  // namespace kestrix::render
