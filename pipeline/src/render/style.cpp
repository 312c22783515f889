/*
 * Lays text styles over each other and writes them as terminal escape sequences. Painting turns a
 * style into a list of SGR codes, puts one sequence for each code before the text and a single
 * reset after it. A default colour counts as "not set", both when codes are collected and when
 * styles are combined.
 */
#include "kestrix/pipeline/render/style.hpp"

#include <string>
#include <vector>

namespace kestrix::render {
namespace {

// SGR foreground codes; a background is 10 more.
int foreground_code(ColorName color) {
  switch (color) {
    case ColorName::Black:
      return 30;
    case ColorName::Red:
      return 31;
    case ColorName::Green:
      return 32;
    case ColorName::Yellow:
      return 33;
    case ColorName::Blue:
      return 34;
    case ColorName::Magenta:
      return 35;
    case ColorName::Cyan:
      return 36;
    case ColorName::White:
      return 37;
    case ColorName::BrightBlack:
      return 90;
    case ColorName::BrightRed:
      return 91;
    case ColorName::BrightGreen:
      return 92;
    case ColorName::BrightYellow:
      return 93;
    case ColorName::BrightBlue:
      return 94;
    case ColorName::BrightMagenta:
      return 95;
    case ColorName::BrightCyan:
      return 96;
    case ColorName::BrightWhite:
      return 97;
    case ColorName::Default:
      break;
  }
  return 0;  // not reached: Default sets no colour
}

std::vector<int> codes_of(const TextStyle& style) {
  std::vector<int> codes;
  if (style.bold) codes.push_back(1);
  if (style.dim) codes.push_back(2);
  if (style.italic) codes.push_back(3);
  if (style.underline) codes.push_back(4);
  if (style.reverse) codes.push_back(7);
  if (style.strike) codes.push_back(9);
  if (style.foreground != ColorName::Default) codes.push_back(foreground_code(style.foreground));
  // Red gives 31 + 10 = 41, and bright red 91 + 10 = 101.
  if (style.background != ColorName::Default) codes.push_back(foreground_code(style.background) + 10);
  return codes;
}

}  // namespace

// Attributes only add up, so an inner style cannot switch off an outer bold. An inner colour
// replaces the outer one only if it is set: blue inside bold red gives bold blue.
TextStyle TextStyle::combined_with(const TextStyle& inner) const {
  TextStyle out = *this;
  out.bold = bold || inner.bold;
  out.dim = dim || inner.dim;
  out.italic = italic || inner.italic;
  out.underline = underline || inner.underline;
  out.reverse = reverse || inner.reverse;
  out.strike = strike || inner.strike;
  if (inner.foreground != ColorName::Default) out.foreground = inner.foreground;
  if (inner.background != ColorName::Default) out.background = inner.background;
  return out;
}

std::string paint(std::string_view text, const TextStyle& style) {
  const std::vector<int> codes = codes_of(style);
  // A style that sets nothing adds no reset either.
  if (codes.empty()) return std::string(text);
  std::string out;
  // The longest sequence, such as "\x1b[107m", takes 6 bytes and the reset 4, so the string does
  // not grow again while it is filled.
  out.reserve(text.size() + 6 * codes.size() + 4);
  for (const int code : codes) out.append("\x1b[").append(std::to_string(code)).append("m");
  out.append(text).append("\x1b[0m");
  return out;
}

}  // namespace kestrix::render
