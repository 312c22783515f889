#include "closest_word.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kestrix/support/utf8.hpp"

namespace kestrix::cli {
namespace {

// Edits between the two texts when at most `limit`, else more than `limit`: the optimal string
// alignment distance, computed only when the lengths alone do not already rule the pair out, so
// that a long argument costs nothing against short candidates.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b, std::size_t limit) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > limit) return limit + 1;
  // Three rows: the one before the previous is needed for swaps.
  std::vector<std::size_t> before(b.size() + 1);
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

std::optional<std::string_view> closest_word(std::string_view word,
                                             std::span<const std::string_view> candidates) {
  const std::u32string typed = utf8::decode_replacing_each_byte(word);
  std::optional<std::string_view> closest;
  std::size_t closest_distance = 0;
  for (const std::string_view candidate : candidates) {
    const std::u32string valid = utf8::decode_replacing_each_byte(candidate);
    const std::size_t limit = std::max<std::size_t>(1, valid.size() / 3);
    const std::size_t distance = edit_distance(typed, valid, limit);
    if (distance == 0 || distance > limit) continue;
    if (!closest || distance < closest_distance) {
      closest = candidate;
      closest_distance = distance;
    }
  }
  return closest;
}

}  // namespace kestrix::cli
