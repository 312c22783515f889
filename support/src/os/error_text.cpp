/*
 * Turns system errors into text, reading a bare number as an errno value through the generic
 * category.
 */
#include "kestrix/support/os/error_text.hpp"

#include <fmt/format.h>

namespace kestrix {

std::string error_message(int code) {
  return std::error_code(code, std::generic_category()).message();
}

std::string os_error_text(int code) {
  return os_error_text(std::error_code(code, std::generic_category()));
}

std::string os_error_text(const std::error_code& error) {
  // ENOENT gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace kestrix
