#pragma once

// The layer's own way from the system's error numbers to OsError.

#include <string>
#include <system_error>

#include "kestrix/support/os/os_error.hpp"

namespace kestrix {

// The system's text of an error number alone, such as "No such file or directory".
std::string error_message(int code);

// The error `code`, with the system's text as its message.
OsError os_error(std::error_code code);

// errno as an OsError.
OsError last_os_error();

}  // namespace kestrix
