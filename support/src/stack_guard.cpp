#include "kestrix/support/stack_guard.hpp"

#include <cstdint>
#include <iterator>
#include <new>

#include "kestrix/support/os/threads.hpp"
#include "os/stack_segment.hpp"
#include "os/thread_stack.hpp"

namespace kestrix {
namespace {

// The stack the thread runs on right now: its own stack (its extent read once) or one of our segments.
// The thread's attributes keep describing the original stack while a segment is in use, so the
// current bounds are kept here.
struct StackBounds {
  std::uintptr_t low = 0;  // lowest usable address; 0 when not known
  // Lowest address the stack can be extended down to; `low` for a stack mapped whole.
  std::uintptr_t limit = 0;
  std::size_t reserve = kThreadStackReserve;
};

// A stack mapped as it is used (the main thread's) is extended by this much beyond the reserve at a
// time: not to its whole size at once, which a process that never recurses deeply would hold for
// nothing.
constexpr std::size_t kThreadStackGrowth = std::size_t{2} << 20;

// Trivial, so that it takes no memory on the thread (see kestrix/support/os/threads.hpp); spare
// segments are unmapped by a ThreadExitHook when the thread ends.
struct ThreadStacks {
  bool initialised = false;
  bool release_armed = false;
  StackBounds current;
  std::size_t created = 0;
  // Unmapped segments kept for reuse, so a walk that keeps crossing one boundary does not map and
  // unmap a segment each time.
  std::size_t spare_count = 0;
  StackSegment spare[2];
};

KESTRIX_THREAD_STATE ThreadStacks t_stacks;

constexpr std::size_t kMaxSpareSegments = std::size(ThreadStacks{}.spare);

void release_spare_segments(void* stacks) {
  auto& s = *static_cast<ThreadStacks*>(stacks);
  for (std::size_t i = 0; i < s.spare_count; ++i) unmap_stack_segment(s.spare[i], kStackSegmentSize);
  s.spare_count = 0;
  s.release_armed = false;
}

ThreadExitHook& spare_segments_release() {
  static ThreadExitHook hook(release_spare_segments);
  return hook;
}

ThreadStacks& stacks() {
  ThreadStacks& s = t_stacks;
  if (!s.initialised) {
    s.initialised = true;
    const ThreadStackExtent extent = thread_stack_extent();
    s.current.low = extent.mapped_low;
    s.current.limit = extent.limit_low;
  }
  return s;
}

// A segment the system has no memory for is memory running out, like any failed allocation.
StackSegment take_segment(ThreadStacks& s) {
  if (s.spare_count != 0) return s.spare[--s.spare_count];
  std::optional<StackSegment> segment = map_stack_segment(kStackSegmentSize);
  if (!segment) throw std::bad_alloc();
  ++s.created;
  return *segment;
}

void give_back_segment(ThreadStacks& s, const StackSegment& segment) noexcept {
  if (!s.release_armed) s.release_armed = spare_segments_release().arm(&s);
  if (s.release_armed && s.spare_count < kMaxSpareSegments) {
    s.spare[s.spare_count++] = segment;
  } else {
    unmap_stack_segment(segment, kStackSegmentSize);
  }
}

std::uintptr_t frame_address() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

bool has_room(const StackBounds& bounds, std::uintptr_t here) {
  return bounds.low != 0 && here > bounds.low && here - bounds.low >= bounds.reserve;
}

// Only what the system has mapped counts as room: a stack it would extend on a fault may meet the
// address-space limit there, and the fault is then SIGSEGV. So it is extended here first, where a
// failure is an answer, and the walk takes a segment when it fails.
[[gnu::noinline, gnu::cold]] bool extend_into_room(StackBounds& bounds, std::uintptr_t here) {
  constexpr std::uintptr_t kReach = kThreadStackReserve + kThreadStackGrowth;
  if (bounds.limit >= bounds.low || here <= bounds.low) return false;
  const std::uintptr_t low = here - bounds.limit > kReach ? here - kReach : bounds.limit;
  if (low >= bounds.low || !extend_thread_stack(low)) return false;
  bounds.low = low;
  return has_room(bounds, here);
}

}  // namespace

std::optional<std::size_t> remaining_stack() {
  const ThreadStacks& s = stacks();
  if (s.current.low == 0) return std::nullopt;
  const std::uintptr_t here = frame_address();
  return here > s.current.low ? here - s.current.low : 0;
}

bool stack_has_room() {
  ThreadStacks& s = stacks();
  const std::uintptr_t here = frame_address();
  return has_room(s.current, here) || extend_into_room(s.current, here);
}

std::size_t stack_segments_created() {
  return stacks().created;
}

void run_on_fresh_stack(void (*fn)(void*), void* context) {
  ThreadStacks& s = stacks();
  const StackSegment segment = take_segment(s);
  const StackBounds previous = s.current;
  const auto base = reinterpret_cast<std::uintptr_t>(segment.base);
  s.current = {base, base, kSegmentReserve};
  std::exception_ptr error = run_on_stack_segment(segment, kStackSegmentSize, fn, context);
  s.current = previous;
  give_back_segment(s, segment);
  if (error) std::rethrow_exception(error);
}

}  // namespace kestrix
