#pragma once

// For tests of pipelines and types nested far deeper than a thread stack could follow by plain
// recursion.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrix::testing {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer makes every level far slower; a shallower tree still crosses many segments.
inline constexpr int kDepth = 20'000;
// ThreadSanitizer records the call stack of every allocation, as deep as the stack in use: a walk
// down the 8 MiB main stack stores thousands of frames per allocation, memory growing with the square
// of the depth. On a stack smaller than the guard's reserve the walk takes segments from its first
// level, each a fiber to the sanitizer with a short call stack of its own.
inline constexpr std::size_t kWalkStackBytes = std::size_t{512} << 10;
#else
inline constexpr int kDepth = 100'000;
inline constexpr std::size_t kWalkStackBytes = 0;  // the test's own thread
#endif

inline std::string repeated(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Runs `walk` on a new thread with a stack of `stack_bytes`, or in place for 0.
inline void run_walk(std::size_t stack_bytes, void (*walk)()) {
  if (stack_bytes == 0) return walk();
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  const auto start = [](void* context) -> void* {
    (*static_cast<void (**)()>(context))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, &walk), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace kestrix::testing
