// What the pool's reads of /proc leave to the program: no descriptor of the engine's, whatever the
// program closes, opens and forks meanwhile, on however many threads; and, in a pid namespace that
// shares the machine's /proc, the files of its own threads and of no other process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fresh_run.hpp"
#include "kestrix/support/os/threads.hpp"

namespace kestrix {
namespace {

// Everything the pool reads of /proc, read on the calling thread.
void read_this_threads_times() {
  (void)thread_waits(this_thread_id());
  (void)idle_processor_time();
  (void)running_tasks();
}

// Threads that read their times, then live on until they end together, reading once more first.
class ReadingThreads {
 public:
  explicit ReadingThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        read_this_threads_times();
        arrive_and_wait_for(1);
        read_this_threads_times();
        arrive_and_wait_for(2);
      });
    }
    wait_until_arrived(1);
  }
  ReadingThreads(const ReadingThreads&) = delete;
  ReadingThreads& operator=(const ReadingThreads&) = delete;
  ~ReadingThreads() { end(); }

  // Each reads once more and ends; returns when all have ended.
  void end() {
    if (threads_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      stage_ = 1;
    }
    changed_.notify_all();
    wait_until_arrived(2);
    {
      std::lock_guard lock(mutex_);
      stage_ = 2;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void arrive_and_wait_for(int stage) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stage_ >= stage; });
  }
  void wait_until_arrived(int stage) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= static_cast<int>(threads_.size()) * stage; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int stage_ = 0;
  std::vector<std::thread> threads_;
};

// A pipe of the program's, holding a line of its own.
struct ProgramPipe {
  int read_end = -1;
  int write_end = -1;
  ino_t inode = 0;
  std::string line;
};

std::vector<ProgramPipe> open_program_pipes(int count) {
  std::vector<ProgramPipe> pipes(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ProgramPipe& pipe = pipes[static_cast<std::size_t>(i)];
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0) << std::strerror(errno);
    pipe.read_end = ends[0];
    pipe.write_end = ends[1];
    struct stat about {};
    EXPECT_EQ(::fstat(pipe.read_end, &about), 0);
    pipe.inode = about.st_ino;
    pipe.line = "pipe " + std::to_string(i);
    EXPECT_EQ(::write(pipe.write_end, pipe.line.data(), pipe.line.size()),
              static_cast<ssize_t>(pipe.line.size()));
  }
  return pipes;
}

// Whether each pipe is still the program's, open at both ends, with its line in it.
void expect_pipes_intact(const std::vector<ProgramPipe>& pipes) {
  for (const ProgramPipe& pipe : pipes) {
    struct stat about {};
    ASSERT_EQ(::fstat(pipe.read_end, &about), 0) << pipe.line << ": " << std::strerror(errno);
    EXPECT_EQ(about.st_ino, pipe.inode) << pipe.line;
    EXPECT_NE(::fcntl(pipe.write_end, F_GETFD), -1) << pipe.line << ": " << std::strerror(errno);
    char buffer[32] = {};
    EXPECT_EQ(::read(pipe.read_end, buffer, sizeof buffer), static_cast<ssize_t>(pipe.line.size()))
        << pipe.line;
    EXPECT_EQ(std::string(buffer), pipe.line);
  }
}

// Runs `check` in a child forked now, whose exit code is the count of what failed there.
int failures_in_child(const std::function<int()>& check) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(check());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
}

// Start-up code that closes what it did not open ("close what we inherited"): the numbers the engine
// used go to the program's next pipes, which the engine's threads must neither read nor close, nor a
// fork's child lose.
TEST(ThreadReads, LeaveTheProgramsDescriptorsAloneAfterItClosesAndReusesNumbers) {
  if (!testing::in_fresh_run()) return testing::run_in_fresh_run();
  read_this_threads_times();
  ReadingThreads threads(6);
  ASSERT_EQ(::syscall(SYS_close_range, 3u, ~0u, 0u), 0) << std::strerror(errno);
  const std::vector<ProgramPipe> pipes = open_program_pipes(12);
  // Each child writes into every pipe of the program's.
  const auto write_each = [&] {
    int failed = 0;
    for (const ProgramPipe& pipe : pipes) failed += ::write(pipe.write_end, "", 0) != 0;
    return failed;
  };
  EXPECT_EQ(failures_in_child(write_each), 0);
  read_this_threads_times();
  threads.end();
  EXPECT_EQ(failures_in_child(write_each), 0);
  expect_pipes_intact(pipes);
}

