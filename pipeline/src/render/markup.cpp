/*
 * Turns markup such as "[bold red]text[/]" into runs of styled text, and gives those runs back as
 * plain text, terminal output, separate lines or a shortened copy. A reader walks the markup once
 * and collects literal text; whenever the set of open tags is about to change, it first appends
 * what it has collected under the combined style of the tags open until then. Runs of equal style
 * that are appended one after the other merge. Escaping works the other way: it prepares plain
 * text so that the reader finds no tags in it.
 */
#include "kestrix/pipeline/render/markup.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "glyphs.hpp"
#include "kestrix/pipeline/render/wrap.hpp"
#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::render {
namespace {

// Tab stops, as a terminal sets them.
constexpr std::size_t kTabStop = 8;

struct NamedColor {
  std::string_view name;
  ColorName color;
};

constexpr std::array<NamedColor, 17> kColors{{
    {"default", ColorName::Default},
    {"black", ColorName::Black},
    {"red", ColorName::Red},
    {"green", ColorName::Green},
    {"yellow", ColorName::Yellow},
    {"blue", ColorName::Blue},
    {"magenta", ColorName::Magenta},
    {"cyan", ColorName::Cyan},
    {"white", ColorName::White},
    {"bright_black", ColorName::BrightBlack},
    {"bright_red", ColorName::BrightRed},
    {"bright_green", ColorName::BrightGreen},
    {"bright_yellow", ColorName::BrightYellow},
    {"bright_blue", ColorName::BrightBlue},
    {"bright_magenta", ColorName::BrightMagenta},
    {"bright_cyan", ColorName::BrightCyan},
    {"bright_white", ColorName::BrightWhite},
}};

std::optional<ColorName> color_named(std::string_view name) {
  for (const NamedColor& entry : kColors) {
    if (entry.name == name) return entry.color;
  }
  return std::nullopt;
}

// Sets the attribute a word names; false when it names none.
bool set_attribute(TextStyle& style, std::string_view word) {
  if (word == "bold")
    style.bold = true;
  else if (word == "dim")
    style.dim = true;
  else if (word == "italic")
    style.italic = true;
  else if (word == "underline")
    style.underline = true;
  else if (word == "reverse")
    style.reverse = true;
  else if (word == "strike")
    style.strike = true;
  else
    return false;
  return true;
}

// The words are views into `text` and must not outlive its characters. Only the space separates
// words, so a tab stays part of one.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // With no further space, find returns npos, the largest value, and the minimum makes the last
    // word run to the end.
    const std::size_t end = std::min(text.find(' '), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

// The words of a tag, single-spaced, so "[/bold  red]" closes "[bold red]".
std::string normalized_words(std::string_view text) {
  std::string out;
  for (std::string_view word : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Markup read left to right into styled text.
class MarkupReader {
 public:
  explicit MarkupReader(std::string_view markup) : rest_(markup) {}

  // Every pass consumes at least one character, so the loop ends. When a group is no tag, only its
  // "[" becomes text and reading goes on right behind it: in "[[red]x" the first bracket is
  // literal and "[red]" still opens a tag.
  StyledText read() {
    while (!rest_.empty()) {
      const std::size_t special = rest_.find_first_of("[\\");
      text_.append(rest_.substr(0, special));
      if (special == std::string_view::npos) break;
      rest_.remove_prefix(special);
      if (rest_.front() == '\\') {
        read_backslash();
      } else if (!read_tag()) {
        text_.push_back('[');
        rest_.remove_prefix(1);
      }
    }
    // Tags left open need no closing: their style still applies to this last piece of text.
    flush();
    return std::move(out_);
  }

 private:
  struct OpenTag {
    std::string words;
    TextStyle style;
  };

  // A backslash escapes only "[" and another backslash; before any other character, or at the end
  // of the markup, it stands for itself.
  void read_backslash() {
    if (rest_.size() > 1 && (rest_[1] == '[' || rest_[1] == '\\')) {
      text_.push_back(rest_[1]);
      rest_.remove_prefix(2);
    } else {
      text_.push_back('\\');
      rest_.remove_prefix(1);
    }
  }

  // Reads the tag at the front; false when the bracket group is no tag (it is then text).
  bool read_tag() {
    const std::size_t close = rest_.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view inside = rest_.substr(1, close - 1);
    if (!inside.empty() && inside.front() == '/') {
      if (!close_tag(normalized_words(inside.substr(1)))) return false;
    } else {
      std::optional<TextStyle> style = parse_style(inside);
      if (!style) return false;
      // The text collected so far belongs to the tags already open, so it has to be flushed before
      // the new one joins them. Parsing comes earlier still, so a group that is no tag changes
      // nothing.
      flush();
      open_.push_back({normalized_words(inside), *style});
    }
    rest_.remove_prefix(close + 1);
    return true;
  }

  // Closes the last open tag (any, or the last with exactly these words); false when none is open.
  bool close_tag(const std::string& words) {
    for (std::size_t i = open_.size(); i > 0; --i) {
      if (!words.empty() && open_[i - 1].words != words) continue;
      flush();
      // Tags may close out of order: after "[bold][red]x[/bold]" the red tag stays open for the
      // text that follows.
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      return true;
    }
    return false;
  }

  // Combines the open tags from the outermost to the innermost, so the colour of a later tag wins.
  // Callers must flush before they change `open_`, or the text would get the wrong style.
  void flush() {
    if (text_.empty()) return;
    TextStyle style;
    for (const OpenTag& tag : open_) style = style.combined_with(tag.style);
    out_.append(text_, style);
    text_.clear();
  }

  std::string_view rest_;
  std::string text_;
  std::vector<OpenTag> open_;
  StyledText out_;
};

// What escape_markup and escape_markup_keeping_layout share: with `keep_layout`, line feeds stay and
// tabs become spaces.
std::string escaped(std::string_view text, bool keep_layout) {
  // Clean text without "[" or "\\", most of what is put into markup, stays as it is (a tab moves on
  // to a tab stop, and is no clean text).
  if (text.find_first_of("[\\") == std::string_view::npos && is_clean(text, keep_layout))
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t column = 0;  // in the line, for the tab stops
  for (char32_t c : utf8::decode_replacing_each_byte(utf8::replace_invalid_sequences(text))) {
    if (keep_layout && c == U'\n') {
      out.push_back('\n');
      column = 0;
    } else if (keep_layout && c == U'\t') {
      // At column 10 this gives 8 - 2 = 6 spaces, up to column 16; at column 8 it gives a full 8.
      const std::size_t spaces = kTabStop - column % kTabStop;
      out.append(spaces, ' ');
      column += spaces;
    } else {
      if (c == U'\\' || c == U'[') out.push_back('\\');
      // Without `keep_layout`, line feeds and tabs reach this test too, as the branches above let
      // them through.
      const char32_t shown = is_control(c) ? utf8::kReplacement : c;
      utf8::append(out, shown);
      // The backslash added for escaping is not counted, because the reader drops it again and it
      // takes no column on the screen.
      column += static_cast<std::size_t>(unicode::column_width(shown));
    }
  }
  return out;
}

}  // namespace

std::string escape_markup(std::string_view text) {
  return escaped(text, false);
}

std::string escape_markup_keeping_layout(std::string_view text) {
  return escaped(text, true);
}

// All words have to be known, or the whole group is refused; an empty group is refused too, which
// keeps "[]" as text. When several words set the same colour, the last one wins.
std::optional<TextStyle> parse_style(std::string_view words_text) {
  const std::vector<std::string_view> words = split_words(words_text);
  if (words.empty()) return std::nullopt;
  TextStyle style;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "on") {
      if (i + 1 == words.size()) return std::nullopt;
      // Steps over the colour word as well, so that in "red on blue" the "blue" is not read again
      // as a foreground.
      std::optional<ColorName> background = color_named(words[++i]);
      if (!background) return std::nullopt;
      style.background = *background;
    } else if (std::optional<ColorName> color = color_named(words[i])) {
      style.foreground = *color;
    } else if (!set_attribute(style, words[i])) {
      return std::nullopt;
    }
  }
  return style;
}

StyledText StyledText::from_markup(std::string_view markup) {
  return MarkupReader(markup).read();
}

StyledText StyledText::plain(std::string_view text, const TextStyle& style) {
  StyledText out;
  out.append(text, style);
  return out;
}

void StyledText::append(std::string_view plain_text, const TextStyle& style) {
  std::string clean = sanitized(plain_text);
  // Tested after sanitising, so that text of which nothing is left adds no empty run.
  if (clean.empty()) return;
  StyledRun& run = run_in(style);
  if (run.text.empty()) {
    run.text = std::move(clean);
  } else {
    run.text.append(clean);
  }
}

void StyledText::append(const StyledText& other) {
  for (const StyledRun& run : other.runs_) append_clean(run.text, run.style);
}

void StyledText::append_clean(std::string_view clean, const TextStyle& style) {
  if (!clean.empty()) run_in(style).text.append(clean);
}

// The reference points into `runs_` and holds only until the next run is added.
StyledRun& StyledText::run_in(const TextStyle& style) {
  if (runs_.empty() || !(runs_.back().style == style)) runs_.push_back({{}, style});
  return runs_.back();
}

// The given style is the outer one, so a run keeps its own colours and takes the base colours only
// where it has none. Neighbouring runs can become equal in style here and are not merged.
void StyledText::apply_base_style(const TextStyle& style) {
  for (StyledRun& run : runs_) run.style = style.combined_with(run.style);
}

std::string StyledText::plain_text() const {
  std::string out;
  for (const StyledRun& run : runs_) out.append(run.text);
  return out;
}

// The width of the widest line, not of the whole text: "ab\nabcd" gives 4.
std::size_t StyledText::width() const {
  std::size_t widest = 0;
  std::size_t current = 0;
  visit_glyphs(*this, [&](const Glyph& glyph) {
    if (glyph.c == U'\n') {
      current = 0;
      return;
    }
    current += glyph.columns;
    widest = std::max(widest, current);
  });
  return widest;
}

std::string StyledText::render(bool styles) const {
  std::string out;
  for (const StyledRun& run : runs_) {
    if (!styles || run.style == TextStyle{}) {
      out.append(run.text);
      continue;
    }
    // Each line is styled on its own, so no line leaves a style open across a line break.
    std::string_view text = run.text;
    while (true) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      if (end > 0) out.append(paint(text.substr(0, end), run.style));
      // Text that ends in a line feed leaves an empty rest, which stops here after the line feed
      // is written.
      if (end == text.size()) break;
      out.push_back('\n');
      text.remove_prefix(end + 1);
    }
  }
  return out;
}

