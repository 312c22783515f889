/*
 * Turns byte strings that may hold broken UTF-8 into well-formed text and prepares it for
 * messages. The decoder is the base: the cleaning, trimming and quoting loops call it at the
 * current position and advance by the length it reports, which is at least 1, so they end on any
 * input. Each caller handles the invalid marker itself, since the encoder does not check what it
 * is given. Quoting also looks characters up in two sorted range tables. No state is kept between
 * calls.
 */
#include "utf8_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kestrix::utf8 {

namespace {

bool in(std::uint8_t byte, std::uint8_t low, std::uint8_t high) noexcept {
  return byte >= low && byte <= high;
}

using Range = std::pair<char32_t, char32_t>;

// Finds the first range starting after `c`, so only the range before it can hold `c`. This needs
// tables sorted by start and without overlaps. For 0xA5 the search stops at 0xAD, and the range
// before ends at 0xA0, so the answer is false.
bool in_ranges(char32_t c, const Range* begin, const Range* end) noexcept {
  const Range* it = std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != begin && c <= (it - 1)->second;
}

// Format characters, separators other than the blank, private use and noncharacters.
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

// The main blocks of combining marks (characters that extend the preceding grapheme).
constexpr Range kCombining[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711},
    {0x0730, 0x074A},   {0x0900, 0x0902},   {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948},
    {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200C, 0x200C}, {0x20D0, 0x20FF}, {0x302A, 0x302F},
    {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF},
    {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

}  // namespace

char32_t decode(std::string_view bytes, std::size_t& length) noexcept {
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  // Bounds for the second byte only. The lead bytes below narrow them: E0 and F0 raise `low` to
  // refuse overlong forms, ED lowers `high` to refuse surrogates, and F4 lowers it to stay within
  // 0x10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    value = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return kInvalid;
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (i == 1 ? !in(b, low, high) : !in(b, 0x80, 0xBF)) return kInvalid;
    value = (value << 6) | (b & 0x3F);
    // Grows only after a byte is accepted, so a failure reports just the valid prefix. For E2 82
    // 41 the result is kInvalid with length 2, and the next call starts at 41.
    length = i + 1;
  }
  return value;
}

// U+20AC takes the three-byte branch and gives E2 82 AC. kInvalid must be replaced before it gets
// here, as the last branch would encode it as garbage.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // A first estimate only: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = 0;
    const char32_t c = decode(bytes, length);
    if (c == kInvalid) {
      append(out, kReplacement);
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  // The text's size means that no character to keep has been found yet; `position` stays below it
  // inside the loop.
  std::size_t first = text.size();
  std::size_t last_end = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t length = 0;
    const char32_t c = decode(text.substr(position), length);
    if (c == kInvalid || !is_white_space(c)) {
      if (first == text.size()) first = position;
      // Moves on with every kept character, so inner blanks survive: " a b " ends with `first` 1
      // and `last_end` 4, giving "a b". Invalid bytes count as kept.
      last_end = position + length;
    }
    position += length;
  }
  return first == text.size() ? std::string_view() : text.substr(first, last_end - first);
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    std::size_t length = 0;
    char32_t c = decode(text, length);
    if (c == kInvalid) c = kReplacement;
    text.remove_prefix(length);
    switch (c) {
      case '"':
        out += "\\\"";
        // Continues the outer loop, skipping the table lookup and the plain append that would
        // write the character a second time.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (in_ranges(c, std::begin(kUnprintable), std::end(kUnprintable)) ||
        in_ranges(c, std::begin(kCombining), std::end(kCombining))) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append(out, c);
    }
  }
  out.push_back('"');
}

}  // namespace kestrix::utf8
