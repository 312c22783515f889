#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/render/style.hpp"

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
namespace kestrix::render {

// `text` made safe to put into markup: "\" becomes "\\", "[" becomes "\[", and every control
// character (line feed and tab included) becomes U+FFFD.
std::string escape_markup(std::string_view text);
// The same for a text printed as it was written: its line feeds stay, and each tab becomes the
// spaces up to the next tab stop (every 8 columns from the start of its line), as a terminal would
// show it; every other control character becomes U+FFFD.
std::string escape_markup_keeping_layout(std::string_view text);

// The style that a tag's words name ("bold white on blue"); nothing when a word is not a style word.
std::optional<TextStyle> parse_style(std::string_view words);

// A run of plain text (valid UTF-8, no control character but the line feed) in one style.
struct StyledRun {
  std::string text{};
  TextStyle style{};
  bool operator==(const StyledRun&) const = default;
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
  // Lays `style` under every run (the runs' own styles win where they name something).
  void apply_base_style(const TextStyle& style);

  const std::vector<StyledRun>& runs() const { return runs_; }
  // The text without styles.
  std::string plain_text() const;
  // Terminal columns the text takes (wide East Asian characters 2, combining marks 0).
  std::size_t width() const;
  // The text with terminal codes for its styles when `styles` (each line styled on its own), else
  // the plain text.
  std::string render(bool styles) const;

  // Lines of at most `width` columns by the report's rule (wrap_report_text in wrap.hpp).
  std::vector<StyledText> wrap(std::size_t width) const;
  // The text cut to `width` columns, ending in "…" when something was cut.
  StyledText truncated(std::size_t width) const;
  // The text split at its line feeds.
  std::vector<StyledText> lines() const;

 private:
  // Appends text that is already clean (a run of a StyledText), without sanitising it again.
  void append_clean(std::string_view clean, const TextStyle& style);
  // The run that text in `style` goes on: the last one when it has that style, else a new one.
  StyledRun& run_in(const TextStyle& style);

  std::vector<StyledRun> runs_;
};

// Markup rendered as one text: terminal codes when `styles`, none otherwise.
std::string render_markup(std::string_view markup, bool styles);

}  // namespace kestrix::render
