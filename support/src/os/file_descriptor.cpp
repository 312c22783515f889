#include "kestrix/support/os/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "error_number.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() noexcept {
  int result = ::close(fd_);
  fd_ = -1;
  return result;
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno != EINTR) return std::unexpected(last_os_error());
    if (written > 0) bytes.remove_prefix(static_cast<std::size_t>(written));
    // A signal cut the write short (a pipe nobody reads, after Ctrl-C): an interrupted command
    // writes no more.
    if (!bytes.empty() && interrupt_requested())
      return std::unexpected(os_error({EINTR, std::generic_category()}));
  }
  return {};
}

std::expected<void, OsError> write_all_regardless(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno != EINTR) return std::unexpected(last_os_error());
    if (written > 0) bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<FileDescriptor, OsError> duplicate_descriptor(const FileDescriptor& file) {
  FileDescriptor own(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (!own.is_open()) return std::unexpected(last_os_error());
  return own;
}

std::filesystem::path descriptor_path(const FileDescriptor& file) {
  return "/proc/self/fd/" + std::to_string(file.get());
}

void open_closed_standard_descriptors() {
  // open() takes the lowest free descriptor: each /dev/null that lands on 0, 1 or 2 fills a closed
  // one, and the first that lands above them shows all three open. No descriptor that another
  // thread holds is ever replaced.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace kestrix
