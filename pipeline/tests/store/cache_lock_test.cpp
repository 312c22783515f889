#include "kestrix/pipeline/store/cache_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/support/interrupt.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::Watchdog;

using LockResult = std::expected<CacheLock, std::string>;

// Only detects a request that is never granted.
constexpr auto kGrantedWithin = 300s;

// A lock request on a thread of its own. The thread's interrupt check never says true and counts
// its asks: the request asks once before its first try, and again only after a try that found the
// lock held.
struct LockRequest {
  std::shared_ptr<std::atomic<int>> asks = std::make_shared<std::atomic<int>>(0);
  std::future<LockResult> result;
};

thread_local std::atomic<int>* asks_of_this_thread = nullptr;

bool count_ask() {
  ++*asks_of_this_thread;
  return false;
}

LockRequest lock_in_thread(const std::filesystem::path& root, std::string name, bool shared) {
  LockRequest request;
  request.result =
      std::async(std::launch::async, [root, name = std::move(name), shared, asks = request.asks] {
        asks_of_this_thread = asks.get();
        CommandScope counting(count_ask);
        return lock_cache(root, name, shared);
      });
  return request;
}

// Whether the request, still waiting, has tried the lock since this call and found it held: its
// first ask after this call comes before a try, and only a refused try is followed by another. False
// when it was granted or failed instead.
bool refused_from_now(LockRequest& request) {
  const int seen = *request.asks;
  while (*request.asks < seen + 2) {
    if (request.result.wait_for(1ms) == std::future_status::ready) return false;
  }
  return request.result.wait_for(0ms) == std::future_status::timeout;
}

bool granted(LockRequest& request, std::chrono::milliseconds within) {
  if (request.result.wait_for(within) != std::future_status::ready) return false;
  return request.result.get().has_value();
}

// A lock held by another process (the kestrix_lock_holder helper).
class LockHolderProcess {
 public:
  LockHolderProcess(const std::filesystem::path& root, const std::string& name, bool shared) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string program = KESTRIX_LOCK_HOLDER;
    std::string root_text = root.native();
    std::string mode = shared ? "shared" : "exclusive";
    char* argv[] = {program.data(), root_text.data(), const_cast<char*>(name.c_str()), mode.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
  }
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;
  ~LockHolderProcess() {
    kill();
    ::close(stdin_);
    ::close(stdout_);
  }

  // The next line the helper prints, or nothing when none arrives within `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{stdout_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c = 0;
      if (::read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  void release() { (void)!::write(stdin_, "\n", 1); }

  // Whether the helper pauses between two tries of a lock it found held.
  bool waiting() const { return testing::pausing_process(pid_); }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(CacheLock, LockFileIsNamedByTheDigestOfTheName) {
  Watchdog watchdog;
  TempDir dir;
  std::filesystem::path root = dir.path() / "not" / "yet" / "there";
  {
    auto lock = lock_cache(root, "maintenance", true);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    auto identity = lock_cache(root, "imaging/1.2.0/resize (linux-x86_64)", false);
    ASSERT_TRUE(identity.has_value()) << identity.error();
  }
  std::filesystem::path maintenance =
      root / ".locks" / (sha256_hex(std::string_view("maintenance")) + ".lck");
  EXPECT_EQ(maintenance.filename(), "8589c63b0943a62bfda9b35dccc71a30f5677386f6f7c644c3307465ce2cfa55.lck");
  EXPECT_TRUE(std::filesystem::is_regular_file(maintenance));
  EXPECT_EQ(std::filesystem::file_size(maintenance), 0u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root / ".locks"))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {
      sha256_hex(std::string_view("maintenance")) + ".lck",
      sha256_hex(std::string_view("imaging/1.2.0/resize (linux-x86_64)")) + ".lck"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);  // kept after release, nothing else created
}

TEST(CacheLock, FailureIsTheOperatingSystemsTextAlone) {
  TempDir dir;
  testing::write_text(dir.path() / "file", "x");
  auto lock = lock_cache(dir.path() / "file" / "root", "maintenance", true);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), "Not a directory");
}

