/*
 * Looks paths up without opening them. The lookups follow links, so a link whose target is gone
 * counts as missing.
 */
#include "kestrix/support/os/folders.hpp"

#include <sys/stat.h>

#include <system_error>

namespace kestrix {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Only a definite "not found" gives false: a root that cannot be examined, say for want of
// permission, still counts as existing.
bool root_exists(const fs::path& root) {
  std::error_code error;
  const fs::file_status status = fs::status(root, error);
  return status.type() != fs::file_type::not_found;
}

// Times become one count of nanoseconds: 2 s and 5 ns give 2'000'000'005.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
  return FileStamp{
      .device = static_cast<std::uint64_t>(status.st_dev),
      .inode = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::int64_t>(status.st_size),
      .modified_ns = status.st_mtim.tv_sec * kNanosecondsPerSecond + status.st_mtim.tv_nsec,
      .changed_ns = status.st_ctim.tv_sec * kNanosecondsPerSecond + status.st_ctim.tv_nsec,
  };
}

}  // namespace kestrix
