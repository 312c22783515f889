#include "kestrix/pipeline/store/cache_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrix/pipeline/store/files.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix {
namespace {

// The longest pause between two tries of a held lock: an interrupt is noticed within it.
constexpr std::chrono::milliseconds kLongestLockPause{50};

// Takes the lock in tries rather than in one blocking call, so that the wait ends when the
// command is interrupted, whichever thread the signal reached. The pause doubles from 1 ms, so a
// lock released soon is taken soon.
std::expected<void, std::string> wait_for_lock(int fd, int operation) {
  std::chrono::milliseconds pause{1};
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (auto go_on = stop_if_interrupted(); !go_on) return go_on;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestLockPause);
  }
  return {};
}

}  // namespace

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
  // An interrupted command takes no further lock, so it goes no further.
  if (auto go_on = stop_if_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
  std::filesystem::path folder = root / ".locks";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());

  std::filesystem::path file = folder / (sha256_hex(name) + ".lck");
  // O_NOFOLLOW: a link planted in .locks would make this create or lock a file outside the cache.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  CacheLock lock(fd);
  if (auto granted = wait_for_lock(fd, shared ? LOCK_SH : LOCK_EX); !granted)
    return std::unexpected(std::move(granted.error()));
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
