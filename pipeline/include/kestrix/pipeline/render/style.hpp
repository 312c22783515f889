#pragma once

#include <string>
#include <string_view>

// The one style type of terminal text, and the one writer of its terminal codes (SGR escape
// sequences). Markup, rules, trees, tables, source reports and help screens all style their text
// with it.
namespace kestrix::render {

enum class ColorName {
  Default,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  White,
  BrightBlack,
  BrightRed,
  BrightGreen,
  BrightYellow,
  BrightBlue,
  BrightMagenta,
  BrightCyan,
  BrightWhite,
};

struct TextStyle {
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  bool reverse = false;
  bool strike = false;
  ColorName foreground = ColorName::Default;
  ColorName background = ColorName::Default;

  bool operator==(const TextStyle&) const = default;
  // `inner` laid over this style: its attributes added, its colours where it names one.
  TextStyle combined_with(const TextStyle& inner) const;
};

// `text` after the codes that set `style` (attributes, then foreground, then background), one
// sequence per code ("\x1b[1m\x1b[4m"), and before the code that resets them all; `text` alone when
// the style sets nothing. The text is written as it is: callers pass text without control
// characters.
std::string paint(std::string_view text, const TextStyle& style);

}  // namespace kestrix::render
