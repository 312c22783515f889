/*
 * Turns error codes into messages and OsError values; last_os_error must directly follow the
 * failed call, before errno changes.
 */
#include "kestrix/support/os/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "error_number.hpp"

namespace kestrix {

std::string error_message(int code) {
  return std::error_code(code, std::generic_category()).message();
}

OsError os_error(std::error_code code) {
  std::string message = code.message();
  return {code, std::move(message), std::nullopt};
}

OsError last_os_error() {
  return os_error({errno, std::generic_category()});
}

// ENOENT, for example, ends in "(os error 2)".
std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace kestrix
