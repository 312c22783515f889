// Reading the CPU quota: the files of /proc that name the cgroup and its mount, then the cgroup
// file system's folders from the mount point down to the cgroup.

#include "kestrix/support/os/cpu_quota.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "kestrix/support/os/file_descriptor.hpp"
#include "kestrix/support/os/proc_files.hpp"

namespace kestrix {
namespace {

// Bounds of what is read. /proc/self/cgroup has a line per hierarchy, about a dozen; mountinfo a
// line per mount, which a busy machine may have by the ten thousand, read in blocks.
constexpr std::size_t kProcCgroupBytes = 16 * 1024;
constexpr std::size_t kMountinfoBlockBytes = 16 * 1024;  // also the longest line taken
constexpr std::size_t kMountinfoMostBytes = 16 * 1024 * 1024;

std::unique_ptr<char[]> room(std::size_t bytes) noexcept {
  return std::unique_ptr<char[]>(new (std::nothrow) char[bytes]);
}

// Hands each line of the open mountinfo file to `search`; false where the file cannot be read to its
// end within the bounds.
bool search_mountinfo(int fd, CgroupMountSearch& search) {
  const std::unique_ptr<char[]> buffer = room(kMountinfoBlockBytes);
  if (!buffer) return false;
  std::size_t held = 0;     // bytes in the buffer: the start of a line not yet ended
  std::size_t scanned = 0;  // of them, known to hold no line end
  std::size_t total = 0;
  for (;;) {
    if (held == kMountinfoBlockBytes) return false;  // a line longer than any mount's
    const ssize_t got = ::read(fd, buffer.get() + held, kMountinfoBlockBytes - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    if (total > kMountinfoMostBytes) return false;
    held += static_cast<std::size_t>(got);
    const std::string_view text(buffer.get(), held);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', scanned)) != std::string_view::npos; scanned = start) {
      search.take(text.substr(start, end - start));
      start = end + 1;
    }
    held -= start;
    std::memmove(buffer.get(), buffer.get() + start, held);
    scanned = held;
  }
  if (held > 0) search.take(std::string_view(buffer.get(), held));
  return true;
}

bool on_cgroup_file_system(int fd) noexcept {
  struct statfs about {};
  return ::fstatfs(fd, &about) == 0 &&
         (about.f_type == CGROUP_SUPER_MAGIC || about.f_type == CGROUP2_SUPER_MAGIC);
}

// A folder of the cgroup file system, opened only to find names in, or -1.
int open_cgroup_folder(int at, const char* name) noexcept {
  const int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && !on_cgroup_file_system(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The folders of the hierarchy mounted at a mount point, one open at a time.
class MountedCgroupFolders final : public CgroupFolders {
 public:
  explicit MountedCgroupFolders(const char* mount_point) noexcept
      : folder_(open_cgroup_folder(AT_FDCWD, mount_point)) {}

  bool opened() const noexcept { return folder_.is_open(); }

  bool enter(std::string_view name) noexcept override {
    char terminated[NAME_MAX + 1];
    if (name.size() > NAME_MAX) return false;
    std::memcpy(terminated, name.data(), name.size());
    terminated[name.size()] = '\0';
    FileDescriptor child(open_cgroup_folder(folder_.get(), terminated));
    if (!child.is_open()) return false;
    folder_ = std::move(child);
    return true;
  }

  std::optional<std::string_view> read(const char* name, std::span<char> buffer) noexcept override {
    // Without waiting, whatever may have been put in its place: only a regular file of the cgroup
    // file system is read.
    const FileDescriptor file(
        ::openat(folder_.get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat about {};
    if (!file.is_open() || ::fstat(file.get(), &about) != 0 || !S_ISREG(about.st_mode) ||
        !on_cgroup_file_system(file.get()))
      return std::nullopt;
    const ssize_t got = ::pread(file.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    return std::string_view(buffer.data(), static_cast<std::size_t>(got));
  }

 private:
  FileDescriptor folder_;
};

std::optional<int> read_cpu_quota() {
  const std::optional<FileDescriptor> cgroup_file = open_proc_file("self/cgroup");
  const std::unique_ptr<char[]> cgroup_text = room(kProcCgroupBytes);
  if (!cgroup_file || !cgroup_text) return std::nullopt;
  const std::optional<std::string_view> text =
      read_proc_file(cgroup_file->get(), std::span(cgroup_text.get(), kProcCgroupBytes));
  // A full buffer may have left lines out.
  if (!text || text->size() == kProcCgroupBytes) return std::nullopt;
  const std::optional<CpuCgroup> cgroup = find_cpu_cgroup(*text);
  if (!cgroup) return std::nullopt;

  const std::optional<FileDescriptor> mountinfo = open_proc_file("self/mountinfo");
  CgroupMountSearch search(*cgroup);
  if (!mountinfo || !search_mountinfo(mountinfo->get(), search)) return std::nullopt;
  const std::optional<CgroupFolder> folder = search.found();
  if (!folder) return std::nullopt;

  MountedCgroupFolders folders(folder->mount_point.c_str());
  if (!folders.opened()) return std::nullopt;
  return binding_cpu_quota(cgroup->unified, folder->below, folders);
}

}  // namespace

std::optional<int> cpu_quota_processors() noexcept {
  try {
    return read_cpu_quota();
  } catch (const std::exception&) {
    // No memory for a path: the quota is not known.
    return std::nullopt;
  }
}

}  // namespace kestrix
