#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Digests, whole-file reads and atomic replacement: the file primitives every cache writer uses.
namespace kestrix {

using Bytes = std::vector<std::uint8_t>;

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// The whole file, or the operating system's error text.
std::expected<Bytes, std::string> read_file(const std::filesystem::path& path);

// Replaces the file's whole content: a temporary ".tmp" file in the destination folder is
// written, flushed to stable storage and renamed over the destination, so readers see either
// the old or the complete new file. On failure the destination is untouched and the temporary
// file is removed.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrix
