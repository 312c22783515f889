#pragma once

// Whether something is at a path, for the caches' lookup and cleaning. A folder's entries are
// listed through its descriptor (folder_walk.hpp).

#include <filesystem>

namespace kestrix {

// Whether something is at `path`, links followed; a failure to tell counts as nothing there.
bool path_exists(const std::filesystem::path& path);

// Whether the root exists (it may itself be a link: the user chose it). An error other than
// "not found" counts as existing, so that the listing reports it.
bool root_exists(const std::filesystem::path& root);

}  // namespace kestrix
