#pragma once

#include <string>
#include <system_error>

namespace kestrix {

// The operating system's text of an error, as "{message} (os error {code})", the form every
// I/O error shown to a user takes.
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& error);

}  // namespace kestrix
