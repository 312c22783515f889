#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Terminal styles and text layout shared by the command line's renderers.
namespace kestrix::cli {

enum class Color { Default, Red, Green, Yellow, Blue, Magenta, Cyan };

struct Style {
  bool bold = false;
  bool underline = false;
  Color color = Color::Default;
};

// The text between the style's escape sequences when `enabled`, else the text unchanged.
std::string styled(std::string_view text, const Style& style, bool enabled);

// The width of text on a terminal in columns: wide East Asian characters take 2, combining marks 0.
std::size_t display_width(std::string_view text);

// Splits text at spaces into lines of at most `width` columns; a word longer than that gets a
// line of its own. Leading spaces of the text indent every line. No lines for empty text.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

}  // namespace kestrix::cli
