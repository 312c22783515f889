#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kestrix/pipeline/store/identity.hpp"

// Immutable copies of verified binaries at <root>/.objects/<sha256>/<file name>. The runtime
// loads modules from these copies, never from a cache file that an installation may replace.
// A snapshot is written once; an existing one is only re-checked, and a corrupt one is reported
// and left as it is.
namespace kestrix {

std::filesystem::path snapshot_path(const std::filesystem::path& root, std::string_view sha256,
                                    std::string_view file_name);

// The caller guarantees that `sha256` is the digest of `bytes` (verified just before). Returns
// the snapshot's canonical path.
std::expected<std::filesystem::path, std::string> ensure_snapshot(const std::filesystem::path& root,
                                                                  const ArtifactIdentity& identity,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  std::string_view sha256);

std::expected<std::filesystem::path, std::string> ensure_plugin_snapshot(const std::filesystem::path& root,
                                                                         const PluginIdentity& identity,
                                                                         std::span<const std::uint8_t> bytes,
                                                                         std::string_view sha256);

}  // namespace kestrix
