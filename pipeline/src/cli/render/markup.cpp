/*
 * Keeps styled text as an ordered list of spans, each a piece of text with one style. The plain
 * text is the spans' texts joined in order, and render returns that text.
 */
#include "kestrix/pipeline/cli/render/markup.hpp"

namespace kestrix::cli::render {

std::string escape_markup(std::string_view text) { return std::string(text); }

TextStyle TextStyle::combined_with(const TextStyle& inner) const { return inner; }

std::optional<TextStyle> parse_style(std::string_view) { return TextStyle{}; }

StyledText StyledText::from_markup(std::string_view markup) { return plain(markup); }

StyledText StyledText::plain(std::string_view text, const TextStyle& style) {
  StyledText out;
  out.append(text, style);
  return out;
}

// Each call adds a span of its own, even for empty text or a style equal to the last one. Whoever
// wants one span per run must gather the run first, as from_glyphs does.
void StyledText::append(std::string_view plain_text, const TextStyle& style) {
  spans_.push_back({std::string(plain_text), style});
}

void StyledText::append(const StyledText& other) {
  spans_.insert(spans_.end(), other.spans_.begin(), other.spans_.end());
}

void StyledText::apply_base_style(const TextStyle&) {}

std::string StyledText::plain_text() const {
  std::string out;
  for (const Span& span : spans_) out += span.text;
  return out;
}

std::size_t StyledText::width() const { return plain_text().size(); }

std::string StyledText::render(bool) const { return plain_text(); }

std::vector<StyledText> StyledText::wrap(std::size_t) const { return {*this}; }

StyledText StyledText::truncated(std::size_t) const { return *this; }

std::vector<StyledText> StyledText::lines() const { return {*this}; }

// Goes through StyledText, so the markup helpers in the layout code share its conversion and
// rendering.
std::string render_markup(std::string_view markup, bool styles) {
  return StyledText::from_markup(markup).render(styles);
}

}  // namespace kestrix::cli::render
