#include "kestrix/pipeline/store/cache_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "kestrix/pipeline/store/files.hpp"

namespace kestrix {

CacheLock::CacheLock(CacheLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
  if (this != &other) {
    unlock_cache(*this);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CacheLock::~CacheLock() {
  unlock_cache(*this);
}

void unlock_cache(CacheLock& lock) {
  if (lock.fd_ < 0) return;
  // A failed unlock is harmless: closing the descriptor ends the lock anyway.
  ::flock(lock.fd_, LOCK_UN);
  ::close(lock.fd_);
  lock.fd_ = -1;
}

std::expected<CacheLock, std::string> lock_cache(const std::filesystem::path& root, std::string_view name,
                                                 bool shared) {
  std::filesystem::path folder = root / ".locks";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());

  std::filesystem::path file = folder / (sha256_hex(name) + ".lck");
  // O_NOFOLLOW: a link planted in .locks would make this create or lock a file outside the cache.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  CacheLock lock(fd);
  while (::flock(fd, shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int saved = errno;
    return std::unexpected(std::error_code(saved, std::generic_category()).message());
  }
  return lock;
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
