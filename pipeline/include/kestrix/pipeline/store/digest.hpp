#pragma once

// SHA-256 digests, the one check every cached file passes before it is used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrix/support/os/files.hpp"

namespace kestrix {

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// The whole file when its SHA-256 is exactly `sha256`; nothing when it is missing, unreadable or
// different.
std::optional<Bytes> read_file_matching(const std::filesystem::path& path, std::string_view sha256);

}  // namespace kestrix
