#include "kestrix/pipeline/render/progress_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kestrix/pipeline/render/markup.hpp"

namespace kestrix::render {
namespace {

// Between the label and the figures, and between two figures.
constexpr std::string_view kGap = "  ";
// The fewest columns the label is cut to while a figure could be left out instead.
constexpr std::size_t kShortestLabel = 12;

std::string figures_text(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += kGap;
    text += part;
  }
  return text;
}

std::size_t columns_of(std::string_view plain) {
  return StyledText::plain(plain).width();
}

}  // namespace

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::array<std::string_view, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 1023.96 KiB would show as "1024.0 KiB": the next unit takes it.
  while (value >= 1023.95 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string duration_text(std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds / 60 % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds % 60);
  return fmt::format("{}:{:02}", minutes, seconds % 60);
}

std::string progress_line(std::string_view label, const TransferFigures& figures, std::size_t columns) {
  // The figures in the order they are kept when room runs short: the bytes so far and the total
  // (one part, " / " between), the rate, the time left.
  std::vector<std::string> parts;
  parts.push_back(
      figures.total ? fmt::format("{} / {}", byte_size_text(figures.received), byte_size_text(*figures.total))
                    : byte_size_text(figures.received));
  if (figures.bytes_per_second && *figures.bytes_per_second >= 0.0) {
    // A rate beyond any count of bytes is shown at the largest.
    const double rate = std::min(*figures.bytes_per_second, 1.8e19);
    parts.push_back(fmt::format("{}/s", byte_size_text(static_cast<std::uint64_t>(rate))));
  }
  if (figures.seconds_left) parts.push_back(fmt::format("{} left", duration_text(*figures.seconds_left)));

  const StyledText shown_label = StyledText::plain(label);
  const std::size_t label_columns = shown_label.width();
  const std::size_t least_label = std::min(label_columns, kShortestLabel);
  std::string figures_part = figures_text(parts);
  // Leaves out the last figure while the line would not fit with the label at its shortest, and
  // the total after it; the bytes so far stay.
  while (least_label + kGap.size() + columns_of(figures_part) > columns) {
    if (parts.size() > 1) {
      parts.pop_back();
    } else if (figures.total && parts.front() != byte_size_text(figures.received)) {
      parts.front() = byte_size_text(figures.received);
    } else {
      break;
    }
    figures_part = figures_text(parts);
  }
  const std::size_t figure_columns = columns_of(figures_part);
  if (figure_columns + kGap.size() >= columns) {
    // Not even the shortest label fits beside the bytes: those alone, cut to the width.
    return StyledText::plain(figures_part).truncated(columns).render(false);
  }
  const std::size_t room = columns - figure_columns - kGap.size();
  std::string line = shown_label.truncated(std::min(room, label_columns)).render(false);
  line += kGap;
  line += figures_part;
  return line;
}

}  // namespace kestrix::render
