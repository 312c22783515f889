#include "kestrix/pipeline/store/cache_lock.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/os/folder_walk.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix {

void unlock_cache(CacheLock& lock) {
  lock.file_.unlock();
}

namespace {

// <root>/.locks, opened without following a link: a ".locks" that is a link (to anywhere) would
// make every command create its lock files at the link's target.
std::expected<FileDescriptor, std::string> open_lock_folder(const std::filesystem::path& root) {
  auto folder = make_folders_below(root, ".locks");
  if (!folder && folder.error().link)
    return std::unexpected(fmt::format("Refusing lock folder {}: it is a symbolic link",
                                       text::escape_controls(folder.error().link->native())));
  if (!folder) return std::unexpected(std::move(folder.error().message));
  return std::move(*folder);
}

}  // namespace

std::expected<CacheLock, std::string> lock_cache(const std::filesystem::path& root, std::string_view name,
                                                 bool shared) {
  // An interrupted command takes no further lock, so it goes no further.
  if (auto go_on = stop_if_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
  auto folder = open_lock_folder(root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Created relative to the folder's descriptor, and never through a link planted in it.
  auto lock = lock_file_in(*folder, sha256_hex(name) + ".lck", shared);
  if (!lock) return std::unexpected(std::move(lock.error().message));
  return CacheLock(std::move(*lock));
}

std::expected<CacheLock, std::string> lock_identity(const std::filesystem::path& root,
                                                    const ArtifactIdentity& identity) {
  return lock_cache(root, format_artifact_identity(identity), false);
}

std::expected<CacheLock, std::string> lock_identity(const std::filesystem::path& root,
                                                    const PluginIdentityFields& identity) {
  return lock_cache(root, format_plugin_identity(identity), false);
}

std::expected<CacheLock, std::string> lock_identity(const std::filesystem::path& root,
                                                    const PluginIdentity& identity) {
  return lock_identity(root, identity.fields());
}

// Declared only as a friend: CacheEntryLocks are made by the two lock_cache_entry overloads alone.
CacheEntryLocks hold_cache_entry_locks(CacheLock maintenance, CacheLock identity) noexcept {
  return CacheEntryLocks(std::move(maintenance), std::move(identity));
}

namespace {

template <class Identity>
std::expected<CacheEntryLocks, std::string> lock_maintenance_then_identity(const std::filesystem::path& root,
                                                                           const Identity& identity) {
  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  auto own = lock_identity(root, identity);
  if (!own) return std::unexpected(std::move(own.error()));
  return hold_cache_entry_locks(std::move(*maintenance), std::move(*own));
}

}  // namespace

std::expected<CacheEntryLocks, std::string> lock_cache_entry(const std::filesystem::path& root,
                                                             const ArtifactIdentity& identity) {
  return lock_maintenance_then_identity(root, identity);
}

std::expected<CacheEntryLocks, std::string> lock_cache_entry(const std::filesystem::path& root,
                                                             const PluginIdentity& identity) {
  return lock_maintenance_then_identity(root, identity);
}

}  // namespace kestrix
