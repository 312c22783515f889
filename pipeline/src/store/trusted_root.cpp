#include "kestrix/pipeline/store/trusted_root.hpp"

#include <fmt/format.h>

#include <iterator>

#include "kestrix/support/os/ownership.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix {
namespace {

// What a folder named on the way may be missing: nothing (a search root to read from), or its
// tail (a cache root that the command creates, which is then the user's own).
enum class Missing { Refused, Allowed };

bool is_trusted_relative_root(const std::filesystem::path& root, Missing missing) {
  std::filesystem::path walked;
  for (const std::filesystem::path& part : root) {
    walked /= part;
    // The working folder and the folders above it are the user's own business; what the root
    // names below them is checked.
    if (part.empty() || part == "." || part == "..") continue;
    switch (folder_trust(walked)) {
      case PathTrust::Private:
        break;
      case PathTrust::Missing:
        return missing == Missing::Allowed;
      case PathTrust::Untrusted:
        return false;
    }
  }
  return true;
}

}  // namespace

bool is_trusted_root(const std::filesystem::path& root) {
  return root.is_absolute() || is_trusted_relative_root(root, Missing::Refused);
}

bool is_trusted_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  if (root.is_absolute()) return true;
  if (!is_trusted_relative_root(root, Missing::Refused)) return false;
  std::filesystem::path walked = root;
  const auto last = std::prev(relative.end());
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    walked /= *part;
    switch (entry_trust(walked, part == last)) {
      case PathTrust::Private:
        break;
      case PathTrust::Missing:
        return true;  // nothing there yet: nothing to distrust, and reading it fails on its own
      case PathTrust::Untrusted:
        return false;
    }
  }
  return true;
}

std::expected<std::filesystem::path, std::string> trusted_cache_root(std::filesystem::path root) {
  if (root.is_absolute() || is_trusted_relative_root(root, Missing::Allowed)) return root;
  return std::unexpected(fmt::format(
      "Refusing cache root {}: below the working folder it must be your own and writable by nobody else",
      text::escape_controls(root.native())));
}

}  // namespace kestrix
