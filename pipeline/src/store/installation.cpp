#include "kestrix/pipeline/store/installation.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "artifact_kind.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/digest.hpp"

namespace kestrix {
namespace {

using store_detail::ActionKind;
using store_detail::PluginKind;

template <class Identity>
using KindOf = std::conditional_t<std::same_as<Identity, ArtifactIdentity>, ActionKind, PluginKind>;

// The cached copy at `path` read again for a commit when nothing was downloaded for it; nothing
// when it no longer has `sha256`. A download needs no copy: then it is empty.
std::optional<Bytes> reread_kept(const Download& download, const std::filesystem::path& path,
                                 std::string_view sha256) {
  if (download) return Bytes{};
  return read_file_matching(path, sha256);
}

// What a commit writes for one file: its download, or else the copy read again.
std::span<const std::uint8_t> content(const Download& download, const Bytes& kept) {
  return download ? *download : std::span<const std::uint8_t>(kept);
}

// The writes both kinds share, in their order; `between` writes what only actions have, after
// the binary and before the receipt.
template <class Kind, class Files, class Between>
std::expected<void, std::string> write_installed(const std::filesystem::path& root,
                                                 const typename Kind::Identity& identity, const Files& files,
                                                 std::span<const std::uint8_t> binary_bytes,
                                                 Between&& between) {
  const std::filesystem::path binary = Kind::binary_path(root, identity);
  auto snapshot = Kind::snapshot(root, identity, binary_bytes, files.receipt.sha256);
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
  auto locks = lock_artifact(root_, identity_);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const std::filesystem::path binary = binary_path();
  return CachedFiles{
      .binary = read_file_matching(binary, digests.binary).has_value(),
      .documentation = digests.documentation &&
                       read_file_matching(documentation_path(binary), *digests.documentation).has_value(),
  };
}

template <>
std::expected<CommitOutcome, std::string> Installation<ArtifactIdentity>::commit(
    const ActionFiles& files) const {
  if (files.receipt.identity != identity_.fields()) {
    return std::unexpected(
        fmt::format("Receipt identity does not match requested {}", format_artifact_identity(identity_)));
  }
  auto locks = lock_artifact(root_, identity_);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const std::filesystem::path documentation = documentation_path(binary_path());
  // Another process may have replaced or removed a kept file since the look.
  auto kept_binary = reread_kept(files.binary, binary_path(), files.receipt.sha256);
  if (!kept_binary) return CommitOutcome::CacheChanged;
  std::optional<Bytes> kept_documentation = Bytes{};
  if (files.documentation_sha256) {
    kept_documentation = reread_kept(files.documentation, documentation, *files.documentation_sha256);
    if (!kept_documentation) return CommitOutcome::CacheChanged;
  }
  auto written = write_installed<ActionKind>(
      root_, identity_, files, content(files.binary, *kept_binary),
      [&](const std::filesystem::path&) -> std::expected<void, std::string> {
        if (!files.documentation_sha256) return {};
        return write_atomically_below(root_, documentation,
                                      content(files.documentation, *kept_documentation));
      });
  if (!written) return std::unexpected(std::move(written.error()));
  return CommitOutcome::Written;
}

template <>
std::expected<CommitOutcome, std::string> Installation<PluginIdentity>::commit(
    const PluginFiles& files) const {
  auto locks = lock_artifact(root_, identity_);
  if (!locks) return std::unexpected(std::move(locks.error()));
  auto kept = reread_kept(files.binary, binary_path(), files.receipt.sha256);
  if (!kept) return CommitOutcome::CacheChanged;
  const std::span<const std::uint8_t> binary = content(files.binary, *kept);
  if (auto verified = verify_plugin_receipt(files.receipt, identity_, binary); !verified)
    return std::unexpected(std::move(verified.error()));
  auto written = write_installed<PluginKind>(
      root_, identity_, files, binary,
      [](const std::filesystem::path&) -> std::expected<void, std::string> { return {}; });
  if (!written) return std::unexpected(std::move(written.error()));
  return CommitOutcome::Written;
}

template class Installation<ArtifactIdentity>;
template class Installation<PluginIdentity>;

}  // namespace kestrix
