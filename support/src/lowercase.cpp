/*
 * Lowercases UTF-8 text one code point at a time, handling ASCII and U+0130 directly and finding
 * the rest by binary search in a table of runs.
 */
#include "kestrix/support/lowercase.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "kestrix/support/utf8.hpp"

namespace kestrix::unicode {
namespace {

struct LowercaseRun {
  char32_t first;
  char32_t last;
  std::uint32_t stride;  // 0: the run holds `first` alone
  std::int32_t delta;
};

#include "lowercase_table.inc"

char32_t lowercase_of(char32_t c) {
  // Needs the runs sorted by `first`: the one before the first run starting past c is the only
  // candidate.
  auto it = std::upper_bound(std::begin(kLowercaseRuns), std::end(kLowercaseRuns), c,
                             [](char32_t value, const LowercaseRun& run) { return value < run.first; });
  if (it == std::begin(kLowercaseRuns)) return c;
  const LowercaseRun& run = *std::prev(it);
  if (c > run.last) return c;
  // With stride 2 from 0x100, 0x101 stays unchanged; the test also keeps stride 0 out of the
  // modulo.
  if (run.stride > 1 && (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

}  // namespace

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c));
  } else if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: i and a combining dot
    utf8::append(out, U'i');
    utf8::append(out, 0x0307);
  } else {
    utf8::append(out, lowercase_of(c));
  }
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  // Only a starting size: U+0130 takes two bytes in and three out.
  out.reserve(text.size());
  for (char32_t c : utf8::decode_replacing_each_byte(text)) append_lowercase(out, c);
  return out;
}

}  // namespace kestrix::unicode
