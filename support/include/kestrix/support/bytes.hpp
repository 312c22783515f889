#pragma once

// A content as bytes (a file read, a body downloaded), and the same bytes seen as text for the
// readers of JSON, manifests and receipts.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrix {

using Bytes = std::vector<std::uint8_t>;

// The bytes as text, one character each, not checked for UTF-8; a view, valid while they are.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kestrix
