#include "kestrix/pipeline/store/installation.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "artifact_kind.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"

namespace kestrix {
namespace {

using store_detail::ActionKind;
using store_detail::PluginKind;

template <class Identity>
using KindOf = std::conditional_t<std::same_as<Identity, ArtifactIdentity>, ActionKind, PluginKind>;

// The writes both kinds share, in their order; `between` writes what only actions have, after
// the binary and before the receipt.
template <class Kind, class Files, class Between>
std::expected<void, std::string> write_installed(const std::filesystem::path& root,
                                                 const typename Kind::Identity& identity, const Files& files,
                                                 Between&& between) {
  const std::filesystem::path binary = Kind::binary_path(root, identity);
  auto snapshot = Kind::snapshot(root, identity, files.binary, files.receipt.sha256);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (files.write_binary) {
    if (auto written = write_atomically_below(root, binary, files.binary); !written) return written;
  }
  if (auto written = between(binary); !written) return written;
  if (auto written = Kind::write_receipt(root, binary, files.receipt); !written) return written;
  return write_catalog(files.catalog, root);
}

}  // namespace

template <class Identity>
std::expected<Installation<Identity>, std::string> Installation<Identity>::begin(std::filesystem::path root,
                                                                                 Identity identity) {
  auto locks = lock_artifact(root, identity);
  if (!locks) return std::unexpected(std::move(locks.error()));
  return Installation(std::move(root), std::move(identity), std::move(*locks));
}

template <class Identity>
std::filesystem::path Installation<Identity>::binary_path() const {
  return KindOf<Identity>::binary_path(root_, identity_);
}

template <class Identity>
std::optional<Bytes> Installation<Identity>::cached_binary(std::string_view sha256) const {
  return read_file_matching(binary_path(), sha256, kMostBinaryBytes);
}

template <class Identity>
std::optional<Bytes> Installation<Identity>::cached_documentation(
    std::string_view sha256) const requires std::same_as<Identity, ArtifactIdentity> {
  return read_file_matching(documentation_path(binary_path()), sha256, kMostDocumentationBytes);
}

template <>
std::expected<void, std::string> Installation<ArtifactIdentity>::commit(const ActionFiles& files) {
  if (files.receipt.identity != identity_.fields()) {
    return std::unexpected(
        fmt::format("Receipt identity does not match requested {}", format_artifact_identity(identity_)));
  }
  return write_installed<ActionKind>(
      root_, identity_, files, [&](const std::filesystem::path& binary) -> std::expected<void, std::string> {
        if (!files.documentation) return {};
        return write_atomically_below(root_, documentation_path(binary), *files.documentation);
      });
}

template <>
std::expected<void, std::string> Installation<PluginIdentity>::commit(const PluginFiles& files) {
  if (auto verified = verify_plugin_receipt(files.receipt, identity_, files.binary); !verified)
    return verified;
  return write_installed<PluginKind>(
      root_, identity_, files,
      [](const std::filesystem::path&) -> std::expected<void, std::string> { return {}; });
}

template class Installation<ArtifactIdentity>;
template class Installation<PluginIdentity>;

}  // namespace kestrix
