#pragma once

#include <cstddef>
#include <vector>

#include "kestrix/pipeline/render/markup.hpp"

// The two rules that break styled text into lines of at most `width` terminal columns. Both break
// at spaces and at the text's own line feeds, count columns alike (wide East Asian characters 2,
// combining marks 0) and keep each character's style. They differ because their texts do:
//
// - Help screens show prose and command examples beside or below fixed labels, and nothing is
//   drawn around them. A word is never cut, so an option, a path or an example stays whole and can
//   be copied (a word wider than the width gets a line of its own); a run of spaces between words
//   becomes one; the leading spaces of a line indent each of its lines however wide they are, so
//   indented examples stay indented; an empty line gives no line at all.
// - The report (markup lines, tree labels, table cells) is drawn inside borders and guides that
//   must line up, so no line may be wider than the width: a word wider than the width is cut across
//   lines. Spaces between words are kept, so texts aligned with spaces stay aligned; leading spaces
//   indent each line only while they take at most half the width, so the words keep room; an empty
//   line stays one empty line, so a table row keeps its height.
namespace kestrix::render {

std::vector<StyledText> wrap_help_text(const StyledText& text, std::size_t width);

// At least one line; only a character wider than `width` makes a line wider.
std::vector<StyledText> wrap_report_text(const StyledText& text, std::size_t width);

}  // namespace kestrix::render
