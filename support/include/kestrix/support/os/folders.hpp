#pragma once

// Looking at, through and removing from folders, for the caches' listing, cleaning and lookup.
// Nothing here follows a symbolic link below the path it is given: a link is never taken for the
// folder or file it points at, and removing a link removes only the link.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kestrix {

// One entry of a folder, with its own type (a link is a link).
struct FolderEntry {
  std::filesystem::path path;
  std::filesystem::file_type type = std::filesystem::file_type::none;

  bool is_folder() const { return type == std::filesystem::file_type::directory; }
  bool is_file() const { return type == std::filesystem::file_type::regular; }
  std::string name() const { return path.filename().native(); }
};

// The entries of `folder`, in the file system's order; the operating system's error text on
// failure.
std::expected<std::vector<FolderEntry>, std::string> list_folder(const std::filesystem::path& folder);

// Whether something is at `path`, links followed; a failure to tell counts as nothing there.
bool path_exists(const std::filesystem::path& path);

// Whether the root exists (it may itself be a link: the user chose it). An error other than
// "not found" counts as existing, so that the listing reports it.
bool root_exists(const std::filesystem::path& root);

}  // namespace kestrix
