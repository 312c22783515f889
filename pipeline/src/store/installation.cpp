#include "kestrix/pipeline/store/installation.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "cache_entry_kind.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix {
namespace {

using store_detail::ActionKind;
using store_detail::PluginKind;

template <class Identity>
using KindOf = std::conditional_t<std::same_as<Identity, ArtifactIdentity>, ActionKind, PluginKind>;

// The cached binary at `path` checked again for a commit when nothing was downloaded for it, held
// open so that its snapshot is made from the very file that was checked (in blocks, never whole);
// nothing when it no longer has `sha256`. A download needs no copy: then it is a source of its own.
std::optional<SnapshotSource> kept_binary(const Download& download, const std::filesystem::path& path,
                                          std::string_view sha256, std::optional<VerifiedBinary>& kept) {
  if (download) return SnapshotSource{*download};
  auto file = open_file_matching(path, sha256, kMostBinaryBytes);
  if (!file) return std::nullopt;
  kept = VerifiedBinary{std::move(*file), path};
  return SnapshotSource{&*kept};
}

// A file found missing or different may only have been interrupted while it was hashed.
std::expected<void, std::string> not_interrupted() {
  if (interrupt_seen()) return std::unexpected(std::string(kInterruptedMessage));
  return {};
}

// The writes both kinds share, in their order; `between` writes what only actions have, after
// the binary and before the receipt.
template <class Kind, class Files, class Between>
std::expected<void, std::string> write_installed(const std::filesystem::path& root,
                                                 const typename Kind::Identity& identity, const Files& files,
                                                 const SnapshotSource& binary_source, Between&& between) {
  const std::filesystem::path binary = Kind::binary_path(root, identity);
  auto snapshot = Kind::snapshot(root, identity, binary_source, files.receipt.sha256);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (files.binary) {
    if (auto written = write_atomically_below(root, binary, *files.binary); !written) return written;
  }
  if (auto written = between(binary); !written) return written;
  if (auto written = Kind::write_receipt(root, binary, files.receipt); !written) return written;
  return write_catalog(files.catalog, root);
}

}  // namespace

template <class Identity>
std::filesystem::path Installation<Identity>::binary_path() const {
  return KindOf<Identity>::binary_path(root_, identity_);
}

template <class Identity>
std::expected<CachedFiles, std::string> Installation<Identity>::look(const PublishedDigests& digests) const {
  auto locks = lock_cache_entry(root_, identity_);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const std::filesystem::path binary = binary_path();
  CachedFiles cached{
      .binary = open_file_matching(binary, digests.binary, kMostBinaryBytes).has_value(),
      .documentation =
          digests.documentation &&
          open_file_matching(documentation_path(binary), *digests.documentation, kMostDocumentationBytes)
              .has_value(),
  };
  if (auto go_on = not_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
  return cached;
}

template <>
std::expected<CommitOutcome, std::string> Installation<ArtifactIdentity>::commit(
    const ActionFiles& files) const {
  if (files.receipt.identity != identity_.fields()) {
    return std::unexpected(
        fmt::format("Receipt identity does not match requested {}", format_artifact_identity(identity_)));
  }
  auto locks = lock_cache_entry(root_, identity_);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const std::filesystem::path documentation = documentation_path(binary_path());
  // Another process may have replaced or removed a kept file since the look.
  std::optional<VerifiedBinary> kept;
  auto binary_source = kept_binary(files.binary, binary_path(), files.receipt.sha256, kept);
  if (auto go_on = not_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
  if (!binary_source) return CommitOutcome::CacheChanged;
  // Documentation is small: a kept copy is read again whole and written back as it is.
  std::optional<Bytes> kept_documentation;
  if (files.documentation_sha256 && !files.documentation) {
    kept_documentation =
        read_file_matching(documentation, *files.documentation_sha256, kMostDocumentationBytes);
    if (auto go_on = not_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
    if (!kept_documentation) return CommitOutcome::CacheChanged;
  }
  auto written = write_installed<ActionKind>(
      root_, identity_, files, *binary_source,
      [&](const std::filesystem::path&) -> std::expected<void, std::string> {
        if (!files.documentation_sha256) return {};
        if (files.documentation) return write_atomically_below(root_, documentation, *files.documentation);
        return write_atomically_below(root_, documentation, *kept_documentation);
      });
  if (!written) return std::unexpected(std::move(written.error()));
  return CommitOutcome::Written;
}

template <>
std::expected<CommitOutcome, std::string> Installation<PluginIdentity>::commit(
    const PluginFiles& files) const {
  auto locks = lock_cache_entry(root_, identity_);
  if (!locks) return std::unexpected(std::move(locks.error()));
  std::optional<VerifiedBinary> kept;
  auto binary_source = kept_binary(files.binary, binary_path(), files.receipt.sha256, kept);
  if (auto go_on = not_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
  if (!binary_source) return CommitOutcome::CacheChanged;
  // A kept binary has just been found to have the receipt's digest; a download is hashed here.
  auto binary_sha256 = files.binary ? sha256_hex_in_blocks(*files.binary)
                                    : std::expected<std::string, std::string>(files.receipt.sha256);
  if (!binary_sha256) return std::unexpected(std::move(binary_sha256.error()));
  if (auto verified = verify_plugin_receipt_sha256(files.receipt, identity_.fields(), *binary_sha256);
      !verified)
    return std::unexpected(std::move(verified.error()));
  auto written = write_installed<PluginKind>(
      root_, identity_, files, *binary_source,
      [](const std::filesystem::path&) -> std::expected<void, std::string> { return {}; });
  if (!written) return std::unexpected(std::move(written.error()));
  return CommitOutcome::Written;
}

template class Installation<ArtifactIdentity>;
template class Installation<PluginIdentity>;

}  // namespace kestrix
