#pragma once

// Stacks of our own for deep recursion: a segment of memory mapped for the purpose above an
// inaccessible guard page, and the switch of the calling thread onto such a segment and back, with
// the sanitizers told of each switch. The stack guard (stack_guard.hpp) decides when a segment is
// needed and keeps spare ones. A segment the system has no memory for is reported to the caller; a
// failed switch of stacks leaves no way on and ends the process with a message.

#include <cstddef>
#include <exception>
#include <optional>

namespace kestrix {

// A mapped segment; its usable bytes start at `base`, above the guard page.
struct StackSegment {
  void* mapping = nullptr;
  char* base = nullptr;
};

// A fresh segment with `size` usable bytes, or nothing when the system has no memory for it.
std::optional<StackSegment> map_stack_segment(std::size_t size) noexcept;
// Unmaps a segment that map_stack_segment made with the same `size`.
void unmap_stack_segment(const StackSegment& segment, std::size_t size) noexcept;

// Runs fn(context) on the segment (of `size` usable bytes) and returns when it is done, with the
// exception fn threw, if any, carried back for the caller to rethrow.
std::exception_ptr run_on_stack_segment(const StackSegment& segment, std::size_t size, void (*fn)(void*),
                                        void* context);

}  // namespace kestrix
