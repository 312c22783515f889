#include "kestrix/pipeline/render/markup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::render {
namespace {

const TextStyle kPlain{};
const TextStyle kBold{.bold = true};
const TextStyle kBoldRed{.bold = true, .foreground = ColorName::Red};
const TextStyle kBoldDim{.bold = true, .dim = true};

TEST(Markup, TagsOpenCloseAndNest) {
  struct Case {
    std::string markup;
    std::vector<StyledRun> runs;
  };
  const Case cases[] = {
      {"[bold red]✗ Check failed:[/] Found 3", {{"✗ Check failed:", kBoldRed}, {" Found 3", kPlain}}},
      {"[bold]a[dim]b[/]c[/]d", {{"a", kBold}, {"b", kBoldDim}, {"c", kBold}, {"d", kPlain}}},
      {"[bold][dim]a[/bold]b[/]c", {{"a", kBoldDim}, {"b", {.dim = true}}, {"c", kPlain}}},  // named close
      {"[bold  white   on blue]h[/]",
       {{"h", {.bold = true, .foreground = ColorName::White, .background = ColorName::Blue}}}},
      {"[bright_cyan]x", {{"x", {.foreground = ColorName::BrightCyan}}}},  // open at the end: closes there
      {"[red][green]x[/]y", {{"x", {.foreground = ColorName::Green}}, {"y", {.foreground = ColorName::Red}}}},
      // Bracket groups that are no tags are text.
      {"Tensor[rank=2]", {{"Tensor[rank=2]", kPlain}}},
      {"[/]x[/bold]", {{"[/]x[/bold]", kPlain}}},
      {"[] [on] [bold on] [on bold] [BOLD]", {{"[] [on] [bold on] [on bold] [BOLD]", kPlain}}},
      {"[bold", {{"[bold", kPlain}}},
      {"[x[bold]y]", {{"[x", kPlain}, {"y]", kBold}}},
      // Backslashes escape "[" and themselves only.
      {"a\\[bold]b", {{"a[bold]b", kPlain}}},
      {"C:\\dir\\\\[bold]x", {{"C:\\dir\\", kPlain}, {"x", kBold}}},
      {"end\\", {{"end\\", kPlain}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(StyledText::from_markup(c.markup).runs(), c.runs) << c.markup;
}

// Whatever a value holds, escaped it prints as itself (control characters as U+FFFD) in no style,
// and nothing in it reaches the terminal as an escape sequence.
TEST(Markup, EscapedValuesPrintLiterally) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"Tensor[rank=2]", "Tensor[rank=2]"},
      {"[bold red]x[/]", "[bold red]x[/]"},
      {"a\\[b", "a\\[b"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"x\x1b[2Jy\x07", "x\uFFFD[2Jy\uFFFD"},
      {"csi\xc2\x9b"
       "31m",
       "csi\uFFFD31m"},  // the one-character C1 form of ESC [
      {"tab\there\nnext\r", "tab\uFFFDhere\uFFFDnext\uFFFD"},
      {"bad \xff\xe4\xb8 bytes", "bad \uFFFD\uFFFD bytes"},
      {"déjà 中文", "déjà 中文"},
  };
  for (const Case& c : cases) {
    const std::string markup = "[bold]" + escape_markup(c.value) + "[/] after";
    const StyledText text = StyledText::from_markup(markup);
    const std::vector<StyledRun> expected = {{c.shown, kBold}, {" after", kPlain}};
    EXPECT_EQ(text.runs(), expected) << c.value;
    EXPECT_EQ(text.render(true).find("\x1b[2J"), std::string::npos) << c.value;
  }
}

// A text printed as written keeps its lines and shows its tabs as a terminal would (stops every 8
// columns from the start of each line, wide characters counted twice); every other control
// character is still drawn as U+FFFD, and the text still opens no style.
TEST(Markup, EscapedKeepingLayoutKeepsLinesAndTabs) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"a\nb", "a\nb"},
      {"\tx", "        x"},
      {"abc\tx", "abc     x"},
      {"abcdefgh\tx", "abcdefgh        x"},
      {"a\tb\ncd\te", "a       b\ncd      e"},  // each line has its own stops
      {"中文\tx", "中文    x"},
      {"x\x1b[2Jy\x07\r\n", "x\uFFFD[2Jy\uFFFD\uFFFD\n"},
      {"[bold]\t[/]", "[bold]  [/]"},
  };
  for (const Case& c : cases) {
    const std::string markup = "[bold]" + escape_markup_keeping_layout(c.value) + "[/]";
    const StyledText text = StyledText::from_markup(markup);
    EXPECT_EQ(text.plain_text(), c.shown) << c.value;
    for (const StyledRun& run : text.runs()) EXPECT_EQ(run.style, kBold) << c.value;
  }
}

TEST(Markup, ControlCharactersInMarkupAreNeverSent) {
  const std::string shown = render_markup("a\x1b[31mb\x9b\x7f\nc\td", true);
  EXPECT_EQ(shown, "a\uFFFD[31mb\uFFFD\uFFFD\nc\uFFFDd");
}

TEST(Markup, RenderedWithStylesOnlyWhenAllowed) {
  const std::string markup = "[bold red]✗ Check failed:[/] in [dim]pipe.kest[/]\n[bold white on blue]two[/]";
  EXPECT_EQ(render_markup(markup, false), "✗ Check failed: in pipe.kest\ntwo");
  EXPECT_EQ(render_markup(markup, true),
            "\x1b[1m\x1b[31m✗ Check failed:\x1b[0m in \x1b[2mpipe.kest\x1b[0m\n"
            "\x1b[1m\x1b[37m\x1b[44mtwo\x1b[0m");
  // A style that spans a line break is closed before it and opened again after it.
  EXPECT_EQ(render_markup("[green]a\nb[/]", true), "\x1b[32ma\x1b[0m\n\x1b[32mb\x1b[0m");
  EXPECT_EQ(render_markup("[bright_cyan]x[/][italic underline reverse strike]y[/]", true),
            "\x1b[96mx\x1b[0m\x1b[3m\x1b[4m\x1b[7m\x1b[9my\x1b[0m");
}

TEST(Markup, WidthCountsTerminalColumns) {
  struct Case {
    std::string markup;
    std::size_t width;
  };
  const Case cases[] = {
      {"[bold]abc[/]", 3}, {"e\u0301", 1},  // combining acute accent
      {"中文", 4},         {"a\nbcd\nef", 3}, {"", 0}, {"\\[x]", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(StyledText::from_markup(c.markup).width(), c.width) << c.markup;
}

TEST(Markup, TruncatesWithAnEllipsis) {
  struct Case {
    std::string markup;
    std::size_t width;
    std::string shown;
  };
  const Case cases[] = {
      {"abcdef", 4, "abc…"}, {"abcd", 4, "abcd"}, {"中文字", 4, "中…"}, {"abc", 1, "…"}, {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StyledText::from_markup(c.markup).truncated(c.width).plain_text(), c.shown)
        << c.markup << " @" << c.width;
  }
  EXPECT_EQ(StyledText::from_markup("[red]abcdef[/]").truncated(4).runs(),
            (std::vector<StyledRun>{{"abc…", {.foreground = ColorName::Red}}}));
}

}  // namespace
}  // namespace kestrix::render
