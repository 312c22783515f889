#pragma once

// What a container image or a mount namespace may leave in place of /dev/zero, for the tests of a
// deep walk on the main thread, whose stack the guard extends as it goes (support/src/os/
// thread_stack.cpp). Each substitute is put in place in a child process of its own, in a mount
// namespace of the child's own, and the walk runs there; a walk that waits on the substitute fails
// the test when the child's time is up instead of hanging the run.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "own_mounts.hpp"
#include "test_support.hpp"

namespace kestrix::testing {

enum class DevZero {
  kTheDevice,  // left as it is
  kNothing,    // no file of that name
  kEmptyFile,
  kFifo,      // a named pipe no process writes to: opening it to read waits for a writer
  kTerminal,  // a character device other than zero: a terminal that sends nothing
};

struct DevZeroSubstitute {
  DevZero kind;
  const char* name;
};

inline constexpr DevZeroSubstitute kDevZeroSubstitutes[] = {
    {DevZero::kTheDevice, "the zero device"},
    {DevZero::kNothing, "nothing"},
    {DevZero::kEmptyFile, "an empty file"},
    {DevZero::kFifo, "a named pipe with no writer"},
    {DevZero::kTerminal, "a terminal that sends nothing"},
};

// In the calling process, which must hold a single thread (a forked child): puts `kind` in place of
// /dev/zero in a mount namespace of its own, with files made in `folder`. "" when done, otherwise
// why it cannot be done here.
inline std::string put_in_place_of_dev_zero(DevZero kind, const std::filesystem::path& folder) {
  if (kind == DevZero::kTheDevice) return "";
  const auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  // The file to mount over /dev/zero, made first: a user namespace without a map of its user ids
  // may not make files.
  std::string source;
  if (kind == DevZero::kEmptyFile) {
    source = (folder / "empty").native();
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return failed("no empty file");
    ::close(fd);
  } else if (kind == DevZero::kFifo) {
    source = (folder / "pipe").native();
    if (::mkfifo(source.c_str(), 0644) != 0) return failed("no named pipe");
  } else if (kind == DevZero::kTerminal) {
    // The terminal's other end stays open, unused, for the rest of the child.
    const int other_end = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other_end < 0 || ::grantpt(other_end) != 0 || ::unlockpt(other_end) != 0)
      return failed("no terminal");
    const char* name = ::ptsname(other_end);
    if (name == nullptr) return failed("no terminal");
    source = name;
  }
  if (std::string why = enter_own_mount_namespace(); !why.empty()) return why;
  if (kind == DevZero::kNothing) {
    // An empty /dev.
    if (::mount("none", "/dev", "tmpfs", 0, "size=64k") != 0) return failed("no tmpfs on /dev");
    return "";
  }
  return mount_over(source, "/dev/zero");
}

// Runs `walk` in a child process with `kind` in place of /dev/zero, on the child's main thread when
// the caller is the test program's main thread. What `walk` returns; "skipped: {why}" when the
// substitute cannot be put in place here; nothing when the child did not answer within `limit`.
inline std::optional<std::string> answer_with_dev_zero(DevZero kind, const std::function<std::string()>& walk,
                                                       std::chrono::seconds limit) {
  TempDir folder;
  return answer_in_child(
      [&] {
        if (std::string why = put_in_place_of_dev_zero(kind, folder.path()); !why.empty()) {
          return "skipped: " + why;
        }
        return walk();
      },
      limit);
}

// What `walk` answered with each substitute in place, other than `expected`: "{substitute}:
// {answer}; " for each in turn, in `unexpected`, and for those that cannot be put in place here, in
// `skipped`.
struct DevZeroOutcomes {
  std::string unexpected;
  std::string skipped;
};

inline DevZeroOutcomes walk_with_each_dev_zero(const std::function<std::string()>& walk,
                                               std::string_view expected, std::chrono::seconds limit) {
  DevZeroOutcomes outcomes;
  for (const DevZeroSubstitute& substitute : kDevZeroSubstitutes) {
    const std::string answer = answer_with_dev_zero(substitute.kind, walk, limit)
                                   .value_or("no answer within " + std::to_string(limit.count()) + " s");
    if (answer.starts_with("skipped: ")) {
      outcomes.skipped += std::string(substitute.name) + ": " + answer + "; ";
    } else if (answer != expected) {
      outcomes.unexpected += std::string(substitute.name) + ": " + answer + "; ";
    }
  }
  return outcomes;
}

}  // namespace kestrix::testing
