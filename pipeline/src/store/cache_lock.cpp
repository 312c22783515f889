#include "kestrix/pipeline/store/cache_lock.hpp"

#include <system_error>
#include <utility>

#include "kestrix/pipeline/store/digest.hpp"

namespace kestrix {

void unlock_cache(CacheLock& lock) {
  lock.file_.unlock();
}

std::expected<CacheLock, std::string> lock_cache(const std::filesystem::path& root, std::string_view name,
                                                 bool shared) {
  std::filesystem::path folder = root / ".locks";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());

  // lock_file refuses a link planted in .locks, which would lock a file outside the cache.
  auto lock = lock_file(folder / (sha256_hex(name) + ".lck"), shared);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return CacheLock(std::move(*lock));
}

std::expected<CacheLock, std::string> lock_identity(const std::filesystem::path& root,
                                                    const ArtifactIdentity& identity) {
  return lock_cache(root, format_artifact_identity(identity), false);
}

std::expected<CacheLock, std::string> lock_identity(const std::filesystem::path& root,
                                                    const PluginIdentity& identity) {
  return lock_cache(root, format_plugin_identity(identity), false);
}

// Declared only as a friend: ArtifactLocks are made by the two lock_artifact overloads alone.
ArtifactLocks hold_artifact_locks(CacheLock maintenance, CacheLock identity) noexcept {
  return ArtifactLocks(std::move(maintenance), std::move(identity));
}

namespace {

template <class Identity>
std::expected<ArtifactLocks, std::string> lock_maintenance_then_identity(const std::filesystem::path& root,
                                                                         const Identity& identity) {
  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  auto own = lock_identity(root, identity);
  if (!own) return std::unexpected(std::move(own.error()));
  return hold_artifact_locks(std::move(*maintenance), std::move(*own));
}

}  // namespace

std::expected<ArtifactLocks, std::string> lock_artifact(const std::filesystem::path& root,
                                                        const ArtifactIdentity& identity) {
  return lock_maintenance_then_identity(root, identity);
}

std::expected<ArtifactLocks, std::string> lock_artifact(const std::filesystem::path& root,
                                                        const PluginIdentity& identity) {
  return lock_maintenance_then_identity(root, identity);
}

}  // namespace kestrix
