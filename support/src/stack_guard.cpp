#include "kestrix/support/stack_guard.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The sanitizers must be told when the thread changes stacks, or they take the new stack for a buffer
// overflow (ASan) or lose track of the thread's state (TSan).
#if defined(__SANITIZE_ADDRESS__)
#define KESTRIX_ASAN_FIBERS 1
extern "C" void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                                std::size_t* size_old);
#endif
#if defined(__SANITIZE_THREAD__)
#define KESTRIX_TSAN_FIBERS 1
extern "C" void* __tsan_get_current_fiber();
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_destroy_fiber(void* fiber);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif

namespace kestrix {
namespace {

// The stack the thread runs on right now: its own stack (bounds from the thread's attributes, read once)
// or one of our segments. The thread's attributes keep describing the original stack while a segment is
// in use, so the current bounds are kept here.
struct StackBounds {
  std::uintptr_t low = 0;  // lowest usable address; 0 when not known
  std::size_t reserve = kThreadStackReserve;
};

struct ThreadStacks {
  bool initialised = false;
  StackBounds current;
  std::size_t created = 0;
  std::vector<void*> spare;  // unmapped segments kept for reuse, so a walk that keeps crossing one
                             // boundary does not map and unmap a segment each time

  ~ThreadStacks() {
    for (void* mapping : spare) munmap(mapping, mapping_size());
  }
  static std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
  static std::size_t mapping_size() { return kStackSegmentSize + page_size(); }
};

thread_local ThreadStacks t_stacks;

constexpr std::size_t kMaxSpareSegments = 2;

void initialise(ThreadStacks& stacks) {
  stacks.initialised = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* address = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0 && address != nullptr) {
    stacks.current.low = reinterpret_cast<std::uintptr_t>(address);
  }
  pthread_attr_destroy(&attr);
}

ThreadStacks& stacks() {
  ThreadStacks& s = t_stacks;
  if (!s.initialised) initialise(s);
  return s;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "kestrix: cannot provide a stack segment: %s\n", what);
  std::abort();
}

void* take_segment(ThreadStacks& s) {
  if (!s.spare.empty()) {
    void* mapping = s.spare.back();
    s.spare.pop_back();
    return mapping;
  }
  void* mapping = mmap(nullptr, ThreadStacks::mapping_size(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE | MAP_POPULATE, -1, 0);
  if (mapping == MAP_FAILED) fatal("mmap failed");
  // The lowest page stays inaccessible: running off the segment faults instead of corrupting memory.
  if (mprotect(mapping, ThreadStacks::page_size(), PROT_NONE) != 0) fatal("mprotect failed");
  ++s.created;
  return mapping;
}

void give_back_segment(ThreadStacks& s, void* mapping) {
  if (s.spare.size() < kMaxSpareSegments) {
    s.spare.push_back(mapping);
  } else {
    munmap(mapping, ThreadStacks::mapping_size());
  }
}

struct Switch {
  void (*fn)(void*) = nullptr;
  void* context = nullptr;
  std::exception_ptr error;
  ucontext_t caller{};
  ucontext_t segment{};
#if KESTRIX_ASAN_FIBERS
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
#if KESTRIX_TSAN_FIBERS
  void* caller_fiber = nullptr;
  void* segment_fiber = nullptr;
#endif
};

// makecontext passes int arguments only: the pointer travels in two halves.
void segment_entry(unsigned high, unsigned low) {
  auto* sw = reinterpret_cast<Switch*>((static_cast<std::uintptr_t>(high) << 32) | low);
#if KESTRIX_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &sw->caller_bottom, &sw->caller_size);
#endif
  try {
    sw->fn(sw->context);
  } catch (...) {
    sw->error = std::current_exception();
  }
#if KESTRIX_ASAN_FIBERS
  __sanitizer_start_switch_fiber(nullptr, sw->caller_bottom, sw->caller_size);
#endif
#if KESTRIX_TSAN_FIBERS
  __tsan_switch_to_fiber(sw->caller_fiber, 0);
#endif
  setcontext(&sw->caller);
  fatal("setcontext failed");
}

// Runs the segment to completion. Kept apart because getcontext and swapcontext return twice: the
// caller's locals stay out of this frame.
[[gnu::noinline]] void switch_into(Switch& sw, char* usable) {
  if (getcontext(&sw.segment) != 0) fatal("getcontext failed");
  sw.segment.uc_stack.ss_sp = usable;
  sw.segment.uc_stack.ss_size = kStackSegmentSize;
  sw.segment.uc_link = nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(&sw);
  makecontext(&sw.segment, reinterpret_cast<void (*)()>(&segment_entry), 2,
              static_cast<unsigned>(address >> 32), static_cast<unsigned>(address & 0xffffffffu));
#if KESTRIX_TSAN_FIBERS
  sw.caller_fiber = __tsan_get_current_fiber();
  sw.segment_fiber = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(sw.segment_fiber, 0);
#endif
#if KESTRIX_ASAN_FIBERS
  __sanitizer_start_switch_fiber(&sw.fake_stack, usable, kStackSegmentSize);
#endif
  if (swapcontext(&sw.caller, &sw.segment) != 0) fatal("swapcontext failed");
#if KESTRIX_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(sw.fake_stack, nullptr, nullptr);
#endif
#if KESTRIX_TSAN_FIBERS
  __tsan_destroy_fiber(sw.segment_fiber);
#endif
}

std::uintptr_t frame_address() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

}  // namespace

std::optional<std::size_t> remaining_stack() {
  const ThreadStacks& s = stacks();
  if (s.current.low == 0) return std::nullopt;
  const std::uintptr_t here = frame_address();
  return here > s.current.low ? here - s.current.low : 0;
}

bool stack_has_room() {
  const ThreadStacks& s = stacks();
  if (s.current.low == 0) return false;
  const std::uintptr_t here = frame_address();
  return here > s.current.low && here - s.current.low >= s.current.reserve;
}

std::size_t stack_segments_created() {
  return stacks().created;
}

void run_on_fresh_stack(void (*fn)(void*), void* context) {
  ThreadStacks& s = stacks();
  void* mapping = take_segment(s);
  char* usable = static_cast<char*>(mapping) + ThreadStacks::page_size();
  Switch sw;
  sw.fn = fn;
  sw.context = context;
  const StackBounds previous = s.current;
  s.current = {reinterpret_cast<std::uintptr_t>(usable), kSegmentReserve};
  switch_into(sw, usable);
  s.current = previous;
  give_back_segment(s, mapping);
  if (sw.error) std::rethrow_exception(sw.error);
}

}  // namespace kestrix
