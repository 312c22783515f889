#include "kestrix/support/os/folders.hpp"

#include <system_error>

namespace kestrix {

namespace fs = std::filesystem;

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
