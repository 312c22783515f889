// Whole-file locks between descriptors and processes.

#include "kestrix/support/os/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "kestrix/support/os/folder_walk.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::Watchdog;
using testing::write_text;

constexpr const char* kLockName = "test.lck";

// Whether a lock of its own descriptor on the file (shared or exclusive) would be granted now.
bool grantable(const fs::path& file, bool shared) {
  // flock locks belong to the open file description, so this separate open conflicts with a lock
  // held elsewhere in the same process. Without O_CREAT, a missing file yields false rather than
  // being created.
  FileDescriptor probe(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!probe.is_open()) return false;
  // LOCK_NB turns a conflict into an immediate failure instead of a wait. The tests rely on a
  // granted probe lock ending with the probe's descriptor; otherwise it would block the next lock.
  return ::flock(probe.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
}

TEST(FileLock, SharedLocksCoexistAndExcludeAnExclusiveOne) {
  Watchdog watchdog;  // a shared lock taken as exclusive would wait for ever
  TempDir dir;
  auto folder = open_folder(dir.path());
  ASSERT_TRUE(folder.has_value());
  const fs::path file = dir.path() / kLockName;

  struct Case {
    bool held_shared;
    bool shared_grantable;
    bool exclusive_grantable;
  };
  // With a shared lock held, a shared probe succeeds and an exclusive one fails; with an exclusive
  // lock held, both fail.
  for (const Case& c : {Case{true, true, false}, Case{false, false, false}}) {
    auto held = lock_file_in(*folder, kLockName, c.held_shared);
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_EQ(grantable(file, true), c.shared_grantable) << c.held_shared;
    EXPECT_EQ(grantable(file, false), c.exclusive_grantable) << c.held_shared;
    held->unlock();
    // An exclusive probe succeeds only when no lock of either kind remains, so it proves the
    // release in both cases.
    EXPECT_TRUE(grantable(file, false)) << c.held_shared;
  }

  // Two shared locks taken through lock_file_in, each on a descriptor of its own.
  auto first = lock_file_in(*folder, kLockName, true);
  auto second = lock_file_in(*folder, kLockName, true);
  ASSERT_TRUE(first.has_value() && second.has_value());
  first->unlock();
  EXPECT_FALSE(grantable(file, false));  // the second still holds it
  second->unlock();
  EXPECT_TRUE(grantable(file, false));
}

TEST(FileLock, AWaitingProcessGetsTheLockOnceItIsReleased) {
  Watchdog watchdog;
  TempDir dir;
  auto folder = open_folder(dir.path());
  ASSERT_TRUE(folder.has_value());
  const fs::path file = dir.path() / kLockName;
  // Two pipes fix the order: the child probes only after the parent's "h" says the lock is held,
  // and the parent unlocks only after the child's "p" says the probe is done.
  int held_signal[2];
  int probed_signal[2];
  ASSERT_EQ(::pipe2(held_signal, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(probed_signal, O_CLOEXEC), 0);
  // Forked before the lock is taken, so that the child holds no copy of its descriptor.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (::read(held_signal[0], &byte, 1) != 1) ::_exit(10);
    const bool excluded = !grantable(file, true);
    if (::write(probed_signal[1], "p", 1) != 1) ::_exit(11);
    // This call either waits for the parent's unlock or comes after it; both end in exit code 0,
    // provided the earlier probe was refused.
    auto lock = lock_file_in(*folder, kLockName, true);
    ::_exit(!excluded ? 12 : lock ? 0 : 13);
  }
  // Exclusive, so that even the child's shared probe must fail; a shared lock here would lead to
  // exit code 12.
  auto held = lock_file_in(*folder, kLockName, false);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  ASSERT_EQ(::write(held_signal[1], "h", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(probed_signal[0], &byte, 1), 1);
  held->unlock();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {held_signal[0], held_signal[1], probed_signal[0], probed_signal[1]}) ::close(fd);
}

TEST(FileLock, ALockFileThatIsALinkIsRefused) {
  TempDir dir;
  const fs::path locks = dir.path() / "locks";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(locks);
  write_text(outside / "existing", "kept");
  auto folder = open_folder(locks);
  ASSERT_TRUE(folder.has_value());
  // The first target does not exist, so following the link could create it; the second does, so
  // following it could lock a file outside the folder.
  for (const fs::path& target : {outside / "created-by-the-lock", outside / "existing"}) {
    // create_symlink fails if the name is taken, so the previous round's link goes first; in the
    // first round there is nothing to remove.
    fs::remove(locks / kLockName);
    fs::create_symlink(target, locks / kLockName);
    for (bool shared : {true, false}) {
      auto lock = lock_file_in(*folder, kLockName, shared);
      ASSERT_FALSE(lock.has_value()) << target;
      EXPECT_EQ(lock.error().code, std::errc::too_many_symbolic_link_levels) << target;
      EXPECT_EQ(lock.error().message, "Too many levels of symbolic links") << target;
    }
  }
  EXPECT_FALSE(fs::exists(outside / "created-by-the-lock"));
  EXPECT_TRUE(grantable(outside / "existing", false));
}

}  // namespace
}  // namespace kestrix
