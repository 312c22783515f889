/*
 * Answers what class a code point belongs to and how many columns it takes, by binary search in
 * sorted range tables. The ranges must be in ascending order and must not overlap, since in_table
 * tests only one of them. ASCII is mostly settled by plain comparisons before a table is searched.
 */
#include "kestrix/support/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace kestrix::unicode {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t value, const CodePointRange& r) { return value < r.first; });
  // Here c lies below the first range, and there is no range before it to test.
  if (it == std::begin(table)) return false;
  return c <= std::prev(it)->last;
}

}  // namespace

bool is_white_space_above_ascii(char32_t c) {
  return in_table(kWhiteSpace, c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  return in_table(kAlphanumeric, c);
}

bool is_debug_escaped(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return in_table(kDebugEscaped, c);
}

int column_width(char32_t c) {
  if (c < 0x7F) return c < 0x20 ? 0 : 1;
  if (c < 0xA0) return 0;  // DEL and the C1 controls
  if (in_table(kZeroColumns, c)) return 0;
  return in_table(kTwoColumns, c) ? 2 : 1;
}

}  // namespace kestrix::unicode
