#include "kestrix/support/os/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "error_number.hpp"
#include "folder_calls.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix {
namespace {

// The longest pause between two tries of a held lock: an interrupt is noticed within it.
constexpr std::chrono::milliseconds kLongestLockPause{50};

// One try without waiting: true when granted, false when another holds the lock.
std::expected<bool, std::string> try_lock(int fd, int operation) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(error_message(errno));
  }
  return true;
}

// Takes the lock in tries rather than in one blocking call, so that the wait ends when the
// command is interrupted, whichever thread the signal reached. The pause doubles from 1 ms, so a
// lock released soon is taken soon. Only a lock found held is a blocking wait.
std::expected<void, std::string> wait_for_lock(int fd, int operation) {
  auto granted = try_lock(fd, operation);
  if (!granted) return std::unexpected(std::move(granted.error()));
  if (*granted) return {};
  BlockingWait waiting;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (auto go_on = stop_if_interrupted(); !go_on) return go_on;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestLockPause);
    granted = try_lock(fd, operation);
    if (!granted) return std::unexpected(std::move(granted.error()));
    if (*granted) return {};
  }
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() {
  unlock();
}

void FileLock::unlock() noexcept {
  if (!file_.is_open()) return;
  // A failed unlock is harmless: closing the descriptor ends the lock anyway.
  ::flock(file_.get(), LOCK_UN);
  file_.close();
}

std::expected<FileLock, OsError> lock_file_in(const FileDescriptor& folder, const std::string& name,
                                              bool shared) {
  // Relative to the folder's descriptor, and never through a link: a planted link would make this
  // create or lock a file somewhere else.
  auto file = open_file_at(folder, name, O_RDWR | O_CREAT, 0666);
  if (!file) return std::unexpected(os_error(file.error()));
  FileLock lock(std::move(*file));
  if (auto granted = wait_for_lock(lock.file_.get(), shared ? LOCK_SH : LOCK_EX); !granted)
    return std::unexpected(OsError{{}, std::move(granted.error()), std::nullopt});
  return lock;
}

}  // namespace kestrix