// Starts with one line, so empty text gives one empty line, and "a\n" gives two, the second empty.
// Runs without a line feed between them go on filling the same last line.
std::vector<StyledText> StyledText::lines() const {
  std::vector<StyledText> out(1);
  for (const StyledRun& run : runs_) {
    std::string_view text = run.text;
    while (true) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      out.back().append_clean(text.substr(0, end), run.style);
      if (end == text.size()) break;
      out.emplace_back();
      text.remove_prefix(end + 1);
    }
  }
  return out;
}

std::vector<StyledText> StyledText::wrap(std::size_t width) const {
  return wrap_report_text(*this, width);
}

// Text that fits comes back unchanged; otherwise one column is kept for the ellipsis. With a width
// of 4 and glyphs of 2 columns, the first fits (0 + 2 + 1) and the second does not (2 + 2 + 1), so
// the result takes 3 columns.
StyledText StyledText::truncated(std::size_t width) const {
  std::size_t total = 0;
  visit_glyphs(*this, [&total](const Glyph& glyph) { total += glyph.columns; });
  if (total <= width) return *this;
  if (width == 0) return {};
  const std::vector<Glyph> glyphs = to_glyphs(*this);
  std::vector<Glyph> kept;
  std::size_t columns = 0;
  for (const Glyph& glyph : glyphs) {
    if (columns + glyph.columns + 1 > width) break;  // room for the ellipsis
    kept.push_back(glyph);
    columns += glyph.columns;
  }
  // Nothing is kept when the first glyph is already too wide; the ellipsis then takes that glyph's
  // style. Being over the width means there is at least one glyph, so front() is valid.
  const TextStyle style = kept.empty() ? glyphs.front().style : kept.back().style;
  kept.push_back({U'…', 1, style});
  return from_glyphs(kept);
}

std::string render_markup(std::string_view markup, bool styles) {
  return StyledText::from_markup(markup).render(styles);
}

}  // namespace kestrix::render
