/*
 * Finds the user's home folder and the running program's folder, returning nothing when the system
 * gives no usable answer.
 */
#include "kestrix/support/os/places.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kestrix {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);
  // As POSIX tools do without HOME: the home folder of the effective user's password entry.
  std::vector<char> buffer(16384);
  // ERANGE means the entry did not fit: the buffer doubles from 16384 bytes up to 1 MiB, where a
  // further ERANGE ends the search with no result.
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0')
      return std::nullopt;
    // pw_dir points into `buffer`, so the path is copied out before that is freed.
    return std::filesystem::path(entry.pw_dir);
  }
}

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace kestrix
