#include "search_roots.hpp"

#include <system_error>

namespace kestrix::runtime_detail {

std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace kestrix::runtime_detail
