#pragma once

// The hashes of types and of their descriptions, built a record at a time.

#include <cstddef>

namespace kestrix::detail {

// Mixes one more value into a hash (the combination of boost::hash_combine, on 64 bits).
inline std::size_t mixed(std::size_t hash, std::size_t value) noexcept {
  return hash ^ (value + 0x9e3779b97f4a7c15ULL + (hash << 12) + (hash >> 4));
}

}  // namespace kestrix::detail
