// The one writer of terminal codes.

#include <gtest/gtest.h>

#include <string>

#include "kestrix/pipeline/render/markup.hpp"

namespace kestrix::render {
namespace {

// Goes through StyledText::render, whose flag decides whether codes are written, while the
// attribute test below calls paint directly.
std::string styled(std::string_view text, const TextStyle& style, bool enabled) {
  return StyledText::plain(text, style).render(enabled);
}

TEST(Terminal, StyledText) {
  EXPECT_EQ(styled("x", {.bold = true, .underline = true, .foreground = ColorName::Red}, true),
            "\x1b[1m\x1b[4m\x1b[31mx\x1b[0m");
  EXPECT_EQ(styled("x", {.foreground = ColorName::Green}, true), "\x1b[32mx\x1b[0m");
  // With codes switched off the bold style leaves no trace, not even the closing reset.
  EXPECT_EQ(styled("x", {.bold = true}, false), "x");
  EXPECT_EQ(styled("x", {}, true), "x");
}

TEST(TerminalCodes, EveryAttributeAndColour) {
  struct Case {
    TextStyle style;
    std::string painted;
  };
  // Attributes come first, then foreground, then background, with one reset after the text: white
  // on blue gives 1, 37, 44. Bright colours use their own numbers, 90 for a black text and 107 for
  // a white background. A Default background paints nothing, so there is no reset either.
  const Case cases[] = {
      {{}, "x"},
      {{.bold = true, .dim = true, .italic = true, .underline = true, .reverse = true, .strike = true},
       "\x1b[1m\x1b[2m\x1b[3m\x1b[4m\x1b[7m\x1b[9mx\x1b[0m"},
      {{.bold = true, .foreground = ColorName::White, .background = ColorName::Blue},
       "\x1b[1m\x1b[37m\x1b[44mx\x1b[0m"},
      {{.foreground = ColorName::Black, .background = ColorName::BrightWhite}, "\x1b[30m\x1b[107mx\x1b[0m"},
      {{.foreground = ColorName::BrightBlack}, "\x1b[90mx\x1b[0m"},
      {{.background = ColorName::Default}, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(paint("x", c.style), c.painted) << c.painted;
}

}  // namespace
}  // namespace kestrix::render
