#include "kestrix/pipeline/render/status_line.hpp"

#include <string>

#include "kestrix/pipeline/render/markup.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix::render {
namespace {

// Back to the line's start, and the rest of the line cleared (EL, erase to its end).
constexpr std::string_view kLineStart = "\r";
constexpr std::string_view kClearToEnd = "\x1b[K";
// Both at once: clearing allocates nothing, so a destructor may do it.
constexpr std::string_view kClearLine = "\r\x1b[K";

}  // namespace

std::size_t StatusLine::columns() const {
  const std::size_t width = stream_.current_width();
  return width > 1 ? width - 1 : 0;
}

void StatusLine::show(std::string_view text) {
  if (!stream_.redraws() || interrupt_seen()) return;
  // Sanitised as any plain text: no control character of the text reaches the terminal.
  const std::string fitted = StyledText::plain(text).truncated(columns()).render(false);
  std::string drawn;
  drawn.reserve(kLineStart.size() + fitted.size() + kClearToEnd.size());
  drawn.append(kLineStart).append(fitted).append(kClearToEnd);
  stream_.write_regardless(drawn);
  shown_ = true;
}

void StatusLine::clear() {
  if (!shown_) return;
  shown_ = false;
  stream_.write_regardless(kClearLine);
}

}  // namespace kestrix::render
