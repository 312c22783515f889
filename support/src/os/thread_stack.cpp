#include "thread_stack.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace kestrix {
namespace {

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// The lowest address of the stack that the thread's attributes describe (the extent the stack may
// take), or 0 when the system does not tell.
std::uintptr_t attribute_stack_low() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* address = nullptr;
  std::size_t size = 0;
  std::uintptr_t low = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0 && address != nullptr) {
    low = reinterpret_cast<std::uintptr_t>(address);
  }
  pthread_attr_destroy(&attr);
  return low;
}

}  // namespace

ThreadStackExtent thread_stack_extent() {
  const std::uintptr_t page = page_size();
  const std::uintptr_t low = (attribute_stack_low() + page - 1) & ~(page - 1);
  if (low == 0) return {};
  unsigned char resident = 0;
  if (mincore(reinterpret_cast<void*>(low), page, &resident) == 0) return {low, low};
  // Not mapped yet (or not known to be): only the pages from this frame up are sure to be.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return {here & ~(page - 1), low};
}

bool extend_thread_stack(std::uintptr_t low) noexcept {
  // A system call that writes a byte at `low`: the kernel extends the stack for its own write as for
  // a fault of the thread's, but where it cannot, the call fails with EFAULT instead of a signal.
  // mincore(2) of one page mapped for sure (this frame's) writes that page's one status byte, and
  // needs no file: reading a byte of /dev/zero did the same, but what stands at that path is not sure
  // (a named pipe waits in open(2) for a writer, a terminal in read(2) for input). Its kernel
  // releases the address space's lock before it writes, so the write may extend the stack. A raw
  // system call, so that no sanitizer takes the unused stack for a buffer it must check.
  const std::uintptr_t frame_page =
      reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) & ~(page_size() - 1);
  return ::syscall(SYS_mincore, frame_page, page_size(), low) == 0;
}

}  // namespace kestrix
