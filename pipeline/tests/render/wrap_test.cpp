// The two wrapping rules, help text and report text, each on its own and side by side.

#include "kestrix/pipeline/render/wrap.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrix::render {
namespace {

const TextStyle kPlain{};
const TextStyle kBold{.bold = true};

std::vector<std::string> plain_lines(const std::vector<StyledText>& lines) {
  std::vector<std::string> out;
  for (const StyledText& line : lines) out.push_back(line.plain_text());
  return out;
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  return plain_lines(wrap_help_text(StyledText::plain(text), width));
}

TEST(Terminal, WrapWords) {
  struct Case {
    std::string_view text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", 10, {}},
      {"one two three", 80, {"one two three"}},
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 3, {"one", "two", "three"}},
      {"unbreakable-word x", 5, {"unbreakable-word", "x"}},
      {"  kestrix plugins install x", 20, {"  kestrix plugins", "  install x"}},
      {"caf\u00E9 caf\u00E9", 9, {"caf\u00E9 caf\u00E9"}},  // counted in characters, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_words(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

TEST(Markup, WrapsAtSpacesByColumns) {
  struct Case {
    std::string markup;
    std::size_t width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 80, {"one two three"}},
      {"x   y  ", 80, {"x   y"}},  // inner spaces kept, trailing ones dropped
      {"  indented words here", 11, {"  indented", "  words", "  here"}},
      {"    deep indent", 10, {"    deep", "    indent"}},
      {"      deep indent", 10, {"deep", "indent"}},  // an indent over half the width is dropped
      {"     ab", 10, {"     ab"}},                   // an indent of half the width is kept
      {"one two ", 7, {"one two"}},                   // fits once its trailing space is dropped
      {"one\ttwo", 80, {"one\uFFFDtwo"}},             // a tab is no space but a replaced control
      {"unbreakable", 4, {"unbr", "eaka", "ble"}},
      {"ab longword", 5, {"ab", "longw", "ord"}},
      {"中文字符", 5, {"中文", "字符"}},
      {"a\nb c", 80, {"a", "b c"}},
      {"", 10, {""}},
      {"[bold]bold words[/] plain", 6, {"bold", "words", "plain"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_lines(StyledText::from_markup(c.markup).wrap(c.width)), c.lines)
        << c.markup << " @" << c.width;
  }
  // Styles stay with their characters across the break.
  const std::vector<StyledText> lines = StyledText::from_markup("[bold]bold words[/] plain").wrap(6);
  EXPECT_EQ(lines[1].runs(), (std::vector<StyledRun>{{"words", kBold}}));
  EXPECT_EQ(lines[2].runs(), (std::vector<StyledRun>{{"plain", kPlain}}));
}

// Wrapped lines never exceed the width (a character wider than the width aside) and, joined,
// keep every character that is not a space.
TEST(Markup, WrappedLinesFitAndKeepTheText) {
  std::mt19937 random(5);
  const std::vector<std::string> pieces = {"a",       "word",       " ",  "   ",        "中文",
                                           "e\u0301", "[bold]b[/]", "\n", "longer_word"};
  for (int round = 0; round < 2000; ++round) {
    std::string markup;
    for (std::size_t n = random() % 8; n > 0; --n) markup += pieces[random() % pieces.size()];
    const std::size_t width = 2 + random() % 12;
    const StyledText text = StyledText::from_markup(markup);
    std::string kept;
    for (const StyledText& line : text.wrap(width)) {
      ASSERT_LE(line.width(), width) << markup << " @" << width;
      for (char c : line.plain_text()) {
        if (c != ' ') kept.push_back(c);
      }
    }
    std::string expected;
    for (char c : text.plain_text()) {
      if (c != ' ' && c != '\n') expected.push_back(c);
    }
    ASSERT_EQ(kept, expected) << markup << " @" << width;
  }
}

// Where the rules part: the same text at the same width.
TEST(Wrap, HelpKeepsWordsWholeReportKeepsWithinTheWidth) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> help;
    std::vector<std::string> report;
  };
  const Case cases[] = {
      {"see --plugins-path here",
       8,
       {"see", "--plugins-path", "here"},
       {"see", "--plugin", "s-path", "here"}},
      {"a   b  c", 80, {"a b c"}, {"a   b  c"}},
      {"      deep indent", 10, {"      deep", "      indent"}, {"deep", "indent"}},
      {"one\n\ntwo", 80, {"one", "two"}, {"one", "", "two"}},
      {"", 10, {}, {""}},
  };
  for (const Case& c : cases) {
    const StyledText text = StyledText::plain(c.text);
    EXPECT_EQ(plain_lines(wrap_help_text(text, c.width)), c.help) << c.text << " @" << c.width;
    EXPECT_EQ(plain_lines(wrap_report_text(text, c.width)), c.report) << c.text << " @" << c.width;
  }
  // Both keep each character's style.
  StyledText styled = StyledText::plain("bold", kBold);
  styled.append(" plain");
  const std::vector<StyledText> lines = wrap_help_text(styled, 6);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].runs(), (std::vector<StyledRun>{{"bold", kBold}}));
  EXPECT_EQ(lines[1].runs(), (std::vector<StyledRun>{{"plain", kPlain}}));
}

}  // namespace
}  // namespace kestrix::render
