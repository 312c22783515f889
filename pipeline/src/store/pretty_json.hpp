#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrix {

// Two spaces per level, UTF-8 written as is, no final newline. Texts reaching here are valid
// UTF-8 (they were read by the JSON reader or checked as name components), so the replacement
// handler never fires; it only keeps the writer from throwing.
inline std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Appends `text` as a JSON string exactly as pretty_json writes one: printable ASCII other than
// the quote and the backslash stands as it is, anything else goes through the writer's escaping.
inline void append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += pretty_json(nlohmann::ordered_json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace kestrix
