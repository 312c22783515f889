#pragma once

// An action's documentation file as the action cache holds it, read for the command that prints it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/support/os/files.hpp"

namespace kestrix {

struct CachedDocumentation {
  // The verified receipt's concrete version: the release a fresh copy comes from. Nothing when
  // the receipt or the binary is missing or does not verify.
  std::optional<std::string> installed_version;
  // The cached documentation, when the receipt and binary verify, the installed release's catalog
  // is cached for the receipt's repository, and the file's digest is the one that catalog
  // publishes for "{action}_SPEC.md". Nothing otherwise.
  std::optional<Bytes> text;
};

// Reads under the action's locks (lock_cache_entry), released before this returns; their failure
// is the only error.
std::expected<CachedDocumentation, std::string> read_cached_documentation(const std::filesystem::path& root,
                                                                          const ArtifactIdentity& identity);

}  // namespace kestrix
