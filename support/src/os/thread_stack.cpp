#include "thread_stack.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "kestrix/support/os/file_descriptor.hpp"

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

bool extend_thread_stack(std::uintptr_t low) {
  FileDescriptor zeros(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  if (!zeros.is_open()) return false;
  // The kernel extends the stack for its own write into the page as for a fault of the thread's,
  // but where it cannot, the read fails with EFAULT instead of a signal. A raw system call, so that
  // no sanitizer takes the unused stack for a buffer it must check.
  auto* page = reinterpret_cast<void*>(low & ~(page_size() - 1));
  long read = 0;
  do {
    read = ::syscall(SYS_read, zeros.get(), page, 1);
  } while (read < 0 && errno == EINTR);
  return read == 1;
}

}  // namespace kestrix
