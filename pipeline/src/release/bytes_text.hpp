#pragma once

#include <string_view>

#include "kestrix/support/os/files.hpp"

namespace kestrix {

// A downloaded body seen as text, for the JSON and manifest readers.
inline std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kestrix
