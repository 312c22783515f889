// What the worker pool reads of the system: how many threads are ready to run, whether a thread
// waits, and a wait on a word with a timeout.

#include "kestrix/support/os/threads.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "fresh_run.hpp"
#include "own_mounts.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

TEST(Threads, TheThreadsReadyToRunCountTheOneAsking) {
  const std::optional<int> runnable = runnable_threads();
  ASSERT_TRUE(runnable.has_value());
  EXPECT_GE(*runnable, 1);
  EXPECT_GE(online_processors(), available_processors());
}

TEST(Threads, AThreadAsleepWaitsAndOneRunningDoesNot) {
  EXPECT_EQ(thread_waits(this_thread_id()), false);
  std::atomic<std::uint32_t> word{0};
  std::atomic<int> sleeper{0};
  std::thread thread([&] {
    sleeper.store(this_thread_id());
    while (word.load() == 0) wait_while_equal(word, 0);
  });
  while (sleeper.load() == 0) std::this_thread::yield();
  EXPECT_NE(sleeper.load(), this_thread_id());
  // Until it has gone to sleep.
  while (thread_waits(sleeper.load()) != true) std::this_thread::yield();
  word.store(1);
  wake_waiting(word);
  thread.join();
  EXPECT_EQ(thread_waits(sleeper.load()), std::nullopt);  // no such thread now
}

TEST(Threads, AWaitOnAWordEndsWhenWokenOrAtItsTimeout) {
  std::atomic<std::uint32_t> word{0};
  // The timeout ends it, the word unchanged.
  wait_while_equal(word, 0, std::chrono::milliseconds(1));
  EXPECT_EQ(word.load(), 0u);
  // A word that differs already returns at once, timeout or none.
  word.store(1);
  wait_while_equal(word, 0);
  // Woken by another thread once it changes the word.
  word.store(0);
  std::thread waker([&] {
    word.store(1);
    wake_waiting(word);
  });
  while (word.load() == 0) wait_while_equal(word, 0);
  waker.join();
  EXPECT_EQ(word.load(), 1u);
}

using namespace std::string_view_literals;

TEST(Threads, TheLoadFilesTextTellsTheThreadsReadyToRunOrNothing) {
  const struct {
    std::string_view text;
    std::optional<int> runnable;
  } cases[] = {
      {"0.12 0.30 0.25 3/170 1047\n", 3},
      {"0.00 0.00 0.00 0/170 1047\n", 0},
      {"0.12 0.30 0.25 3/", 3},                         // cut short after the slash
      {"9.99 9.99 9.99 9999999/9999999 1\n", 9999999},  // the largest count read
      {"9.99 9.99 9.99 12345678/99999999 1\n", std::nullopt},
      {"0.12 0.30 0.25 2147483648/170 1047\n", std::nullopt},  // past an int
      {"0.12 0.30 0.25 99999999999999999999/170 1047\n", std::nullopt},
      {"0.12 0.30 0.25 -3/170 1047\n", std::nullopt},
      {"0.12 0.30 0.25 /170 1047\n", std::nullopt},
      {"0.12 0.30 0.25 3 170 1047\n", std::nullopt},  // no slash
      {"0.12 0.30 0.25 3", std::nullopt},             // cut short before it
      {"0.12 0.30 0.25", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"\0\0\0\xff\xfe"sv, std::nullopt},
      {"0 0 0 \0003/170"sv, std::nullopt},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(parse_runnable_threads(each.text), each.runnable) << ::testing::PrintToString(each.text);
  }
}

TEST(Threads, TheStateAfterTheLastParenthesisOfAStatTextTellsWhetherTheThreadWaits) {
  const struct {
    std::string_view text;
    std::optional<bool> waits;
  } cases[] = {
      {"1047 (kestrix) R 1 1047 1047 0 -1", false},
      {"1047 (kestrix) S 1 1047 1047 0 -1", true},
      {"1047 (kestrix) D 1 1047 1047 0 -1", true},
      {"1047 (kestrix) t 1 1047 1047 0 -1", true},
      {"1047 () R () S 1 1047 1047 0 -1", true},  // a thread named ") R ("
      {"1047 () S () R 1 1047 1047 0 -1", false},
      {"1047 (a)b) R 1", false},
      {"99999999999 (kestrix) R 1", false},  // the id is not read
      {"1047 (kestrix) R", false},
      {"1047 (kestrix) ", std::nullopt},  // cut short before the state
      {"1047 (kestrix)", std::nullopt},
      {"1047 kestrix R 1", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"\0\xff\0\xfe R"sv, std::nullopt},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(parse_thread_waits(each.text), each.waits) << ::testing::PrintToString(each.text);
  }
}

