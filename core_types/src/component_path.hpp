#pragma once

// The message about a refusal found inside nested composites. The walk records the component
// indices on its way back out (innermost first) and the prefixes are written once here:
// prefixing at every level would copy the message once per level.

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace kestrix {

// `message` after one `prefix` (e.g. "Component {}: ") per index, outermost first.
inline std::string at_component_path(const std::vector<std::size_t>& innermost_first,
                                     fmt::format_string<std::size_t> prefix, const std::string& message) {
  std::string text;
  for (auto index = innermost_first.rbegin(); index != innermost_first.rend(); ++index) {
    fmt::format_to(std::back_inserter(text), prefix, std::size_t{*index});
  }
  return text + message;
}

}  // namespace kestrix
