#pragma once

// The calling thread's own stack, as far as it can be used. A thread the C library starts has its
// whole stack mapped from the start. The process's main thread has a stack the kernel maps as it is
// used, down to the stack's size limit but only while the address-space limit has room; a fault
// below it where there is none ends the process with SIGSEGV. So only what is mapped counts, and more
// is asked for through extend_thread_stack, which reports a failure instead of faulting.

#include <cstdint>

namespace kestrix {

struct ThreadStackExtent {
  // The lowest address of the part known to be mapped; 0 when the system does not tell.
  std::uintptr_t mapped_low = 0;
  // The lowest address the stack may be extended down to: mapped_low when it is mapped whole.
  std::uintptr_t limit_low = 0;
};

ThreadStackExtent thread_stack_extent();

// Maps the calling thread's stack down to `low`, which lies within its extent and below every live
// frame (the byte there is overwritten). False when the system cannot: no room under the
// address-space limit, or no memory. Opens no file and waits on nothing.
bool extend_thread_stack(std::uintptr_t low) noexcept;

}  // namespace kestrix
