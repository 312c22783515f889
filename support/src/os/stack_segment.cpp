#include "stack_segment.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t mapping_size(std::size_t size) {
  return size + page_size();
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "kestrix: cannot switch to a stack segment: %s\n", what);
  std::abort();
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
[[gnu::noinline]] void switch_into(Switch& sw, char* usable, std::size_t size) {
  if (getcontext(&sw.segment) != 0) fatal("getcontext failed");
  sw.segment.uc_stack.ss_sp = usable;
  sw.segment.uc_stack.ss_size = size;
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
  __sanitizer_start_switch_fiber(&sw.fake_stack, usable, size);
#endif
  if (swapcontext(&sw.caller, &sw.segment) != 0) fatal("swapcontext failed");
#if KESTRIX_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(sw.fake_stack, nullptr, nullptr);
#endif
#if KESTRIX_TSAN_FIBERS
  __tsan_destroy_fiber(sw.segment_fiber);
#endif
}

}  // namespace

std::optional<StackSegment> map_stack_segment(std::size_t size) noexcept {
  void* mapping = mmap(nullptr, mapping_size(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE | MAP_POPULATE, -1, 0);
  if (mapping == MAP_FAILED) return std::nullopt;
  // The lowest page stays inaccessible: running off the segment faults instead of corrupting memory.
  // Splitting the mapping in two can itself fail for want of memory.
  if (mprotect(mapping, page_size(), PROT_NONE) != 0) {
    munmap(mapping, mapping_size(size));
    return std::nullopt;
  }
  return StackSegment{mapping, static_cast<char*>(mapping) + page_size()};
}

void unmap_stack_segment(const StackSegment& segment, std::size_t size) noexcept {
  munmap(segment.mapping, mapping_size(size));
}

std::exception_ptr run_on_stack_segment(const StackSegment& segment, std::size_t size, void (*fn)(void*),
                                        void* context) {
  Switch sw;
  sw.fn = fn;
  sw.context = context;
  switch_into(sw, segment.base, size);
  return sw.error;
}

}  // namespace kestrix
