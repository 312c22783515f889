#include "kestrix/support/os/proc_files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kestrix {
namespace {

bool on_proc_file_system(int fd) noexcept {
  struct statfs about {};
  return ::fstatfs(fd, &about) == 0 && about.f_type == PROC_SUPER_MAGIC;
}

// /proc, opened once as a place to look names up from (never read itself); -1 where it is no process
// file system.
int proc_folder() noexcept {
  static const int folder = [] {
    const int fd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && !on_proc_file_system(fd)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }();
  return folder;
}

constexpr int kReadWithoutWaiting = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

int open_beneath(int folder, const char* name) noexcept {
  // A name that would cross onto another mount, a bind-mounted pipe or file or a user-space file
  // system's file, fails before anything is opened.
  open_how how{};
  how.flags = kReadWithoutWaiting;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, folder, name, &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // A system older than openat2, or a filter that forbids it: whatever covers the name is opened,
  // but a pipe without waiting for a writer, and the checks after the opening refuse it.
  return ::openat(folder, name, kReadWithoutWaiting | O_NOFOLLOW);
}

}  // namespace

std::optional<FileDescriptor> open_proc_file(const char* name) noexcept {
  const int folder = proc_folder();
  if (folder < 0) return std::nullopt;
  FileDescriptor file(open_beneath(folder, name));
  if (!file.is_open()) return std::nullopt;
  struct stat about {};
  if (::fstat(file.get(), &about) != 0 || !S_ISREG(about.st_mode) || !on_proc_file_system(file.get())) {
    return std::nullopt;
  }
  return file;
}

std::optional<std::string_view> read_proc_file(int fd, std::span<char> buffer) noexcept {
  const ssize_t length = ::pread(fd, buffer.data(), buffer.size(), 0);
  if (length <= 0) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace kestrix
