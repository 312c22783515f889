#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/support/os/file_lock.hpp"

// Named locks between processes and threads on one cache root: a whole-file flock on
// <root>/.locks/<sha256 of the name>.lck. Every acquisition opens its own descriptor, so two
// threads of one process exclude each other exactly as two processes do.
//
// Order within one operation: "maintenance" (shared, exclusive only for cleaning), then the
// identity lock, then the snapshot lock, then the catalog lock.
namespace kestrix {

inline constexpr std::string_view kMaintenanceLock = "maintenance";

class CacheLock {
 public:
  CacheLock(CacheLock&&) noexcept = default;
  CacheLock& operator=(CacheLock&&) noexcept = default;

 private:
  friend std::expected<CacheLock, std::string> lock_cache(const std::filesystem::path&, std::string_view,
                                                          bool);
  friend void unlock_cache(CacheLock&);
  explicit CacheLock(FileLock file) noexcept : file_(std::move(file)) {}

  FileLock file_;
};

// Waits without time limit until the lock is granted (shared when `shared` is true), or until the
// command is interrupted (kInterruptedMessage); an interrupted command takes no further lock.
// Creates <root>/.locks when missing. Neither a ".locks" nor a lock file that is a symbolic link is
// followed: the first is refused with "Refusing lock folder {path}: it is a symbolic link", the
// second with the system's text. Any other failure is the operating system's error text alone.
std::expected<CacheLock, std::string> lock_cache(const std::filesystem::path& root, std::string_view name,
                                                 bool shared);

// Releases the lock now and closes its descriptor (dropping the CacheLock does the same).
void unlock_cache(CacheLock& lock);

// The locks under which one cache entry, an action or a plugin (binary, receipt, documentation), is read or
// replaced: "maintenance" shared, then the identity's own lock exclusively, on one cache root.
// Dropping it releases them in the reverse order.
class CacheEntryLocks {
 public:
  CacheEntryLocks(CacheEntryLocks&&) noexcept = default;
  CacheEntryLocks& operator=(CacheEntryLocks&&) noexcept = default;

 private:
  friend CacheEntryLocks hold_cache_entry_locks(CacheLock maintenance, CacheLock identity) noexcept;
  CacheEntryLocks(CacheLock maintenance, CacheLock identity) noexcept
      : maintenance_(std::move(maintenance)), identity_(std::move(identity)) {}

  // Members are destroyed in reverse order: the identity's lock goes first.
  CacheLock maintenance_;
  CacheLock identity_;
};

// The exclusive lock of one cached action or plugin alone (named by its identity), for a caller
// that already holds "maintenance" on `root`; a failure is lock_cache's text.
std::expected<CacheLock, std::string> lock_identity(const std::filesystem::path& root,
                                                    const ArtifactIdentity& identity);
std::expected<CacheLock, std::string> lock_identity(const std::filesystem::path& root,
                                                    const PluginIdentity& identity);
// The plugin lock named by a receipt's own fields, unchecked (the lock file's name is a digest).
std::expected<CacheLock, std::string> lock_identity(const std::filesystem::path& root,
                                                    const PluginIdentityFields& identity);

// The locks of one action or plugin on `root`; a failure is lock_cache's text.
std::expected<CacheEntryLocks, std::string> lock_cache_entry(const std::filesystem::path& root,
                                                             const ArtifactIdentity& identity);
std::expected<CacheEntryLocks, std::string> lock_cache_entry(const std::filesystem::path& root,
                                                             const PluginIdentity& identity);

}  // namespace kestrix
