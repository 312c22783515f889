#pragma once

// Rendering of the argument parser's outcomes: help screens, the version line and usage errors.

#include <cstddef>
#include <string>

#include "argument_parser.hpp"
#include "definition.hpp"

namespace kestrix::cli {

// The rendering of an outcome: the help, the version line, or the error with its usage line.
// `width` is the console width; `styles` adds terminal styles.
std::string render_argument_error(const ArgumentError& error, const CommandSpec& root, std::size_t width,
                                  bool styles);

}  // namespace kestrix::cli
