#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kestrix::cli {

// The candidate that `word` most likely misspells: the one fewest edits away (inserting, deleting or
// replacing a character, or swapping two neighbours), when that is at most one edit per three
// characters of the candidate and at least one. Ties go to the earlier candidate; nothing when no
// candidate is that close.
std::optional<std::string_view> closest_word(std::string_view word,
                                             std::span<const std::string_view> candidates);

}  // namespace kestrix::cli
