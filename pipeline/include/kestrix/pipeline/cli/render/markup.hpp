#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Terminal markup: text with styles in square brackets.
//
//   "[bold red]✗ Check failed:[/] Found 3 syntax error(s) in [dim]pipe.kest[/]."
//
// - "[words]" opens a style when every word is a style word: the attributes bold, dim, italic,
//   underline, reverse, strike; a colour (black, red, green, yellow, blue, magenta, cyan, white,
//   their bright_ forms such as bright_cyan, default); "on" followed by a colour for the
//   background. Styles nest: an inner tag adds to the ones open around it.
// - "[/]" closes the last open tag; "[/words]" closes the last open tag with exactly those words.
// - "\[" is a literal "[" and "\\" a literal "\"; any other backslash is itself.
// - A bracket group that is none of the above (say "[rank=2]"), and a closing tag with nothing to
//   close, are text. Tags still open at the end close there.
// - Control characters other than the line feed are drawn as U+FFFD, and bytes that are not UTF-8
//   as U+FFFD, so no text can send escape sequences to the terminal.
//
// Values put into markup (file names, types, reasons, paths) go through escape_markup first, so
// they print exactly as they are and can never open a style.
namespace kestrix::cli::render {

// `text` made safe to put into markup: "\" becomes "\\", "[" becomes "\[", and every control
// character (line feed and tab included) becomes U+FFFD.
std::string escape_markup(std::string_view text);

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

// The style that a tag's words name ("bold white on blue"); nothing when a word is not a style word.
std::optional<TextStyle> parse_style(std::string_view words);

// A run of plain text (valid UTF-8, no control character but the line feed) in one style.
struct Span {
  std::string text{};
  TextStyle style{};
  bool operator==(const Span&) const = default;
};

// Styled text: what markup becomes once parsed; what rules, trees and tables lay out.
class StyledText {
 public:
  StyledText() = default;
  // Parses markup.
  static StyledText from_markup(std::string_view markup);
  // Plain text, taken literally (sanitised like markup text), in one style.
  static StyledText plain(std::string_view text, const TextStyle& style = {});

  void append(std::string_view plain_text, const TextStyle& style = {});
  void append(const StyledText& other);
  // Lays `style` under every span (the spans' own styles win where they name something).
  void apply_base_style(const TextStyle& style);

  const std::vector<Span>& spans() const { return spans_; }
  // The text without styles.
  std::string plain_text() const;
  // Terminal columns the text takes (wide East Asian characters 2, combining marks 0).
  std::size_t width() const;
  // The text with ANSI sequences for its styles when `styles`, else the plain text.
  std::string render(bool styles) const;

  // Lines of at most `width` columns, broken at spaces; a word longer than the width is cut. Leading
  // spaces indent every line while they take at most half the width. The text's own line feeds
  // always break. At least one line, empty for empty text.
  std::vector<StyledText> wrap(std::size_t width) const;
  // The text cut to `width` columns, ending in "…" when something was cut.
  StyledText truncated(std::size_t width) const;
  // The text split at its line feeds.
  std::vector<StyledText> lines() const;

 private:
  std::vector<Span> spans_;
};

// Markup rendered as one text: ANSI sequences when `styles`, none otherwise.
std::string render_markup(std::string_view markup, bool styles);

}  // namespace kestrix::cli::render
