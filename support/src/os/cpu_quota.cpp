// Reading the CPU quota: the files of /proc that name the cgroup and its mount, then the cgroup
// file system's folders from the mount point down to the cgroup.

#include "kestrix/support/os/cpu_quota.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "kestrix/support/number_text.hpp"
#include "kestrix/support/os/file_descriptor.hpp"
#include "kestrix/support/os/proc_files.hpp"
#include "kestrix/support/os/threads.hpp"

namespace kestrix {
namespace {

// Bounds of what is read. /proc/self/cgroup has a line per hierarchy, about a dozen; mountinfo a
// line per mount, which a busy machine may have by the ten thousand, read in blocks; so are the
// lists of a cgroup's processes, a line each, that a search for the namespace's root reads as far as
// its budget goes, and the entries of the folders it lists.
constexpr std::size_t kProcCgroupBytes = 16 * 1024;
constexpr std::size_t kMountinfoBlockBytes = 16 * 1024;  // also the longest line taken
constexpr std::size_t kMountinfoMostBytes = 16 * 1024 * 1024;
constexpr std::size_t kProcessListBlockBytes = 4096;
constexpr std::size_t kListingBlockBytes = 4096;

std::unique_ptr<char[]> room(std::size_t bytes) noexcept {
  return std::unique_ptr<char[]>(new (std::nothrow) char[bytes]);
}

// Hands each line of the open file to `take`, read in blocks of `block` bytes (also the longest
// line taken), until `take` returns false; false where the file cannot be read that far within
// `most` bytes, of which it reads one more at most. Adds the bytes read to `read`.
template <class Take>
bool read_lines(int fd, std::size_t block, std::size_t most, std::size_t& read, Take&& take) {
  const std::unique_ptr<char[]> buffer = room(block);
  if (!buffer) return false;
  std::size_t held = 0;     // bytes in the buffer: the start of a line not yet ended
  std::size_t scanned = 0;  // of them, known to hold no line end
  std::size_t total = 0;
  for (;;) {
    if (held == block) return false;  // a line longer than any the file has
    const ssize_t got = ::read(fd, buffer.get() + held, std::min(block - held, most - total + 1));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    read += static_cast<std::size_t>(got);
    if (total > most) return false;
    held += static_cast<std::size_t>(got);
    const std::string_view text(buffer.get(), held);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', scanned)) != std::string_view::npos; scanned = start) {
      if (!take(text.substr(start, end - start))) return true;
      start = end + 1;
    }
    held -= start;
    std::memmove(buffer.get(), buffer.get() + start, held);
    scanned = held;
  }
  if (held > 0) take(std::string_view(buffer.get(), held));
  return true;
}

// Hands each line of the open mountinfo file to `search`; false where the file cannot be read to its
// end within the bounds.
bool search_mountinfo(int fd, CgroupMountSearch& search) {
  std::size_t read = 0;
  return read_lines(fd, kMountinfoBlockBytes, kMountinfoMostBytes, read, [&](std::string_view line) {
    search.take(line);
    return true;
  });
}

bool on_cgroup_file_system(int fd) noexcept {
  struct statfs about {};
  return ::fstatfs(fd, &about) == 0 &&
         (about.f_type == CGROUP_SUPER_MAGIC || about.f_type == CGROUP2_SUPER_MAGIC);
}

// A folder of the cgroup file system, or -1: opened only to find names in (O_PATH), or to list
// (O_RDONLY) too.
int open_cgroup_folder(int at, const char* name, int access) noexcept {
  const int fd = ::openat(at, name, access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && !on_cgroup_file_system(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same for the subfolder `name` of the open folder `at`: one name, never a path.
FileDescriptor open_cgroup_subfolder(int at, std::string_view name, int access) noexcept {
  char terminated[NAME_MAX + 1];
  if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string_view::npos)
    return FileDescriptor();
  std::memcpy(terminated, name.data(), name.size());
  terminated[name.size()] = '\0';
  return FileDescriptor(open_cgroup_folder(at, terminated, access));
}

// A regular file of the cgroup file system for reading, opened without waiting whatever may have
// been put in its place, or -1.
int open_cgroup_file(int folder, const char* name) noexcept {
  FileDescriptor file(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat about {};
  if (!file.is_open() || ::fstat(file.get(), &about) != 0 || !S_ISREG(about.st_mode) ||
      !on_cgroup_file_system(file.get()))
    return -1;
  return file.release();
}

// The folders of the hierarchy mounted at a mount point, one open at a time.
class MountedCgroupFolders final : public CgroupFolders {
 public:
  explicit MountedCgroupFolders(const char* mount_point) noexcept
      : folder_(open_cgroup_folder(AT_FDCWD, mount_point, O_PATH)) {}

  bool opened() const noexcept { return folder_.is_open(); }

  bool enter(std::string_view name) noexcept override {
    FileDescriptor child = open_cgroup_subfolder(folder_.get(), name, O_PATH);
    if (!child.is_open()) return false;
    folder_ = std::move(child);
    return true;
  }

  std::optional<std::string_view> read(const char* name, std::span<char> buffer) noexcept override {
    const FileDescriptor file(open_cgroup_file(folder_.get(), name));
    if (!file.is_open()) return std::nullopt;
    const ssize_t got = ::pread(file.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    return std::string_view(buffer.data(), static_cast<std::size_t>(got));
  }

 private:
  FileDescriptor folder_;
};

// Rests a search as its pace says (see CgroupSearchPace), by the units it has spent.
class SearchRests {
 public:
  explicit SearchRests(CgroupSearchPace pace) noexcept : resting_(pace == CgroupSearchPace::kResting) {}

  // Before each step: rests where a stretch of work has ended since the last rest.
  void before_step(const CgroupSearchBudget& budget) noexcept {
    if (!resting_ || budget.spent() - rested_at_ < kStretch) return;
    const auto waited =
        std::chrono::steady_clock::now() - stretch_began_ - (thread_processor_time() - stretch_ran_from_);
    if (waited > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(waited * kRestPerWait);
    rested_at_ = budget.spent();
    stretch_began_ = std::chrono::steady_clock::now();
    stretch_ran_from_ = thread_processor_time();
  }

 private:
  static constexpr std::size_t kStretch = 200;  // units, about 0.1 ms
  static constexpr int kRestPerWait = 9;

  bool resting_;
  std::size_t rested_at_ = 0;
  std::chrono::steady_clock::time_point stretch_began_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds stretch_ran_from_ = thread_processor_time();
};

// The folders of the hierarchy mounted at a mount point as a search walks them: the mount point and
// each folder entered below it held open until it is left, so that a folder is opened from its
// parent rather than name by name from the mount point; all closed when the tree goes.
class MountedCgroupTree final : public CgroupTree {
 public:
  MountedCgroupTree(const char* mount_point, CgroupSearchPace pace) noexcept : rests_(pace) {
    folders_[0] = FileDescriptor(open_cgroup_folder(AT_FDCWD, mount_point, O_RDONLY));
  }

  bool opened() const noexcept { return folders_[0].is_open(); }

  bool enter(std::string_view name, CgroupSearchBudget& budget) noexcept override {
    rests_.before_step(budget);
    if (depth_ + 1 == folders_.size() || !budget.spend(kCgroupFolderCost)) return false;
    FileDescriptor child = open_cgroup_subfolder(folders_[depth_].get(), name, O_RDONLY);
    if (!child.is_open()) return false;
    folders_[++depth_] = std::move(child);
    return true;
  }

  void leave() noexcept override {
    if (depth_ > 0) folders_[depth_--] = FileDescriptor();
  }

  std::optional<std::vector<std::string>> subfolders(CgroupSearchBudget& budget) override {
    if (!budget.spend(kCgroupListingCost)) return std::nullopt;
    const std::unique_ptr<char[]> block = room(kListingBlockBytes);
    if (!block) return std::nullopt;
    std::vector<std::string> names;
    // Each block read is paid for entry by entry, so the listing stops within a block of where the
    // budget ends.
    while (budget.left() > 0) {
      rests_.before_step(budget);
      const ssize_t got = ::getdents64(folders_[depth_].get(), block.get(), kListingBlockBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const auto* entry = reinterpret_cast<const dirent64*>(block.get() + at);
        if (entry->d_reclen == 0) return names;
        at += entry->d_reclen;
        budget.charge(kCgroupEntryCost);
        const std::string_view name = entry->d_name;
        // The cgroup file system tells each entry's kind.
        if (entry->d_type == DT_DIR && name != "." && name != "..") names.emplace_back(name);
      }
    }
    return names;
  }

  bool lists_process(std::string_view path, int process, CgroupSearchBudget& budget) noexcept override {
    constexpr std::string_view kList = "/cgroup.procs";
    if (path.empty() || path.size() + kList.size() >= PATH_MAX) return false;
    rests_.before_step(budget);
    if (!budget.spend(kCgroupProcessListCost +
                      static_cast<std::size_t>(std::ranges::count(path, '/')) * kCgroupPathStepCost))
      return false;
    // One lookup down the path: where it is missing, as below most folders but the one sought, that
    // is all the check costs.
    char name[PATH_MAX];
    std::memcpy(name, path.data(), path.size());
    std::memcpy(name + path.size(), kList.data(), kList.size());
    name[path.size() + kList.size()] = '\0';
    const FileDescriptor file(
        ::openat(folders_[depth_].get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!file.is_open()) return false;
    // The kernel makes a cgroup v1 list whole on its first read, so it is read to its end, or to the
    // process, as far as the budget pays.
    std::size_t read = 0;
    bool listed = false;
    read_lines(file.get(), kProcessListBlockBytes, budget.left() * kCgroupProcessListBytes, read,
               [&](std::string_view line) {
                 listed = text::read_integer(line) == process;
                 return !listed;
               });
    budget.charge((read + kCgroupProcessListBytes - 1) / kCgroupProcessListBytes);
    // Only the list that tells is worth checking for what it is: a cgroup's own, not a file put
    // in its place.
    struct stat about {};
    return listed && ::fstat(file.get(), &about) == 0 && S_ISREG(about.st_mode) &&
           on_cgroup_file_system(file.get());
  }

 private:
  // From the mount point down to the current folder, at `depth_`.
  std::array<FileDescriptor, kMostCgroupLevelsSearched + 1> folders_;
  std::size_t depth_ = 0;
  SearchRests rests_;
};

// The folder of the process's cgroup in the cpu controller's hierarchy, as /proc tells it.
struct CpuQuotaFolder {
  bool unified = false;
  CgroupFolder folder;
};

std::optional<CpuQuotaFolder> find_cpu_quota_folder() {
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
  std::optional<CgroupFolder> folder = search.found();
  if (!folder) return std::nullopt;
  return CpuQuotaFolder{.unified = cgroup->unified, .folder = std::move(*folder)};
}

std::optional<int> read_binding_cpu_quota(bool unified, const std::string& mount_point,
                                          std::string_view below) {
  MountedCgroupFolders folders(mount_point.c_str());
  if (!folders.opened()) return std::nullopt;
  return binding_cpu_quota(unified, below, folders);
}

}  // namespace

CpuQuotaReading CpuQuotaReading::read() noexcept {
  CpuQuotaReading reading;
  try {
    std::optional<CpuQuotaFolder> found = find_cpu_quota_folder();
    if (!found) return reading;
    reading.unified_ = found->unified;
    if (found->folder.levels_above_namespace > 0) {
      reading.search_from_ = std::move(found->folder);
    } else {
      reading.processors_ =
          read_binding_cpu_quota(found->unified, found->folder.mount_point, found->folder.below);
    }
  } catch (const std::exception&) {
    // No memory for a path: the quota is not known.
    return CpuQuotaReading();
  }
  return reading;
}

std::optional<int> CpuQuotaReading::search(CgroupSearchPace pace) const noexcept {
  if (!search_from_) return processors_;
  try {
    MountedCgroupTree tree(search_from_->mount_point.c_str(), pace);
    if (!tree.opened()) return std::nullopt;
    // cgroup.procs lists processes as this process's pid namespace numbers them, as getpid does.
    const std::optional<std::string> below = find_cgroup_below_namespace_root(
        search_from_->levels_above_namespace, search_from_->below, ::getpid(), tree);
    if (!below) return std::nullopt;
    return read_binding_cpu_quota(unified_, search_from_->mount_point, *below);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> cpu_quota_processors() noexcept {
  const CpuQuotaReading reading = CpuQuotaReading::read();
  return reading.search(CgroupSearchPace::kAtOnce);
}

}  // namespace kestrix
