// Small blocks from per-thread free lists of a few size classes (multiples of 64 bytes
// up to 2 KiB; larger blocks go to the general allocator). For objects that the request
// path makes and drops at a high rate (coroutine frames, protocol-library buffers), so
// that the general allocator stays out of it.
//
// Thread-safety: each thread has its own lists. A block may be freed on another thread
// than the one that allocated it; it then joins that thread's lists. Each list keeps at
// most a few hundred blocks, the rest go back to the general allocator. Sanitizer
// builds do not cache (a use after free stays visible).
#pragma once

#include <cstddef>

namespace ov {

// A block of at least `size` bytes, aligned like malloc's. Throws std::bad_alloc.
void* AllocateSmallBlock(std::size_t size);
// Gives back a block of AllocateSmallBlock; `size` is the size it was asked for.
void FreeSmallBlock(void* block, std::size_t size) noexcept;

}  // namespace ov
