#include "kestrix/pipeline/render/console.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/os/file_descriptor.hpp"
#include "kestrix/support/os/terminal.hpp"

namespace kestrix::render {
namespace {

// COLUMNS counts only as a positive decimal integer, written without sign or spaces; 0 stands for
// unset. Any number above the widest console is that width, however many digits it has, so only
// the digits after the leading zeros are read, and only when they are few enough to matter.
std::size_t columns_from_environment() {
  const char* value = std::getenv("COLUMNS");
  if (value == nullptr) return 0;
  std::string_view text(value);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  constexpr std::size_t kWidestDigits = 4;
  static_assert(kMaxConsoleWidth < 10'000, "a number of more digits must exceed the widest console");
  if (text.size() > kWidestDigits) return kMaxConsoleWidth;
  std::size_t columns = 0;
  std::from_chars(text.data(), text.data() + text.size(), columns);
  return columns;
}

}  // namespace

std::size_t console_width(int fd) {
  if (std::size_t columns = columns_from_environment(); columns > 0)
    return std::min(columns, kMaxConsoleWidth);
  return std::min(terminal_width(fd).value_or(kDefaultConsoleWidth), kMaxConsoleWidth);
}

bool styles_allowed(int fd) {
  return is_terminal(fd) && std::getenv("NO_COLOR") == nullptr;
}

bool redraws_allowed(int fd) {
  const char* term = std::getenv("TERM");
  return is_terminal(fd) && (term == nullptr || std::string_view(term) != "dumb");
}

OutputStream OutputStream::to_descriptor(int fd) {
  return OutputStream(fd, console_width(fd), styles_allowed(fd), redraws_allowed(fd));
}

OutputStream OutputStream::to_memory(std::size_t width, bool styles, bool redraws) {
  return OutputStream(-1, width, styles, redraws);
}

std::size_t OutputStream::current_width() const {
  return fd_ < 0 ? width_ : console_width(fd_);
}

void OutputStream::write(std::string_view text) {
  // An interrupted command shows nothing more; the entry reports the interrupt. The check is asked
  // here too: an interrupt that came after the work's last look, just before its report, keeps the
  // report back as well.
  if (interrupt_requested()) return;
  if (fd_ < 0) {
    memory_.append(text);
    return;
  }
  write_all(fd_, text);
}

void OutputStream::write_regardless(std::string_view text) {
  if (fd_ < 0) {
    memory_.append(text);
    return;
  }
  (void)write_all_regardless(fd_, text);
}

void OutputStream::line(std::string_view text) {
  std::string with_break;
  with_break.reserve(text.size() + 1);
  with_break.append(text).push_back('\n');
  write(with_break);  // one write, so a line is never split by another writer's line
}

Console Console::standard() {
  return {OutputStream::to_descriptor(kStandardOutput), OutputStream::to_descriptor(kStandardError)};
}

Console Console::memory(std::size_t width, bool styles) {
  return {OutputStream::to_memory(width, styles), OutputStream::to_memory(width, styles)};
}

}  // namespace kestrix::render
