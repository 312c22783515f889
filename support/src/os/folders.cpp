#include "kestrix/support/os/folders.hpp"

#include "kestrix/support/os/os_error.hpp"

namespace kestrix {

namespace fs = std::filesystem;

std::expected<std::vector<FolderEntry>, std::string> list_folder(const fs::path& folder) {
  std::error_code error;
  std::vector<FolderEntry> entries;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::file_type type = it->symlink_status(error).type();
    if (error) break;
    entries.push_back({it->path(), type});
  }
  if (error) return std::unexpected(os_error_text(error));
  return entries;
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool root_exists(const fs::path& root) {
  std::error_code error;
  const fs::file_status status = fs::status(root, error);
  return status.type() != fs::file_type::not_found;
}

}  // namespace kestrix