// A link planted at a lock file's place is refused as the lock's I/O error, and nothing is
// created or locked where it points.
TEST(CacheLock, LockFilesNeverFollowALink) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  const std::filesystem::path lock_file =
      root / ".locks" / (sha256_hex(std::string_view("maintenance")) + ".lck");
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(lock_file.parent_path());
  testing::write_text(outside / "existing", "");
  for (const std::filesystem::path& target : {outside / "created-by-the-lock", outside / "existing"}) {
    std::filesystem::remove(lock_file);
    std::filesystem::create_symlink(target, lock_file);
    auto lock = lock_cache(root, "maintenance", true);
    ASSERT_FALSE(lock.has_value()) << target;
    EXPECT_EQ(lock.error(), "Too many levels of symbolic links");
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "created-by-the-lock"));
}

// A ".locks" that is a link (to a folder or to nothing) is refused: no lock file is created where
// it points.
TEST(CacheLock, ALinkedLockFolderIsRefused) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, root / ".locks");
  for (bool shared : {true, false}) {
    auto lock = lock_cache(root, "maintenance", shared);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), "Refusing lock folder " + (root / ".locks").native() + ": it is a symbolic link");
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  std::filesystem::remove(root / ".locks");
  std::filesystem::create_directory_symlink(dir.path() / "missing", root / ".locks");
  EXPECT_FALSE(lock_cache(root, "maintenance", true).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(CacheLock, SharedHoldersCoexistAndExclusiveWaitsForAll) {
  Watchdog watchdog;
  TempDir dir;
  auto first = lock_cache(dir.path(), "maintenance", true);
  ASSERT_TRUE(first.has_value());
  auto second_request = lock_in_thread(dir.path(), "maintenance", true);
  ASSERT_EQ(second_request.result.wait_for(kGrantedWithin), std::future_status::ready);
  LockResult second = second_request.result.get();
  ASSERT_TRUE(second.has_value());

  auto exclusive = lock_in_thread(dir.path(), "maintenance", false);
  EXPECT_TRUE(refused_from_now(exclusive));
  unlock_cache(*first);
  EXPECT_TRUE(refused_from_now(exclusive));
  unlock_cache(*second);
  ASSERT_EQ(exclusive.result.wait_for(kGrantedWithin), std::future_status::ready);
  LockResult held = exclusive.result.get();
  ASSERT_TRUE(held.has_value());

  // While it is held, shared and exclusive requests wait.
  auto shared_waiting = lock_in_thread(dir.path(), "maintenance", true);
  auto exclusive_waiting = lock_in_thread(dir.path(), "maintenance", false);
  EXPECT_TRUE(refused_from_now(shared_waiting));
  EXPECT_TRUE(refused_from_now(exclusive_waiting));
  held = std::unexpected("released");  // dropping the lock releases it
  // flock grants waiting requests in no fixed order: whichever comes first holds the lock alone
  // until it is dropped, and then the other is granted.
  const auto deadline = std::chrono::steady_clock::now() + kGrantedWithin;
  auto* first_granted = &shared_waiting;
  auto* second_granted = &exclusive_waiting;
  while (std::chrono::steady_clock::now() < deadline) {
    if (shared_waiting.result.wait_for(10ms) == std::future_status::ready) break;
    if (exclusive_waiting.result.wait_for(0ms) == std::future_status::ready) {
      std::swap(first_granted, second_granted);
      break;
    }
  }
  ASSERT_EQ(first_granted->result.wait_for(0ms), std::future_status::ready);
  {
    LockResult first_lock = first_granted->result.get();
    ASSERT_TRUE(first_lock.has_value());
    EXPECT_TRUE(refused_from_now(*second_granted));
  }
  EXPECT_TRUE(granted(*second_granted, kGrantedWithin));
}

std::atomic<bool> interrupt_pending{false};
std::atomic<int> interrupt_asks{0};

bool interrupt_is_pending() {
  ++interrupt_asks;
  return interrupt_pending.load();
}

// A thread waiting for a held lock stops waiting when its command is interrupted, and an
// interrupted command takes no further lock, not even a free one. The holder keeps its lock.
TEST(CacheLock, AnInterruptEndsTheWait) {
  Watchdog watchdog;
  TempDir dir;
  interrupt_pending = false;
  interrupt_asks = 0;
  auto held = lock_cache(dir.path(), "maintenance", false);
  ASSERT_TRUE(held.has_value());
  auto waiting = std::async(std::launch::async, [&] {
    CommandScope interrupts(interrupt_is_pending);
    LockResult busy = lock_cache(dir.path(), "maintenance", true);
    LockResult free = lock_cache(dir.path(), "catalog-imaging-1.2.0", false);
    return std::pair(busy ? std::string("granted") : busy.error(),
                     free ? std::string("granted") : free.error());
  });
  // Asked once before the first try, and again only between tries of the held lock.
  while (interrupt_asks < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  interrupt_pending = true;
  ASSERT_EQ(waiting.wait_for(kGrantedWithin), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::pair(std::string(kInterruptedMessage), std::string(kInterruptedMessage)));
  auto other = lock_in_thread(dir.path(), "maintenance", true);
  EXPECT_TRUE(refused_from_now(other));
  unlock_cache(*held);
  EXPECT_TRUE(granted(other, kGrantedWithin));
}

TEST(CacheLock, OtherNamesAndRootsAreIndependent) {
  Watchdog watchdog;
  TempDir dir;
  auto held = lock_cache(dir.path() / "actions", "catalog-imaging-1.2.0", false);
  ASSERT_TRUE(held.has_value());
  auto other_name = lock_in_thread(dir.path() / "actions", "catalog-imaging-1.3.0", false);
  auto other_root = lock_in_thread(dir.path() / "plugins", "catalog-imaging-1.2.0", false);
  EXPECT_TRUE(granted(other_name, kGrantedWithin));
  EXPECT_TRUE(granted(other_root, kGrantedWithin));
}

TEST(CacheLockAcrossProcesses, SharedHoldersCoexist) {
  Watchdog watchdog;
  TempDir dir;
  auto mine = lock_cache(dir.path(), "maintenance", true);
  ASSERT_TRUE(mine.has_value());
  LockHolderProcess other(dir.path(), "maintenance", true);
  EXPECT_EQ(other.next_line(kGrantedWithin), "locked");
  other.release();
  EXPECT_EQ(other.next_line(kGrantedWithin), "released");
}

TEST(CacheLockAcrossProcesses, ExclusiveHolderWaitsForSharedHolders) {
  Watchdog watchdog;
  TempDir dir;
  auto mine = lock_cache(dir.path(), "maintenance", true);
  ASSERT_TRUE(mine.has_value());
  LockHolderProcess cleaner(dir.path(), "maintenance", false);
  std::optional<std::string> line;
  while (!cleaner.waiting() && !(line = cleaner.next_line(0ms))) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(line, std::nullopt);
  unlock_cache(*mine);
  EXPECT_EQ(cleaner.next_line(kGrantedWithin), "locked");

  // Now the other process holds it exclusively: this process waits in turn.
  auto waiting = lock_in_thread(dir.path(), "maintenance", true);
  EXPECT_TRUE(refused_from_now(waiting));
  cleaner.release();
  EXPECT_EQ(cleaner.next_line(kGrantedWithin), "released");
  EXPECT_TRUE(granted(waiting, kGrantedWithin));
}

TEST(CacheLockAcrossProcesses, AnEndedProcessReleasesItsLock) {
  Watchdog watchdog;
  TempDir dir;
  LockHolderProcess installer(dir.path(), "imaging/latest/resize (linux-x86_64)", false);
  ASSERT_EQ(installer.next_line(kGrantedWithin), "locked");
  auto waiting = lock_in_thread(dir.path(), "imaging/latest/resize (linux-x86_64)", false);
  EXPECT_TRUE(refused_from_now(waiting));
  installer.kill();
  EXPECT_TRUE(granted(waiting, kGrantedWithin));
}

}  // namespace
}  // namespace kestrix
