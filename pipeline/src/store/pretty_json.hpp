#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestrix {

// Two spaces per level, UTF-8 written as is, no final newline. Texts reaching here are valid
// UTF-8 (they were read by the JSON reader or checked as name components), so the replacement
// handler never fires; it only keeps the writer from throwing.
inline std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrix
