#include "kestrix/support/os/proc_files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace kestrix {
namespace {

bool on_proc_file_system(int fd) noexcept {
  struct statfs about {};
  return ::fstatfs(fd, &about) == 0 && about.f_type == PROC_SUPER_MAGIC;
}

// /proc as a place to look names up from, opened anew for each file: a descriptor kept between
// reads could be closed by the program (start-up code closes what it did not open) and its number
// handed to one of the program's own files.
FileDescriptor open_proc_folder() noexcept {
  return FileDescriptor(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

constexpr int kReadWithoutWaiting = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

int open_beneath(int folder, const char* name) noexcept {
  // A name that would cross onto another mount, a bind-mounted pipe or file or a user-space file
  // system's file, fails before anything is opened. /proc's own links to the calling process and
  // thread (self, thread-self) are followed: they name them as this /proc does, which in a pid
  // namespace without a /proc of its own differs from the numbers the process is told.
  open_how how{};
  how.flags = kReadWithoutWaiting;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, folder, name, &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // A system older than openat2, or a filter that forbids it: whatever covers the name is opened,
  // but a pipe without waiting for a writer, and the checks after the opening refuse it.
  return ::openat(folder, name, kReadWithoutWaiting | O_NOFOLLOW);
}

}  // namespace

std::optional<FileDescriptor> open_proc_file(const char* name) noexcept {
  const FileDescriptor folder = open_proc_folder();
  if (!folder.is_open()) return std::nullopt;
  FileDescriptor file(open_beneath(folder.get(), name));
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

std::optional<int> this_thread_id_in_proc() noexcept {
  const FileDescriptor folder = open_proc_folder();
  if (!folder.is_open() || !on_proc_file_system(folder.get())) return std::nullopt;
  // "<process>/task/<thread>", as this /proc numbers them.
  char link[64];
  const ssize_t length = ::readlinkat(folder.get(), "thread-self", link, sizeof link);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return std::nullopt;
  const std::string_view text(link, static_cast<std::size_t>(length));
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  int id = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data() + slash + 1, end, id);
  if (error != std::errc{} || stop != end || id <= 0) return std::nullopt;
  return id;
}

}  // namespace kestrix
