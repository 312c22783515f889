#pragma once

// Whole-file locks between processes: a lock file opened and locked with flock, shared or
// exclusive. Every lock opens its own descriptor, so two threads of one process exclude each other
// exactly as two processes do; the lock ends when the descriptor is closed, also when the process
// dies.

#include <expected>
#include <string>

#include "kestrix/support/os/file_descriptor.hpp"
#include "kestrix/support/os/os_error.hpp"

namespace kestrix {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  // Releases the lock now and closes its descriptor; nothing when it holds none.
  void unlock() noexcept;

 private:
  friend std::expected<FileLock, OsError> lock_file_in(const FileDescriptor&, const std::string&, bool);
  explicit FileLock(FileDescriptor file) noexcept : file_(std::move(file)) {}

  FileDescriptor file_;
};

// Creates the lock file `name` in the open `folder` when missing and waits without time limit
// until the lock is granted (shared when `shared` is true), or until the running command is
// interrupted (kInterruptedMessage). A lock file that is a symbolic link is refused, not followed.
// A failure's message is the operating system's error text alone; one that happened while waiting
// (an interrupt, or the lock call itself failing) carries no code.
std::expected<FileLock, OsError> lock_file_in(const FileDescriptor& folder, const std::string& name,
                                              bool shared);

}  // namespace kestrix
