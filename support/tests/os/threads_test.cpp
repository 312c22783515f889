// What the worker pool reads of the system: how many threads are ready to run, whether a thread
// waits, and a wait on a word with a timeout.

#include "kestrix/support/os/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace kestrix
