#pragma once

#include <string_view>

#include "kestrix/pipeline/render/console.hpp"

// A passing line on a stream that redraws (console.hpp): drawn over itself, each time from the
// line's start ("\r", the text, then the code that clears the rest of the line), and cleared when
// it has served ("\r" and that code), so that the lines written after it start on a clean line and
// nothing of it stays. On a stream that does not redraw it writes nothing at all.
namespace kestrix::render {

class StatusLine {
 public:
  explicit StatusLine(OutputStream& stream) : stream_(stream) {}
  // Clears the line: on every way out of its scope, an interrupt or a failure included.
  ~StatusLine() { clear(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Shows `text` in place of the line, cut to the stream's current width less one column (a
  // character in the last column makes some terminals wrap). Once the command has been
  // interrupted nothing more is drawn; the interrupt check is not asked here, since a line may be
  // drawn from inside a library's callback.
  void show(std::string_view text);
  // Clears the line if one is shown, also after an interrupt.
  void clear();

  bool shown() const { return shown_; }
  // The columns a text may take on the line now.
  std::size_t columns() const;

 private:
  OutputStream& stream_;
  bool shown_ = false;
};

}  // namespace kestrix::render