// A descriptor limit far below the threads that read: the engine holds none of them between reads,
// so the program, and a child forked then, still open their own files.
TEST(ThreadReads, HoldNoDescriptorPerThreadUnderALowDescriptorLimit) {
  if (!testing::in_fresh_run()) return testing::run_in_fresh_run();
  const rlimit low{64, 64};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ReadingThreads threads(300);
  const auto open_own_files = [] {
    std::vector<int> opened;
    int failed = 0;
    for (int i = 0; i < 16; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      failed += fd < 0;
      if (fd >= 0) opened.push_back(fd);
    }
    for (int fd : opened) ::close(fd);
    return failed;
  };
  EXPECT_EQ(failures_in_child(open_own_files), 0);
  EXPECT_EQ(open_own_files(), 0);
  threads.end();
}

// The id /proc gives the calling thread, read apart from the engine.
std::optional<int> id_in_proc_read_by_the_test() {
  char link[64] = {};
  const ssize_t length = ::readlink("/proc/thread-self", link, sizeof link - 1);
  if (length <= 0) return std::nullopt;
  const std::string_view text(link, static_cast<std::size_t>(length));
  int id = 0;
  const char* end = text.data() + text.size();
  if (std::from_chars(text.data() + text.rfind('/') + 1, end, id).ptr != end) return std::nullopt;
  return id;
}

#define CHILD_CHECK(condition)                                                     \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failed;                                                                    \
    }                                                                              \
  } while (false)

// What the engine reads of its threads in a pid namespace of its own that shares the machine's
// /proc (`unshare --pid --fork`): there the process is told ids that /proc gives to other processes.
int check_reads_in_pid_namespace() {
  int failed = 0;
  const std::optional<int> main_id = id_in_proc_read_by_the_test();
  CHILD_CHECK(main_id.has_value() && *main_id != static_cast<int>(::gettid()));
  CHILD_CHECK(this_thread_id() == main_id.value_or(-1));
  // A thread asleep on a word, and one that runs: each told apart by its own id.
  std::atomic<std::uint32_t> word{0};
  std::atomic<int> sleeper{0};
  std::atomic<int> runner{0};
  std::thread sleeping([&] {
    sleeper.store(this_thread_id());
    while (word.load() == 0) wait_while_equal(word, 0);
  });
  std::thread running([&] {
    runner.store(this_thread_id());
    while (word.load() == 0) {
    }
  });
  while (sleeper.load() == 0 || runner.load() == 0) std::this_thread::yield();
  CHILD_CHECK(sleeper.load() > 0 && runner.load() > 0);
  if (sleeper.load() > 0 && runner.load() > 0) {
    // Once the test's own read of /proc shows the sleeper asleep.
    const std::string stat = "/proc/self/task/" + std::to_string(sleeper.load()) + "/stat";
    for (std::string text; text.find(") S ") == std::string::npos;) {
      std::ifstream file(stat);
      if (!std::getline(file, text)) break;
    }
    CHILD_CHECK(thread_waits(sleeper.load()) == true);
    CHILD_CHECK(thread_waits(runner.load()) == false);
  }
  word.store(1);
  wake_waiting(word);
  sleeping.join();
  running.join();
  return failed;
}

TEST(ThreadReads, InAPidNamespaceSharingTheMachinesProcAreOfTheEnginesOwnThreads) {
  if (!testing::in_fresh_run()) return testing::run_in_fresh_run();
  // The namespace is made by a child of the run's, so that the run itself keeps its own: a process
  // whose children go into another pid namespace can start no thread (nor can a leak checker).
  constexpr int kNoNamespace = 125;
  const int failures = failures_in_child([] {
    if (::unshare(CLONE_NEWPID) != 0) return kNoNamespace;
    // Its first child is the namespace's first process; /proc stays the machine's.
    return failures_in_child(check_reads_in_pid_namespace);
  });
  if (failures == kNoNamespace)
    testing::skip_fresh_run("no pid namespace of its own: the child may not make one");
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace kestrix
