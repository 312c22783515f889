#include "kestrix/support/os/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "kestrix/support/os/error_text.hpp"

namespace kestrix {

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

std::expected<FileLock, std::string> lock_file_in(const FileDescriptor& folder, const std::string& name,
                                                  bool shared) {
  // Relative to the folder's descriptor, and O_NOFOLLOW: a planted link would make this create or
  // lock a file somewhere else.
  FileLock lock(
      FileDescriptor(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)));
  if (!lock.file_.is_open()) return std::unexpected(error_message(errno));
  while (::flock(lock.file_.get(), shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(error_message(errno));
  }
  return lock;
}

}  // namespace kestrix
