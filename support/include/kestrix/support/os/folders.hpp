#pragma once

// Whether something is at a path, for the caches' lookup and cleaning. A folder's entries are
// listed through its descriptor (folder_walk.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrix {

// Whether something is at `path`, links followed; a failure to tell counts as nothing there.
bool path_exists(const std::filesystem::path& path);

// Whether the root exists (it may itself be a link: the user chose it). An error other than
// "not found" counts as existing, so that the listing reports it.
bool root_exists(const std::filesystem::path& root);

// What tells a file from another and from its earlier self: its device and inode, its size and the
// times of its last modification and change (the nanoseconds the system keeps).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of what is at `path`, links followed; nothing when nothing is there or it cannot be
// looked at.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace kestrix
