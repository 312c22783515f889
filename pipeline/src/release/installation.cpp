/*
 * Holds the locks of one action or plugin while its cached files are read and its new ones
 * written. begin takes the locks and yields the object, the cached_ methods return a file only
 * when its digest fits, and commit does the writing. A caller looks at the cache and commits
 * through the same object, so the locks stay held from the look to the last write.
 */
#include "installation.hpp"

#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"

namespace kestrix {
namespace {

// The order is fixed: maintenance first, then the artifact's own lock. Maintenance is shared, so
// installations of different artifacts can hold it together. If the second lock fails, the first
// is dropped on return.
std::expected<ArtifactLocks, std::string> lock_named(const std::filesystem::path& root,
                                                     std::string_view name) {
  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  auto identity = lock_cache(root, name, false);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return ArtifactLocks{std::move(*maintenance), std::move(*identity)};
}

// A file that cannot be read gives the same empty result as one with the wrong digest.
std::optional<Bytes> cached_file(const std::filesystem::path& path, std::string_view sha256) {
  auto bytes = read_file(path);
  return checksum_matches(bytes ? std::optional<Bytes>(std::move(*bytes)) : std::nullopt, sha256);
}

}  // namespace

// The comparison is of plain text, so `sha256` must use the letter case that sha256_hex writes.
// The bytes handed back are the very ones that were hashed, with no second read.
std::optional<Bytes> checksum_matches(std::optional<Bytes> bytes, std::string_view sha256) {
  if (!bytes || sha256_hex(*bytes) != sha256) return std::nullopt;
  return bytes;
}

std::expected<ActionInstallation, std::string> ActionInstallation::begin(std::filesystem::path root,
                                                                         ArtifactIdentity identity) {
  // The lock name is made from the identity before root and identity are moved into the object.
  auto locks = lock_named(root, format_artifact_identity(identity));
  if (!locks) return std::unexpected(std::move(locks.error()));
  return ActionInstallation(std::move(root), std::move(identity), std::move(*locks));
}

std::filesystem::path ActionInstallation::binary_path() const {
  return artifact_path(root_, identity_);
}

std::optional<Bytes> ActionInstallation::cached_binary(std::string_view sha256) const {
  return cached_file(binary_path(), sha256);
}

std::optional<Bytes> ActionInstallation::cached_documentation(std::string_view sha256) const {
  return cached_file(documentation_path(binary_path()), sha256);
}

// The first failure ends the commit, and the steps before it are not undone. The receipt comes
// after the files it describes, and the catalog last. `files.binary` must hold the bytes even when
// write_binary is false, since the snapshot is made from them.
std::expected<void, std::string> ActionInstallation::commit(const ActionFiles& files) {
  const std::filesystem::path binary = binary_path();
  if (auto snapshot = ensure_snapshot(root_, identity_, files.binary, files.receipt.sha256); !snapshot)
    return std::unexpected(std::move(snapshot.error()));
  if (files.write_binary) {
    if (auto ok = write_atomically(binary, files.binary); !ok) return ok;
  }
  if (files.documentation) {
    if (auto ok = write_atomically(documentation_path(binary), *files.documentation); !ok) return ok;
  }
  if (auto ok = write_action_receipt(binary, files.receipt); !ok) return ok;
  return write_catalog(files.catalog, root_);
}

std::expected<PluginInstallation, std::string> PluginInstallation::begin(std::filesystem::path root,
                                                                         PluginIdentity identity) {
  auto locks = lock_named(root, format_plugin_identity(identity));
  if (!locks) return std::unexpected(std::move(locks.error()));
  return PluginInstallation(std::move(root), std::move(identity), std::move(*locks));
}

std::filesystem::path PluginInstallation::binary_path() const {
  return plugin_path(root_, identity_);
}

std::optional<Bytes> PluginInstallation::cached_binary(std::string_view sha256) const {
  return cached_file(binary_path(), sha256);
}

std::expected<void, std::string> PluginInstallation::commit(const PluginFiles& files) {
  // Checking comes before the first write, so a receipt that does not fit the identity or the
  // binary leaves the cache as it was.
  if (auto ok = verify_plugin_receipt(files.receipt, identity_, files.binary); !ok) return ok;
  const std::filesystem::path binary = binary_path();
  if (auto snapshot = ensure_plugin_snapshot(root_, identity_, files.binary, files.receipt.sha256); !snapshot)
    return std::unexpected(std::move(snapshot.error()));
  if (files.write_binary) {
    if (auto ok = write_atomically(binary, files.binary); !ok) return ok;
  }
  if (auto ok = write_plugin_receipt(binary, files.receipt); !ok) return ok;
  return write_catalog(files.catalog, root_);
}

}  // namespace kestrix
