#include "kestrix/pipeline/store/installation.hpp"

#include <fmt/format.h>

#include "cache_entry_kind.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix {
namespace {

using store_detail::ActionKind;
using store_detail::PluginKind;

// Which of the published files the cache holds with their digests.
struct CachedFiles {
  bool binary = false;
  bool documentation = false;
};

// What the installation has downloaded, over both rounds.
struct Downloads {
  std::optional<CheckedDownload> binary;
  std::optional<CheckedDownload> documentation;
};

enum class CommitOutcome {
  Written,       // every file is in place
  CacheChanged,  // a file to keep no longer has its digest (replaced or removed since the
                 // look); nothing was written. Never the outcome when nothing is kept.
};

// A file found missing or different may only have been interrupted while it was hashed.
std::expected<void, std::string> not_interrupted() {
  if (interrupt_seen()) return std::unexpected(std::string(kInterruptedMessage));
  return {};
}

// Which published files the cache holds, seen under the cache entry's locks, which are released
// before this returns.
template <class Kind>
std::expected<CachedFiles, std::string> look(const std::filesystem::path& root,
                                             const typename Kind::Identity& identity,
                                             const typename Kind::Published& published) {
  auto locks = lock_cache_entry(root, identity);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const std::filesystem::path binary = Kind::binary_path(root, identity);
  const PublishedFile* documentation = Kind::documentation(published);
  CachedFiles cached{
      .binary = open_file_matching(binary, published.binary.sha256, kMostBinaryBytes).has_value(),
      .documentation =
          documentation != nullptr &&
          open_file_matching(documentation_path(binary), documentation->sha256, kMostDocumentationBytes)
              .has_value(),
  };
  if (auto go_on = not_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
  return cached;
}

// The cached binary at `path` checked again for a commit when nothing was downloaded for it, held
// open so that its snapshot is made from the very file that was checked (in blocks, never whole);
// nothing when it no longer has `sha256`. A download needs no copy: then it is a source of its own.
std::optional<SnapshotSource> kept_binary(const std::optional<CheckedDownload>& download,
                                          const std::filesystem::path& path, std::string_view sha256,
                                          std::optional<VerifiedBinary>& kept) {
  if (download) return SnapshotSource{std::span<const std::uint8_t>(download->bytes)};
  auto file = open_file_matching(path, sha256, kMostBinaryBytes);
  if (!file) return std::nullopt;
  kept = VerifiedBinary{std::move(*file), path};
  return SnapshotSource{&*kept};
}

// The writes both kinds share, in their order; `between` writes what only actions have, after
// the binary and before the receipt. A write that fails ends them with its error's message.
template <class Kind, class Between>
std::expected<void, std::string> write_installed(const std::filesystem::path& root,
                                                 const typename Kind::Identity& identity,
                                                 const typename Kind::Receipt& receipt,
                                                 const std::optional<CheckedDownload>& downloaded_binary,
                                                 const ReleaseCatalog& catalog,
                                                 const SnapshotSource& binary_source, Between&& between) {
  const std::filesystem::path binary = Kind::binary_path(root, identity);
  auto snapshot = Kind::snapshot(root, identity, binary_source, receipt.sha256);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (downloaded_binary) {
    if (auto written = write_atomically_below(root, binary, downloaded_binary->bytes); !written)
      return std::unexpected(std::move(written.error().message));
  }
  if (auto written = between(binary); !written) return std::unexpected(std::move(written.error().message));
  if (auto written = Kind::write_receipt(root, binary, receipt); !written)
    return std::unexpected(std::move(written.error().message));
  return write_catalog(catalog, root);
}

// Under the cache entry's locks: every file to keep read again (CacheChanged when one no longer
// has its digest), then every file written.
std::expected<CommitOutcome, std::string> commit(const std::filesystem::path& root,
                                                 const ArtifactIdentity& identity,
                                                 const PublishedAction& published,
                                                 const ArtifactReceipt& receipt, const Downloads& downloads) {
  if (receipt.identity != identity.fields()) {
    return std::unexpected(
        fmt::format("Receipt identity does not match requested {}", format_artifact_identity(identity)));
  }
  auto locks = lock_cache_entry(root, identity);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const std::filesystem::path binary = ActionKind::binary_path(root, identity);
  const std::filesystem::path documentation = documentation_path(binary);
  // Another process may have replaced or removed a kept file since the look.
  std::optional<VerifiedBinary> kept;
  auto binary_source = kept_binary(downloads.binary, binary, receipt.sha256, kept);
  if (auto go_on = not_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
  if (!binary_source) return CommitOutcome::CacheChanged;
  // Documentation is small: a kept copy is read again whole and written back as it is.
  std::optional<Bytes> kept_documentation;
  if (published.documentation && !downloads.documentation) {
    kept_documentation =
        read_file_matching(documentation, published.documentation->sha256, kMostDocumentationBytes);
    if (auto go_on = not_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
    if (!kept_documentation) return CommitOutcome::CacheChanged;
  }
  auto written = write_installed<ActionKind>(
      root, identity, receipt, downloads.binary, published.catalog, *binary_source,
      [&](const std::filesystem::path&) -> std::expected<void, OsError> {
        if (!published.documentation) return {};
        if (downloads.documentation)
          return write_atomically_below(root, documentation, downloads.documentation->bytes);
        return write_atomically_below(root, documentation, *kept_documentation);
      });
  if (!written) return std::unexpected(std::move(written.error()));
  return CommitOutcome::Written;
}

std::expected<CommitOutcome, std::string> commit(const std::filesystem::path& root,
                                                 const PluginIdentity& identity,
                                                 const PublishedPlugin& published,
                                                 const PluginReceipt& receipt, const Downloads& downloads) {
  auto locks = lock_cache_entry(root, identity);
  if (!locks) return std::unexpected(std::move(locks.error()));
  std::optional<VerifiedBinary> kept;
  auto binary_source =
      kept_binary(downloads.binary, PluginKind::binary_path(root, identity), receipt.sha256, kept);
  if (auto go_on = not_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
  if (!binary_source) return CommitOutcome::CacheChanged;
  // A kept binary has just been found to have the receipt's digest; a download carries the digest
  // it was checked with.
  const std::string_view binary_sha256 = downloads.binary ? downloads.binary->sha256 : receipt.sha256;
  if (auto verified = verify_plugin_receipt_sha256(receipt, identity.fields(), binary_sha256); !verified)
    return std::unexpected(std::move(verified.error()));
  auto written = write_installed<PluginKind>(
      root, identity, receipt, downloads.binary, published.catalog, *binary_source,
      [](const std::filesystem::path&) -> std::expected<void, OsError> { return {}; });
  if (!written) return std::unexpected(std::move(written.error()));
  return CommitOutcome::Written;
}

// Fills `slot` through `fetch` unless an earlier round did.
template <class T>
std::expected<void, std::string> fetch_once(std::optional<T>& slot, const Fetch<T>& fetch) {
  if (slot) return {};
  auto fetched = fetch();
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  slot = std::move(*fetched);
  return {};
}

// One round: fetches what is neither kept nor fetched yet (the binary, the documentation, then
// the receipt), then commits.
template <class Kind>
std::expected<CommitOutcome, std::string> fetch_and_commit(const std::filesystem::path& root,
                                                           const typename Kind::Identity& identity,
                                                           const typename Kind::Published& published,
                                                           const CachedFiles& kept, Downloads& downloads,
                                                           std::optional<typename Kind::Receipt>& receipt) {
  if (!kept.binary) {
    if (auto fetched = fetch_once(downloads.binary, published.binary.download); !fetched)
      return std::unexpected(std::move(fetched.error()));
  }
  const PublishedFile* documentation = Kind::documentation(published);
  if (documentation != nullptr && !kept.documentation) {
    if (auto fetched = fetch_once(downloads.documentation, documentation->download); !fetched)
      return std::unexpected(std::move(fetched.error()));
  }
  if (auto fetched = fetch_once(receipt, published.receipt); !fetched)
    return std::unexpected(std::move(fetched.error()));
  return commit(root, identity, published, *receipt, downloads);
}

template <class Kind>
std::expected<bool, std::string> install_as(const std::filesystem::path& root,
                                            const typename Kind::Identity& identity,
                                            const typename Kind::Published& published, bool force) {
  CachedFiles kept;
  if (!force) {
    auto looked = look<Kind>(root, identity, published);
    if (!looked) return std::unexpected(std::move(looked.error()));
    kept = *looked;
  }
  Downloads downloads;
  std::optional<typename Kind::Receipt> receipt;
  auto committed = fetch_and_commit<Kind>(root, identity, published, kept, downloads, receipt);
  // A kept file changed since the look: once more, keeping nothing, which a commit cannot find
  // changed; the second round fetches only what the first did not.
  if (committed && *committed == CommitOutcome::CacheChanged)
    committed = fetch_and_commit<Kind>(root, identity, published, CachedFiles{}, downloads, receipt);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return downloads.binary.has_value();
}

}  // namespace

std::expected<bool, std::string> install_cache_entry(const std::filesystem::path& root,
                                                     const ArtifactIdentity& identity,
                                                     const PublishedAction& published, bool force) {
  return install_as<ActionKind>(root, identity, published, force);
}

std::expected<bool, std::string> install_cache_entry(const std::filesystem::path& root,
                                                     const PluginIdentity& identity,
                                                     const PublishedPlugin& published, bool force) {
  return install_as<PluginKind>(root, identity, published, force);
}

}  // namespace kestrix
