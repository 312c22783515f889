#pragma once

// A look at what a cache root holds, its lock files aside.

#include <algorithm>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"

namespace kestrix::testing {

// The paths below `root` in byte order; links are listed, never followed.
inline std::vector<std::string> cache_paths(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  if (!std::filesystem::exists(root)) return paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string path = entry.path().lexically_relative(root).native();
    if (path != ".locks" && !path.starts_with(".locks/")) paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Every file under `root` but the lock files, by path below the root, with its SHA-256.
inline std::map<std::string, std::string> cache_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).native();
    if (relative == ".locks" || relative.starts_with(".locks/")) continue;
    auto bytes = entry.is_regular_file() ? read_file(entry.path(), kMostBinaryBytes)
                                         : std::expected<Bytes, OsError>(Bytes{});
    files[relative] = entry.is_regular_file() ? sha256_hex(*bytes) : "folder";
  }
  return files;
}

}  // namespace kestrix::testing
