/*
 * Hands out memory from two sources that must not be mixed: heap blocks go back through free,
 * mapped pages through munmap with their size.
 */
#include "kestrix/support/os/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>

namespace kestrix {

void* allocate_huge_page_block(std::size_t bytes) noexcept {
  void* block = nullptr;
  if (posix_memalign(&block, kHugePageSize, bytes) != 0) return nullptr;
  // Only a hint: if the kernel declines, the block still works with ordinary pages.
  madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}

// May be more than the bytes asked for.
std::size_t huge_page_block_size(void* block) noexcept {
  return malloc_usable_size(block);
}

void release_huge_page_block(void* block) noexcept {
  std::free(block);
}

void* map_pages(std::size_t bytes) noexcept {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_pages(void* pages, std::size_t bytes) noexcept {
  munmap(pages, bytes);
}

}  // namespace kestrix