// What may cover a file of /proc (a mount over it, as some containers serve /proc files from a
// file system of their own): a named pipe nobody writes to, whose opening waits for a writer, or a
// regular file of another file system holding a plausible text. A read of such a file tells
// nothing, whether or not the system has openat2 (without it, the file is opened and then refused).
enum class ProcFile { kLoad, kThreadStat };
enum class Cover { kPipe, kFileWithAPlausibleText };

struct CoveredProcFile {
  const char* name;
  ProcFile file;
  Cover cover;
  bool openat2_forbidden;
};

constexpr CoveredProcFile kCoveredProcFiles[] = {
    {"LoadFileUnderAPipe", ProcFile::kLoad, Cover::kPipe, false},
    {"LoadFileUnderAFile", ProcFile::kLoad, Cover::kFileWithAPlausibleText, false},
    {"ThreadStatUnderAPipe", ProcFile::kThreadStat, Cover::kPipe, false},
    {"ThreadStatUnderAFile", ProcFile::kThreadStat, Cover::kFileWithAPlausibleText, false},
    {"LoadFileUnderAPipeWithoutOpenat2", ProcFile::kLoad, Cover::kPipe, true},
    {"LoadFileUnderAFileWithoutOpenat2", ProcFile::kLoad, Cover::kFileWithAPlausibleText, true},
    {"ThreadStatUnderAPipeWithoutOpenat2", ProcFile::kThreadStat, Cover::kPipe, true},
    {"ThreadStatUnderAFileWithoutOpenat2", ProcFile::kThreadStat, Cover::kFileWithAPlausibleText, true},
};

void PrintTo(const CoveredProcFile& covered, std::ostream* out) {
  *out << covered.name;
}

// Makes openat2 fail on the calling thread as on a system older than it: "" when done, otherwise why
// not.
std::string forbid_openat2() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return std::string("openat2 not forbidden: ") + std::strerror(errno);
  }
  return "";
}

// A thread asleep on a word until the end of its scope.
class SleepingThread {
 public:
  SleepingThread() {
    while (id_.load() == 0) std::this_thread::yield();
  }
  ~SleepingThread() {
    word_.store(1);
    wake_waiting(word_);
    thread_.join();
  }
  int id() const { return id_.load(); }

 private:
  std::atomic<std::uint32_t> word_{0};
  std::atomic<int> id_{0};
  std::thread thread_{[this] {
    id_.store(this_thread_id());
    while (word_.load() == 0) wait_while_equal(word_, 0);
  }};
};

class ReadsOfACoveredProcFile : public ::testing::TestWithParam<CoveredProcFile> {};

INSTANTIATE_TEST_SUITE_P(Each, ReadsOfACoveredProcFile, ::testing::ValuesIn(kCoveredProcFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReadsOfACoveredProcFile, TellNothingAndNeverWait) {
  // A fresh run: the load file is opened once per process, and the mounts are the run's alone.
  if (!testing::in_fresh_run()) return testing::run_in_fresh_run();
  const CoveredProcFile& covered = GetParam();
  if (::geteuid() != 0) testing::skip_fresh_run("covering a file of /proc takes root");
  // A live thread, for the cases that cover its stat file.
  const SleepingThread sleeper;
  const std::string target =
      covered.file == ProcFile::kLoad
          ? "/proc/loadavg"
          : "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(sleeper.id()) + "/stat";
  ASSERT_TRUE(std::filesystem::is_regular_file(target));
  const std::string plausible = covered.file == ProcFile::kLoad
                                    ? "0.10 0.20 0.30 3/170 1047\n"
                                    : std::to_string(sleeper.id()) + " (sleeper) R 1 1047 1047 0 -1\n";
  testing::TempDir folder;
  std::string why = covered.cover == Cover::kPipe
                        ? testing::cover_with_pipe(target, folder.path())
                        : testing::cover_with_file(target, plausible, folder.path());
  if (why.empty() && covered.openat2_forbidden) why = forbid_openat2();
  if (!why.empty()) testing::skip_fresh_run(why);
  if (covered.file == ProcFile::kLoad) {
    EXPECT_EQ(runnable_threads(), std::nullopt);
  } else {
    EXPECT_EQ(thread_waits(sleeper.id()), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrix
