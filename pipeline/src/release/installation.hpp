#pragma once

// Until the store offers its own writing side, this stands in for it with the same shape: an
// installation holds the artifact's locks ("maintenance" shared, then the identity's lock) from
// begin until it is dropped, and writes nothing before commit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/files.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

namespace kestrix {

// The bytes when their SHA-256 is exactly `sha256`; nothing otherwise (or when there were none).
std::optional<Bytes> checksum_matches(std::optional<Bytes> bytes, std::string_view sha256);

struct ActionFiles {
  ArtifactReceipt receipt;
  std::span<const std::uint8_t> binary;
  bool write_binary = false;  // false when the cached binary was kept: it is not rewritten
  std::optional<std::span<const std::uint8_t>> documentation;  // none: the release has none
  ReleaseCatalog catalog;
};

struct PluginFiles {
  PluginReceipt receipt;
  std::span<const std::uint8_t> binary;
  bool write_binary = false;
  ReleaseCatalog catalog;
};

// The locks of one artifact, released in reverse order when dropped.
struct ArtifactLocks {
  CacheLock maintenance;
  CacheLock identity;
};

class ActionInstallation {
 public:
  static std::expected<ActionInstallation, std::string> begin(std::filesystem::path root,
                                                              ArtifactIdentity identity);

  std::filesystem::path binary_path() const;
  std::optional<Bytes> cached_binary(std::string_view sha256) const;
  std::optional<Bytes> cached_documentation(std::string_view sha256) const;

  // Snapshot, binary (when write_binary), documentation (when given), receipt, catalog.
  std::expected<void, std::string> commit(const ActionFiles& files);

 private:
  ActionInstallation(std::filesystem::path root, ArtifactIdentity identity, ArtifactLocks locks)
      : root_(std::move(root)), identity_(std::move(identity)), locks_(std::move(locks)) {}

  std::filesystem::path root_;
  ArtifactIdentity identity_;
  ArtifactLocks locks_;
};

class PluginInstallation {
 public:
  static std::expected<PluginInstallation, std::string> begin(std::filesystem::path root,
                                                              PluginIdentity identity);

  std::filesystem::path binary_path() const;
  std::optional<Bytes> cached_binary(std::string_view sha256) const;

  // The receipt is verified against the identity and the binary first; then snapshot, binary
  // (when write_binary), receipt, catalog.
  std::expected<void, std::string> commit(const PluginFiles& files);

 private:
  PluginInstallation(std::filesystem::path root, PluginIdentity identity, ArtifactLocks locks)
      : root_(std::move(root)), identity_(std::move(identity)), locks_(std::move(locks)) {}

  std::filesystem::path root_;
  PluginIdentity identity_;
  ArtifactLocks locks_;
};

}  // namespace kestrix
