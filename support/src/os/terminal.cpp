/*
 * Tells whether a descriptor is a terminal and how many columns it has.
 */
#include "kestrix/support/os/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrix {

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

std::optional<std::size_t> terminal_width(int fd) {
  winsize size{};
  // A terminal may report zero columns when its size was never set.
  if (is_terminal(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return std::nullopt;
}

}  // namespace kestrix
