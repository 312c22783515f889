#include "kestrix/pipeline/render/console.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace kestrix::cli {
namespace {

// COLUMNS counts only as a positive decimal integer, written without sign or spaces.
std::size_t columns_from_environment() {
  const char* value = std::getenv("COLUMNS");
  if (value == nullptr) return 0;
  const std::string_view text(value);
  std::size_t columns = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), columns);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return columns;
}

}  // namespace

std::size_t console_width(int fd) {
  if (std::size_t columns = columns_from_environment(); columns > 0)
    return std::min(columns, kMaxConsoleWidth);
  winsize size{};
  if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return std::min<std::size_t>(size.ws_col, kMaxConsoleWidth);
  }
  return kDefaultConsoleWidth;
}

void open_closed_standard_descriptors() {
  // open() takes the lowest free descriptor: each /dev/null that lands on 0, 1 or 2 fills a closed
  // one, and the first that lands above them shows all three open. No descriptor that another
  // thread holds is ever replaced.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return;
    }
  }
}

bool styles_allowed(int fd) {
  return ::isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr;
}

OutputStream OutputStream::to_descriptor(int fd) {
  return OutputStream(fd, console_width(fd), styles_allowed(fd));
}

OutputStream OutputStream::to_memory(std::size_t width, bool styles) {
  return OutputStream(-1, width, styles);
}

void OutputStream::write(std::string_view text) {
  if (fd_ < 0) {
    memory_.append(text);
    return;
  }
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void OutputStream::line(std::string_view text) {
  std::string with_break;
  with_break.reserve(text.size() + 1);
  with_break.append(text).push_back('\n');
  write(with_break);  // one write, so a line is never split by another writer's line
}

Console Console::standard() {
  return {OutputStream::to_descriptor(STDOUT_FILENO), OutputStream::to_descriptor(STDERR_FILENO)};
}

Console Console::memory(std::size_t width, bool styles) {
  return {OutputStream::to_memory(width, styles), OutputStream::to_memory(width, styles)};
}

}  // namespace kestrix::cli
