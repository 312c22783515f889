#pragma once

// How the operating-system layer's functions fail: one value for all of them.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kestrix {

// A failure of the layer. `code` is the system's error, or none when the layer itself refused (a
// file that is no regular file, a loader with nothing to say, an interrupted wait); `message` is
// the text each function documents, the system's own words for `code` unless it says otherwise;
// `link` names a symbolic link a walk refused to follow, which callers report in words of their own.
// A refusal is written OsError{.message = ...}.
struct OsError {
  std::error_code code{};
  std::string message;
  std::optional<std::filesystem::path> link{};
};

// The operating system's text of an error, as "{message} (os error {code})", the form every I/O
// error shown to a user takes.
std::string os_error_text(const std::error_code& error);

}  // namespace kestrix
