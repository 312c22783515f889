// What the worker pool reads of the system: whether a thread waits, what a thread has run and waited
// for a processor, a thread's processor time read from another, and a wait on a word with a timeout.

#include "kestrix/support/os/threads.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "fresh_run.hpp"
#include "own_mounts.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

TEST(Threads, AThreadsProcessorTimeGrowsAsItRunsAndIsReadByOthersByItsClock) {
  const std::optional<int> clock = this_thread_processor_clock();
  ASSERT_TRUE(clock.has_value());
  // Run until the thread's own clock has moved on by a millisecond.
  const auto start = thread_processor_time();
  while (thread_processor_time() - start < std::chrono::milliseconds(1)) {
  }
  const auto ran = thread_processor_time();
  // Another thread reads this one's processor time by its clock.
  std::optional<std::chrono::nanoseconds> seen;
  std::thread([&] { seen = processor_time_of(*clock); }).join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_GE(*seen, ran);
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

TEST(Threads, TheFirstLineOfTheSystemsStatTextTellsItsIdleProcessorTime) {
  const struct {
    std::string_view text;
    long ticks_per_second;
    std::optional<std::int64_t> idle;  // nanoseconds
  } cases[] = {
      // Idle and waiting for a disk, in hundredths of a second.
      {"cpu  2418295 0 362470 655500 494 0 960 0 0 0\ncpu0 300299 0 45066 83153 43 0 284 0 0 0\n", 100,
       6559940000000},
      {"cpu  1 2 3 4 5\n", 100, 90'000'000},
      {"cpu  1 2 3 4 5 6 7 8 9 10\n", 1000, 9'000'000},
      {"cpu  0 0 0 0 0 0 0 0 0 0\n", 100, 0},
      {"cpu 1 2 3 4 5 6", 100, 90'000'000},       // one blank, cut short after the fields read
      {"cpu  1 2 3 4\n", 100, std::nullopt},      // no time waiting for a disk
      {"cpu  1 2 3 4 5", 100, std::nullopt},      // cut short within the last field read
      {"cpu0 1 2 3 4 5 6\n", 100, std::nullopt},  // a processor's line, not the machine's
      {"cpu  1 2 3 -4 5 6\n", 100, std::nullopt},
      {"cpu  1 2 3 99999999999999999999 5 6\n", 100, std::nullopt},
      {"cpu  1 2 3 92233720368547758 5 6\n", 100, std::nullopt},  // past the nanoseconds a number holds
      {"cpu  1 2 3 4 5 6\n", 0, std::nullopt},
      {"intr 1 2 3 4 5 6\n", 100, std::nullopt},
      {"", 100, std::nullopt},
      {"\0\xff\0\xfe"sv, 100, std::nullopt},
  };
  for (const auto& each : cases) {
    const std::optional<std::chrono::nanoseconds> idle =
        parse_idle_processor_time(each.text, each.ticks_per_second);
    ASSERT_EQ(idle.has_value(), each.idle.has_value()) << ::testing::PrintToString(each.text);
    if (idle) {
      EXPECT_EQ(idle->count(), *each.idle) << ::testing::PrintToString(each.text);
    }
  }
  // This machine's, read twice: it never goes back.
  const std::optional<std::chrono::nanoseconds> first = idle_processor_time();
  ASSERT_TRUE(first.has_value());
  const std::optional<std::chrono::nanoseconds> second = idle_processor_time();
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(*second, *first);
}

TEST(Threads, TheFourthFieldOfTheLoadAverageTextTellsTheMachinesRunningTasks) {
  const struct {
    std::string_view text;
    std::optional<int> running;
  } cases[] = {
      {"0.50 0.40 0.30 9/300 12345\n", 9},
      {"13.01 9.87 8.00 17/1024 99\n", 17},
      {"0.00 0.00 0.00 0/1 1", 0},
      {"0.50 0.40 0.30 9", std::nullopt},  // cut short
      {"0.50 0.40 0.30 /300 12345\n", std::nullopt},
      {"0.50 0.40 0.30 -9/300 12345\n", std::nullopt},
      {"0.50 0.40 0.30 99999999999/300 12345\n", std::nullopt},
      {"0.50 0.40 9/300 12345\n", std::nullopt},  // a field short
      {"", std::nullopt},
      {"\0\xff\0\xfe"sv, std::nullopt},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(parse_running_tasks(each.text), each.running) << ::testing::PrintToString(each.text);
  }
  // This machine's: at least the thread reading it runs.
  const std::optional<int> running = running_tasks();
  ASSERT_TRUE(running.has_value());
  EXPECT_GE(*running, 1);
}

TEST(Threads, TheSecondFieldOfASchedstatTextTellsHowLongAThreadWaitedForAProcessor) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> waited;
  } cases[] = {
      {"4259344 348402 2\n", 348402},
      {"0 0 0\n", 0},
      {"12 9223372036854775807 1", INT64_MAX},
      {"12 9223372036854775808 1", std::nullopt},  // beyond any clock
      {"12 -5 1\n", std::nullopt},
      {"12 5x 1\n", std::nullopt},
      {"12 348402", std::nullopt},  // cut short
      {"12", std::nullopt},
      {" 12 5 1", std::nullopt},
      {"", std::nullopt},
      {"\0\xff\0\xfe"sv, std::nullopt},
  };
  for (const auto& each : cases) {
    const std::optional<std::chrono::nanoseconds> waited = parse_thread_waiting_time(each.text);
    EXPECT_EQ(waited ? std::optional(waited->count()) : std::nullopt, each.waited)
        << ::testing::PrintToString(each.text);
  }
}

