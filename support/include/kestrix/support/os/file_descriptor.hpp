#pragma once

// Open files as the operating system hands them out: one owner per descriptor, and the few
// things done with a bare descriptor (writing all of a text, a second descriptor of the same
// file, a path that names the open file itself).

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "kestrix/support/os/os_error.hpp"

namespace kestrix {

// Owns one open file descriptor and closes it once.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and reports a failure of close itself (a late write error on some file systems).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The process's standard output and standard error.
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Writes all of `bytes` to `fd`, going on after an interrupted or partial write unless the running
// command is interrupted (then the error is EINTR), until a write fails.
std::expected<void, OsError> write_all(int fd, std::string_view bytes);

// Writes all of a few bytes to `fd` that must go out also once the command is interrupted (the
// codes that clear a terminal's passing line): goes on after a partial or interrupted write without
// asking the interrupt check, which may not run where this is called (inside a library's
// callback), until a write fails.
std::expected<void, OsError> write_all_regardless(int fd, std::string_view bytes);

// A descriptor of its own for the file `file` has open (closed on exec, like every descriptor
// this program opens).
std::expected<FileDescriptor, OsError> duplicate_descriptor(const FileDescriptor& file);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file a command
// opens (a lock file) takes the place of standard output or error and receives its lines.
void open_closed_standard_descriptors();

// A path that names the open file itself rather than whatever its name points at now
// (/proc/self/fd/N), for an interface that takes only paths, such as the dynamic loader.
std::filesystem::path descriptor_path(const FileDescriptor& file);

}  // namespace kestrix
