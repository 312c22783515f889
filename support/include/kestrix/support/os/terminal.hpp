#pragma once

// What the system says about a terminal behind a descriptor.

#include <cstddef>
#include <optional>

namespace kestrix {

// Whether `fd` is a terminal.
bool is_terminal(int fd);

// The width in columns of the terminal behind `fd`; nothing when it is no terminal or the system
// does not tell (or says 0).
std::optional<std::size_t> terminal_width(int fd);

}  // namespace kestrix