// Two threads that keep one processor busy: each waits for it while the other runs.
TEST(Threads, AThreadKeptFromItsProcessorIsSeenWaiting) {
  if (!thread_waiting_time()) GTEST_SKIP() << "this system does not tell how long threads wait";
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  std::atomic<bool> done{false};
  std::thread other([&] {
    sched_setaffinity(0, sizeof one, &one);
    while (!done.load()) {
    }
  });
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::optional<std::chrono::nanoseconds> before = thread_waiting_time();
  ASSERT_TRUE(before.has_value());
  std::optional<std::chrono::nanoseconds> now = before;
  while (now && *now == *before) now = thread_waiting_time();
  done = true;
  other.join();
  sched_setaffinity(0, sizeof mine, &mine);
  ASSERT_TRUE(now.has_value());
  EXPECT_GT(*now, *before);
}

// What may cover a file of /proc (a mount over it, as some containers serve /proc files from a
// file system of their own): a named pipe nobody writes to, whose opening waits for a writer, or a
// regular file of another file system holding a plausible text. A read of such a file tells
// nothing, whether or not the system has openat2 (without it, the file is opened and then refused).
enum class ProcFile { kThreadStat, kMachineStat };
enum class Cover { kPipe, kFileWithAPlausibleText };

struct CoveredProcFile {
  const char* name;
  ProcFile file;
  Cover cover;
  bool openat2_forbidden;
};

constexpr CoveredProcFile kCoveredProcFiles[] = {
    {"ThreadStatUnderAPipe", ProcFile::kThreadStat, Cover::kPipe, false},
    {"ThreadStatUnderAFile", ProcFile::kThreadStat, Cover::kFileWithAPlausibleText, false},
    {"MachineStatUnderAPipe", ProcFile::kMachineStat, Cover::kPipe, false},
    {"MachineStatUnderAFile", ProcFile::kMachineStat, Cover::kFileWithAPlausibleText, false},
    {"ThreadStatUnderAPipeWithoutOpenat2", ProcFile::kThreadStat, Cover::kPipe, true},
    {"ThreadStatUnderAFileWithoutOpenat2", ProcFile::kThreadStat, Cover::kFileWithAPlausibleText, true},
    {"MachineStatUnderAPipeWithoutOpenat2", ProcFile::kMachineStat, Cover::kPipe, true},
    {"MachineStatUnderAFileWithoutOpenat2", ProcFile::kMachineStat, Cover::kFileWithAPlausibleText, true},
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
  // A fresh run: the mounts are the run's alone.
  if (!testing::in_fresh_run()) return testing::run_in_fresh_run();
  const CoveredProcFile& covered = GetParam();
  if (::geteuid() != 0) testing::skip_fresh_run("covering a file of /proc takes root");
  // A live thread, for the cases that cover its stat file.
  const SleepingThread sleeper;
  const std::string target = covered.file == ProcFile::kThreadStat
                                 ? "/proc/self/task/" + std::to_string(sleeper.id()) + "/stat"
                                 : "/proc/stat";
  ASSERT_TRUE(std::filesystem::is_regular_file(target));
  const std::string plausible = covered.file == ProcFile::kThreadStat
                                    ? std::to_string(sleeper.id()) + " (sleeper) R 1 1047 1047 0 -1\n"
                                    : "cpu  1 2 3 4 5 6 7 8 9 10\n";
  testing::TempDir folder;
  std::string why = covered.cover == Cover::kPipe
                        ? testing::cover_with_pipe(target, folder.path())
                        : testing::cover_with_file(target, plausible, folder.path());
  if (why.empty() && covered.openat2_forbidden) why = forbid_openat2();
  if (!why.empty()) testing::skip_fresh_run(why);
  if (covered.file == ProcFile::kThreadStat) {
    EXPECT_EQ(thread_waits(sleeper.id()), std::nullopt);
  } else {
    EXPECT_FALSE(idle_processor_time().has_value());
  }
}

}  // namespace
}  // namespace kestrix
