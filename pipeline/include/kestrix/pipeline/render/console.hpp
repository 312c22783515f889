#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Where command output goes, and how it may look there. Every renderer of the command line asks
// its stream for the width and whether styles are allowed, so the rules live here once:
// - width: COLUMNS when it is a positive integer, else the terminal's width, else 80; at most 1000,
//   since rules and panels fill the width and a wider line helps nobody;
// - styles (colours, bold, ...): only when the stream is a terminal and NO_COLOR is unset;
// - redraws (a line written over itself, such as a download's progress): only when the stream is a
//   terminal whose TERM is not "dumb", which knows no code to clear a line.
namespace kestrix::render {

inline constexpr std::size_t kDefaultConsoleWidth = 80;
inline constexpr std::size_t kMaxConsoleWidth = 1000;

// The width rule for a file descriptor.
std::size_t console_width(int fd);
// The style rule for a file descriptor.
bool styles_allowed(int fd);
// The redraw rule for a file descriptor.
bool redraws_allowed(int fd);

class OutputStream {
 public:
  // Writes straight to the descriptor, with nothing buffered on our side, so lines on standard
  // output and standard error keep their order. Width, styles and redraws follow the rules above,
  // read when the stream is made.
  static OutputStream to_descriptor(int fd);
  // Collects the text in memory (for tests, and for text rendered before it is placed).
  static OutputStream to_memory(std::size_t width = kDefaultConsoleWidth, bool styles = false,
                                bool redraws = false);

  // A failure to write (a closed pipe, a full disk) is ignored: the command's result does not
  // depend on whether its output could be shown. Once the running command has been interrupted
  // (interrupt_requested, asked before every write), nothing more is written.
  void write(std::string_view text);
  // The text followed by a line break.
  void line(std::string_view text);

  std::size_t width() const { return width_; }
  bool styles() const { return styles_; }
  bool redraws() const { return redraws_; }
  // The width rule asked again, for a line redrawn while the terminal may be resized; a memory
  // stream's own width.
  std::size_t current_width() const;
  // What a memory stream has collected.
  const std::string& text() const { return memory_; }

 private:
  friend class StatusLine;

  OutputStream(int fd, std::size_t width, bool styles, bool redraws)
      : fd_(fd), width_(width), styles_(styles), redraws_(redraws) {}

  // Writes without ever asking the interrupt check, before or after a short write: for a passing
  // line (status_line.hpp), which is drawn from inside a library's callback and must be cleared
  // after an interrupt too.
  void write_regardless(std::string_view text);

  int fd_;  // -1: memory
  std::size_t width_;
  bool styles_;
  bool redraws_;
  std::string memory_;
};

// Standard output and standard error of one command run.
struct Console {
  OutputStream out;
  OutputStream err;

  // The process's descriptors 1 and 2.
  static Console standard();
  // Two memory streams.
  static Console memory(std::size_t width = kDefaultConsoleWidth, bool styles = false);
};

}  // namespace kestrix::render
