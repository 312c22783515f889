/*
 * Builds terminal text: styled adds SGR escape sequences, display_width counts columns, and
 * wrap_words breaks text into lines by that count. Wrap before styling, since the width count does
 * not skip escape sequences.
 */
#include "kestrix/pipeline/cli/terminal/style.hpp"

#include <string>

#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::cli {
namespace {

// SGR foreground colour codes.
std::string_view color_code(Color color) {
  switch (color) {
    case Color::Red:
      return "31";
    case Color::Green:
      return "32";
    case Color::Yellow:
      return "33";
    case Color::Blue:
      return "34";
    case Color::Magenta:
      return "35";
    case Color::Cyan:
      return "36";
    case Color::Default:
      break;
  }
  return {};
}

}  // namespace

std::string styled(std::string_view text, const Style& style, bool enabled) {
  std::string codes;
  auto add = [&codes](std::string_view code) {
    if (!codes.empty()) codes.push_back(';');
    codes.append(code);
  };
  if (style.bold) add("1");
  if (style.underline) add("4");
  // Testing for Default keeps an empty code out of the list, which would leave a stray semicolon
  // after bold. Bold red gives 1;31.
  if (style.color != Color::Default) add(color_code(style.color));
  if (!enabled || codes.empty()) return std::string(text);
  std::string out;
  // The 8 spare bytes cover the fixed parts: 2 to open the sequence, 1 for the m and 4 for the
  // reset.
  out.reserve(text.size() + codes.size() + 8);
  out.append("\x1b[").append(codes).append("m").append(text).append("\x1b[0m");
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t columns = 0;
  for (char32_t c : utf8::decode_replacing_each_byte(text))
    columns += static_cast<std::size_t>(unicode::column_width(c));
  return columns;
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  // For text of spaces alone the search gives npos, which is cut to the length; nothing remains
  // and no line is returned.
  const std::size_t indent = std::min(text.find_first_not_of(' '), text.size());
  const std::string prefix(indent, ' ');
  text.remove_prefix(indent);
  std::vector<std::string> lines;
  std::string current;
  std::size_t current_width = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // Neighbouring spaces yield empty words, so a run of them shrinks to one.
    if (word.empty()) continue;
    const std::size_t word_width = display_width(word);
    // current_width excludes the indent. With indent 2 and width 7, ab cd needs 2 + 2 + 1 + 2 = 7
    // and stays on one line. A word that is too wide is never cut; it gets a line of its own.
    if (!current.empty() && indent + current_width + 1 + word_width > width) {
      lines.push_back(prefix + current);
      current.clear();
      current_width = 0;
    }
    if (!current.empty()) {
      current.push_back(' ');
      ++current_width;
    }
    current.append(word);
    current_width += word_width;
  }
  if (!current.empty()) lines.push_back(prefix + current);
  return lines;
}

}  // namespace kestrix::cli
