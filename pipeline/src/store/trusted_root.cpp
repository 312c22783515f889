#include "kestrix/pipeline/store/trusted_root.hpp"

#include "kestrix/support/os/ownership.hpp"

namespace kestrix {

bool is_trusted_root(const std::filesystem::path& root) {
  if (root.is_absolute()) return true;
  std::filesystem::path walked;
  for (const std::filesystem::path& part : root) {
    walked /= part;
    // The working folder and the folders above it are the user's own business; what the root
    // names below them is checked.
    if (part.empty() || part == "." || part == "..") continue;
    if (!is_private_folder(walked)) return false;
  }
  return true;
}

}  // namespace kestrix
