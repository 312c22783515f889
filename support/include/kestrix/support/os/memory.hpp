#pragma once

// Blocks of memory aligned to a huge page, straight from the C library's heap, for containers too
// large for the ordinary heap. Keeping freed blocks for reuse is the caller's policy. And pages
// straight from the system, for scratch that must go back to it once used.

#include <cstddef>

namespace kestrix {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// A block of at least `bytes`, aligned to kHugePageSize, whose pages the system is asked to back
// with huge pages (its first touch then costs a few hundred faults instead of one per 4 KiB); null
// when there is no memory for it.
void* allocate_huge_page_block(std::size_t bytes) noexcept;

// The usable size of a block from allocate_huge_page_block.
std::size_t huge_page_block_size(void* block) noexcept;

// Gives a block from allocate_huge_page_block back to the heap.
void release_huge_page_block(void* block) noexcept;

// Zeroed pages of at least `bytes`, mapped for this caller alone and given back to the system by
// unmap_pages, never kept by a heap; null when there is no memory for them.
void* map_pages(std::size_t bytes) noexcept;
// Gives pages from map_pages, of the same `bytes`, back to the system.
void unmap_pages(void* pages, std::size_t bytes) noexcept;

}  // namespace kestrix
