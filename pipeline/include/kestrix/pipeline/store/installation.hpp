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

#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/support/os/files.hpp"

// The writing side of the caches: putting one action or plugin into a cache root. The cache entry's
// locks ("maintenance" shared, then the identity's lock) are held only for two short moments:
// while look() sees which files the cache already holds with the published digests, and while
// commit() looks again and writes. What is missing is downloaded between the two with no lock
// held, so that a slow server never keeps a load, a listing or a clean of that cache waiting.
//
//   const ActionInstallation installation(root, identity);
//   auto cached = installation.look({.binary = published_sha256});  // unless forced
//   ... download what is not cached ...
//   auto committed = installation.commit({.receipt = ..., .binary = downloaded, ...});
//   // CacheChanged: a kept file changed since the look; download it too and commit again.
namespace kestrix {

// The published digests of the files an installation may keep from the cache.
struct PublishedDigests {
  std::string_view binary;
  std::optional<std::string_view> documentation;  // an action's, when its release publishes one
};

// Which of those files the cache holds with their published digests.
struct CachedFiles {
  bool binary = false;
  bool documentation = false;
};

// A file an installation writes: the bytes downloaded for it, or nothing to keep the cached copy,
// which commit reads again and which must still have the published digest.
using Download = std::optional<std::span<const std::uint8_t>>;

// What an action installation writes.
struct ActionFiles {
  ArtifactReceipt receipt;  // for the installation's identity; `sha256` is the binary's digest
  Download binary;
  std::optional<std::string> documentation_sha256;  // none: the release has no documentation
  Download documentation;                           // read only with a digest
  ReleaseCatalog catalog;                           // the release's catalog
};

// What a plugin installation writes.
struct PluginFiles {
  PluginReceipt receipt;  // `sha256` is the binary's digest
  Download binary;
  ReleaseCatalog catalog;
};

enum class CommitOutcome {
  Written,       // every file is in place
  CacheChanged,  // a file to keep no longer has its digest (replaced or removed since the
                 // look); nothing was written. Never the outcome when nothing is kept.
};

// ActionInstallation or PluginInstallation.
template <class Identity>
class Installation {
 public:
  using Files = std::conditional_t<std::same_as<Identity, ArtifactIdentity>, ActionFiles, PluginFiles>;

  Installation(std::filesystem::path root, Identity identity)
      : root_(std::move(root)), identity_(std::move(identity)) {}

  const Identity& identity() const noexcept { return identity_; }
  // Where the binary lives in the cache (its receipt, and an action's documentation, beside it).
  std::filesystem::path binary_path() const;

  // Which files the cache holds with these digests (a file missing or unreadable is not held),
  // seen under the cache entry's locks, which are released before this returns. A failure is the
  // lock's text, or kInterruptedMessage when hashing a cached file was interrupted.
  std::expected<CachedFiles, std::string> look(const PublishedDigests& digests) const;

  // Under the cache entry's locks: reads every file to keep again (CacheChanged when one no longer
  // has its digest), then writes, in this order and each file atomically: the immutable snapshot
  // of the binary, the binary (when downloaded), an action's documentation (when the release has
  // one), the receipt, the catalog. The first failure ends it; files written before it stay.
  // Refused before anything is written: an action receipt for another identity ("Receipt
  // identity does not match requested {}"), a plugin receipt that verify_plugin_receipt refuses
  // (its message); a lock failure is the lock's text. An interrupt (while a file is hashed or
  // written) ends it with kInterruptedMessage and leaves no partly written file.
  std::expected<CommitOutcome, std::string> commit(const Files& files) const;

 private:
  std::filesystem::path root_;
  Identity identity_;
};

using ActionInstallation = Installation<ArtifactIdentity>;
using PluginInstallation = Installation<PluginIdentity>;

template <>
std::expected<CommitOutcome, std::string> Installation<ArtifactIdentity>::commit(
    const ActionFiles& files) const;
template <>
std::expected<CommitOutcome, std::string> Installation<PluginIdentity>::commit(
    const PluginFiles& files) const;

extern template class Installation<ArtifactIdentity>;
extern template class Installation<PluginIdentity>;

}  // namespace kestrix
