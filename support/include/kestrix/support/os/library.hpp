#pragma once

// Native libraries through the system's dynamic loader: opening one by path and looking up an
// export. Whether a library is opened once or many times is the caller's business.

#include <expected>
#include <filesystem>
#include <string>

#include "kestrix/support/os/os_error.hpp"

namespace kestrix {

// The system's handle of an open library; libraries are never closed.
using LibraryHandle = void*;

// Opens the library at `path` with every symbol bound now and none made visible to other
// libraries (dlopen(RTLD_NOW | RTLD_LOCAL)). Errors, with no system error code (the loader keeps
// none): "dlopen failed", or "dlopen failed, but system did not report the error".
std::expected<LibraryHandle, OsError> open_library(const std::filesystem::path& path);

// The export's address, or "dlsym failed" ("dlsym failed, but system did not report the error"
// when nothing was found and the loader has nothing to say), with no system error code.
std::expected<void*, OsError> library_symbol(LibraryHandle library, const std::string& name);

}  // namespace kestrix
