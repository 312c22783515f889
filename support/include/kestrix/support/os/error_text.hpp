#pragma once

// The operating system's words for its errors, in the two forms the program shows them.

#include <string>
#include <system_error>

namespace kestrix {

// The system's text of an error number alone, such as "No such file or directory".
std::string error_message(int code);

// The operating system's text of an error, as "{message} (os error {code})", the form every
// I/O error shown to a user takes.
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& error);

}  // namespace kestrix
