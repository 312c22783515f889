#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

// Locks that remember a holder that failed: when an exception leaves a critical section, the
// data it guarded may be half-changed, so every later taker gets an error instead of the data.
namespace kestrix {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Holds one lock; marks its owner poisoned when it is released while an exception unwinds
// through the critical section that took it.
template <class Lock>
class PoisonGuard {
 public:
  PoisonGuard(Lock lock, bool& poisoned) noexcept
      : lock_(std::move(lock)), poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonGuard&& other) noexcept
      : lock_(std::move(other.lock_)),
        poisoned_(std::exchange(other.poisoned_, nullptr)),
        exceptions_(other.exceptions_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  ~PoisonGuard() {
    if (poisoned_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
      *poisoned_ = true;
  }

 private:
  Lock lock_;
  bool* poisoned_;
  int exceptions_;
};

// A mutex with a poisoned flag. The flag is only read and written under the mutex.
class PoisonMutex {
 public:
  using Guard = PoisonGuard<std::unique_lock<std::mutex>>;

  std::expected<Guard, std::string> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return Guard(std::move(lock), poisoned_);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

// A read-write lock with a poisoned flag; only a failing writer poisons it.
class PoisonSharedMutex {
 public:
  using WriteGuard = PoisonGuard<std::unique_lock<std::shared_mutex>>;

  std::expected<WriteGuard, std::string> lock_write() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return WriteGuard(std::move(lock), poisoned_);
  }

  std::expected<std::shared_lock<std::shared_mutex>, std::string> lock_read() {
    std::shared_lock lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return lock;
  }

 private:
  std::shared_mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace kestrix
