#pragma once

// Mounts of a test's own: what a container or a mount namespace may put in place of a system file,
// made in a mount namespace that nothing outside the test's process sees.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrix::testing {

// Puts the calling thread, and the threads and processes it starts from then on, in a mount
// namespace of its own whose mounts reach no other: "" when done, otherwise why it cannot be done
// here. Where the process may not mount, a user namespace of its own gives it the right (only in a
// process of one thread, and then no file can be made any more: make them first).
inline std::string enter_own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("no mount namespace of its own: ") + std::strerror(errno);
  }
  // Nothing mounted from here on may reach the namespace of the test program (or of the machine).
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mounts kept shared: ") + std::strerror(errno);
  }
  return "";
}

// In such a namespace: shows the file `source` at `target`. "" when done, otherwise why not.
inline std::string mount_over(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "not mounted over " + target + ": " + std::strerror(errno);
  }
  return "";
}

// Shows a named pipe that no process writes to at `target` (opening it to read waits for a writer),
// in a mount namespace of the calling thread's own, with the pipe made in `folder`. "" when done,
// otherwise why not.
inline std::string cover_with_pipe(const std::string& target, const std::filesystem::path& folder) {
  const std::string pipe = (folder / "pipe").native();
  if (::mkfifo(pipe.c_str(), 0644) != 0) return std::string("no named pipe: ") + std::strerror(errno);
  if (std::string why = enter_own_mount_namespace(); !why.empty()) return why;
  return mount_over(pipe, target);
}

// The same with a regular file of `folder`'s file system holding `text`.
inline std::string cover_with_file(const std::string& target, std::string_view text,
                                   const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "file";
  std::ofstream(file, std::ios::binary) << text;
  if (std::string why = enter_own_mount_namespace(); !why.empty()) return why;
  return mount_over(file.native(), target);
}

}  // namespace kestrix::testing
