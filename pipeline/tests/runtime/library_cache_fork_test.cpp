// A process forked while another thread loads a library: the child has only the thread that forked,
// and must find the library cache free.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "kestrix/pipeline/runtime/library_cache.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

// Whether the thread `tid` of this process waits on a lock.
bool waits_on_a_lock(pid_t tid) {
  return testing::read_text("/proc/self/task/" + std::to_string(tid) + "/wchan").starts_with("futex");
}

TEST(LibraryCacheFork, AChildForkedWhileAnotherThreadHoldsTheCacheLoadsLibraries) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a process with other threads";
#endif
  LibraryCache& cache = LibraryCache::process();
  std::atomic<pid_t> forking_thread{0};
  std::promise<void> held;
  std::promise<std::optional<std::string>> answer;
  auto answered = answer.get_future().share();
  // The cache's lock is held, as during a load, until the fork waits for it or is over.
  std::thread holder([&] {
    auto guard = cache.mutex().lock();
    held.set_value();
    while (answered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      const pid_t tid = forking_thread.load();
      if (tid != 0 && waits_on_a_lock(tid)) break;
    }
  });
  held.get_future().wait();
  std::thread forker([&] {
    forking_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    answer.set_value(testing::answer_in_child(
        [] {
          auto library = load_library(KESTRIX_FIXTURE_ACTION_IDENTITY);
          return library ? std::string("loaded") : library.error();
        },
        std::chrono::seconds(60)));
  });
  forker.join();
  holder.join();
  EXPECT_EQ(answered.get().value_or("no answer"), "loaded");
}

}  // namespace
}  // namespace kestrix
