#include "kestrix/support/stack_guard.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include "dev_zero_substitutes.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

// A recursion that takes about 1 KiB of stack per level and goes through the guard at every level.
std::size_t guarded_depth(std::size_t levels) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(levels);
  if (levels == 0) return frame[0];
  return with_stack_guard([levels] { return guarded_depth(levels - 1); }) + 1;
}

void throw_at_depth(std::size_t levels) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(levels);
  if (levels == 0 && frame[0] == 0) throw std::runtime_error("deep failure");
  with_stack_guard([levels] { throw_at_depth(levels - 1); });
}

TEST(StackGuard, RunsInPlaceWhileTheStackHasRoom) {
  ASSERT_TRUE(remaining_stack().has_value());
  EXPECT_TRUE(stack_has_room());
  const std::size_t before = stack_segments_created();
  EXPECT_EQ(with_stack_guard([] { return 42; }), 42);
  EXPECT_EQ(stack_segments_created(), before);
}

TEST(StackGuard, SmallThreadStackMovesToAFreshSegment) {
  testing::on_thread_with_stack(256 * 1024, [] {
    EXPECT_FALSE(stack_has_room());
    std::optional<std::size_t> inside;
    with_stack_guard([&inside] { inside = remaining_stack(); });
    ASSERT_TRUE(inside.has_value());
    EXPECT_GT(*inside, kStackSegmentSize - 64 * 1024);
    EXPECT_LE(*inside, kStackSegmentSize);
    EXPECT_EQ(stack_segments_created(), 1u);
    // Back on the thread's own stack.
    EXPECT_LT(*remaining_stack(), 256u * 1024);
  });
}

TEST(StackGuard, DeepRecursionTakesOneSegmentPerSegmentOfStackNotPerLevel) {
  constexpr std::size_t kLevels = 100'000;  // about 100 MiB of frames
  const std::size_t before = stack_segments_created();
  EXPECT_EQ(guarded_depth(kLevels), kLevels);
  const std::size_t used = stack_segments_created() - before;
  EXPECT_GT(used, 50u);
  EXPECT_LT(used, 400u);
}

TEST(StackGuard, ExceptionsCrossSegmentsBackToTheCaller) {
  EXPECT_THROW(throw_at_depth(20'000), std::runtime_error);
  testing::on_thread_with_stack(128 * 1024, [] {
    try {
      with_stack_guard([]() -> int { throw std::logic_error("from the segment"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "from the segment");
    }
  });
}

// A segment the system cannot map is memory running out: the walk ends with std::bad_alloc on the
// caller's stack, and the guard works as before once memory is back.
TEST(StackGuard, ASegmentThatCannotBeMappedIsMemoryRunningOut) {
#if defined(__SANITIZE_THREAD__)
  // Each segment takes ThreadSanitizer's state for a fiber as well, and its runtime ends the process
  // when that finds no memory: which of the two runs out first depends on the bytes the limit leaves.
  GTEST_SKIP() << "ThreadSanitizer ends the process when its state for a segment finds no memory";
#endif
  const auto answer = testing::answer_in_child(
      [] {
        // 64 MiB more than the child holds; the walk would take about 1.3 GiB of segments.
        const rlim_t held = testing::process_status_kib("VmSize") * 1024;
        struct rlimit memory {};
        ::getrlimit(RLIMIT_AS, &memory);
        const rlimit unlimited = memory;
        memory.rlim_cur = held + (64 << 20);
        if (::setrlimit(RLIMIT_AS, &memory) != 0) return std::string("no limit");
        std::string outcome;
        try {
          outcome = "walked " + std::to_string(guarded_depth(1'000'000)) + " levels";
        } catch (const std::bad_alloc&) {
          outcome = "out of memory";
        }
        if (::setrlimit(RLIMIT_AS, &unlimited) != 0) return std::string("limit kept");
        outcome += stack_has_room() ? ", back on the thread's stack" : ", still on a segment";
        outcome += guarded_depth(10'000) == 10'000 ? ", walks again" : ", walks no more";
        return outcome;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(answer.value_or("no answer"), "out of memory, back on the thread's stack, walks again");
}

// The main thread's stack is mapped as it is used, and only while the address-space limit has room;
// a fault below it then ends the process. With the limit a few MiB above what the process holds, a
// walk of about 20 MiB of frames either finishes or runs out of memory: the guard counts on no part
// of the stack that cannot be mapped. (A test program run whole may have grown its stack already;
// ctest runs each test in a process of its own.)
TEST(StackGuard, TheMainThreadsStackCountsOnlyWhatTheSystemCanMap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
  std::string outcomes;
  for (rlim_t spare_mib = 0; spare_mib <= 12; ++spare_mib) {
    const auto answer = testing::answer_in_child(
        [spare_mib] {
          const rlim_t held = testing::process_status_kib("VmSize") * 1024;
          struct rlimit memory {};
          ::getrlimit(RLIMIT_AS, &memory);
          memory.rlim_cur = held + (spare_mib << 20);
          if (::setrlimit(RLIMIT_AS, &memory) != 0) return std::string("no limit");
          try {
            return std::string(guarded_depth(20'000) == 20'000 ? "walked" : "walked wrong");
          } catch (const std::bad_alloc&) {
            return std::string("out of memory");
          }
        },
        std::chrono::seconds(120));
    const std::string outcome = answer.value_or("no answer");
    if (outcome != "walked" && outcome != "out of memory") {
      outcomes += std::to_string(spare_mib) + " MiB: " + outcome + "; ";
    }
  }
  EXPECT_EQ(outcomes, "");
}

// Bytes of the main thread's stack that the system has mapped, from /proc/self/maps (0 when not
// found).
std::uint64_t mapped_main_stack() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with("[stack]")) continue;
    char* end = nullptr;
    const std::uint64_t low = std::strtoull(line.c_str(), &end, 16);
    return std::strtoull(end + 1, nullptr, 16) - low;
  }
  return 0;
}

// The guard extends the main thread's stack and waits on nothing there: whatever stands in place of
// /dev/zero (nothing, an empty file, a named pipe no process writes to, a terminal that sends
// nothing), a walk of about 100 MiB of frames on the main thread finishes, and has the stack mapped
// to within a few MiB of its size limit (64 MiB where that is larger) on the way, as with the device.
TEST(StackGuard, TheMainThreadsStackGrowsWhateverStandsInPlaceOfDevZero) {
  const auto outcomes = testing::walk_with_each_dev_zero(
      [] {
        std::string outcome;
        try {
          outcome = guarded_depth(100'000) == 100'000 ? "walked" : "walked wrong";
        } catch (const std::bad_alloc&) {
          outcome = "out of memory";
        }
        struct rlimit stack {};
        ::getrlimit(RLIMIT_STACK, &stack);
        const std::uint64_t size = std::min<std::uint64_t>(stack.rlim_cur, std::uint64_t{64} << 20);
        const std::uint64_t mapped = mapped_main_stack();
        if (mapped + (std::uint64_t{4} << 20) < size) {
          outcome +=
              ", the stack mapped " + std::to_string(mapped >> 10) + " KiB of " + std::to_string(size >> 10);
        }
        return outcome;
      },
      "walked", std::chrono::seconds(120));
  EXPECT_EQ(outcomes.unexpected, "");
  if (!outcomes.skipped.empty()) GTEST_SKIP() << outcomes.skipped;
}

}  // namespace
}  // namespace kestrix
