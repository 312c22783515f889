#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/support/os/files.hpp"

// The writing side of the caches: putting one action or plugin into a cache root. An
// installation takes the artifact's locks when it begins ("maintenance" shared, then the
// identity's lock) and holds them until it is dropped, so its caller may look at the cached
// copy, download and check what is missing, and then commit, while no loader, other installer
// or clean of that cache sees a half-made state. Nothing is written before commit.
//
//   auto installation = ActionInstallation::begin(root, identity);
//   std::optional<Bytes> binary = installation->cached_binary(published_sha256);  // or download
//   installation->commit({.receipt = ..., .binary = *binary, .write_binary = downloaded, ...});
namespace kestrix {

// What an action installation writes.
struct ActionFiles {
  ArtifactReceipt receipt;  // for the installation's identity; `sha256` is the binary's digest
  std::span<const std::uint8_t> binary;
  bool write_binary = false;  // false when the cached binary was kept: it is not rewritten
  std::optional<std::span<const std::uint8_t>> documentation;  // none: the release has none
  ReleaseCatalog catalog;                                      // the release's catalog
};

// What a plugin installation writes.
struct PluginFiles {
  PluginReceipt receipt;
  std::span<const std::uint8_t> binary;
  bool write_binary = false;
  ReleaseCatalog catalog;
};

// ActionInstallation or PluginInstallation.
template <class Identity>
class Installation {
 public:
  using Files = std::conditional_t<std::same_as<Identity, ArtifactIdentity>, ActionFiles, PluginFiles>;

  // Takes the locks of `identity` on `root`; a failure is the lock's text.
  static std::expected<Installation, std::string> begin(std::filesystem::path root, Identity identity);

  const Identity& identity() const noexcept { return identity_; }
  // Where the binary lives in the cache (its receipt, and an action's documentation, beside it).
  std::filesystem::path binary_path() const;

  // The cached binary, or an action's documentation, when its SHA-256 is `sha256`; nothing when
  // it is missing, unreadable or different.
  std::optional<Bytes> cached_binary(std::string_view sha256) const;
  std::optional<Bytes> cached_documentation(
      std::string_view sha256) const requires std::same_as<Identity, ArtifactIdentity>;

  // Writes, in this order and each file atomically: the immutable snapshot of the binary, the
  // binary (when `write_binary`), an action's documentation (when given), the receipt, the
  // catalog. The first failure ends it; files written before it stay. Refused before anything
  // is written: an action receipt for another identity ("Receipt identity does not match
  // requested {}"), a plugin receipt that verify_plugin_receipt refuses (its message).
  std::expected<void, std::string> commit(const Files& files);

 private:
  Installation(std::filesystem::path root, Identity identity, ArtifactLocks locks)
      : root_(std::move(root)), identity_(std::move(identity)), locks_(std::move(locks)) {}

  std::filesystem::path root_;
  Identity identity_;
  ArtifactLocks locks_;
};

using ActionInstallation = Installation<ArtifactIdentity>;
using PluginInstallation = Installation<PluginIdentity>;

template <>
std::expected<void, std::string> Installation<ArtifactIdentity>::commit(const ActionFiles& files);
template <>
std::expected<void, std::string> Installation<PluginIdentity>::commit(const PluginFiles& files);

extern template class Installation<ArtifactIdentity>;
extern template class Installation<PluginIdentity>;

}  // namespace kestrix
