#pragma once

// The heap behind the fixed-layout containers. Outside the sanitizers it is oneTBB's scalable
// allocator: containers made on one worker are often released on another (an 'each' loop's
// outputs, a wave's results), and the C library's heap pays a contended arena for every such
// release, while the scalable allocator hands the block back to its owner's free list. The
// sanitizers keep the C library's heap, which they watch.

#include <cstddef>
#include <cstdlib>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KESTRIX_SCALABLE_HEAP 1
#include <oneapi/tbb/scalable_allocator.h>
#endif

namespace kestrix::heap {

inline void* allocate(std::size_t bytes) noexcept {
#if defined(KESTRIX_SCALABLE_HEAP)
  return scalable_malloc(bytes);
#else
  return std::malloc(bytes);
#endif
}

inline void* allocate_zeroed(std::size_t bytes) noexcept {
#if defined(KESTRIX_SCALABLE_HEAP)
  return scalable_calloc(1, bytes);
#else
  return std::calloc(1, bytes);
#endif
}

inline void* reallocate(void* memory, std::size_t bytes) noexcept {
#if defined(KESTRIX_SCALABLE_HEAP)
  return scalable_realloc(memory, bytes);
#else
  return std::realloc(memory, bytes);
#endif
}

inline void release(void* memory) noexcept {
#if defined(KESTRIX_SCALABLE_HEAP)
  scalable_free(memory);
#else
  std::free(memory);
#endif
}

}  // namespace kestrix::heap
