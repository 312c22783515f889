#pragma once

#include <string>
#include <string_view>

#include "definition.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix::cli {

// How messages and usage lines name an argument: "<FILE>", "--force", "--path <PATH>".
inline std::string argument_display(const ArgumentSpec& argument) {
  if (argument.positional()) return "<" + std::string(argument.value_name) + ">";
  std::string out = "--" + std::string(argument.long_name);
  if (argument.kind != ValueKind::Flag) out.append(" <").append(argument.value_name).append(">");
  return out;
}

// User text as shown in a message: bytes that are not UTF-8 become U+FFFD, control characters
// escapes.
inline std::string printable(std::string_view text) {
  return text::escape_controls(text);
}

}  // namespace kestrix::cli
