#include "commons/pkg/core/block_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace ov {
namespace {

// Blocks of every size class and beyond are usable to their full size, aligned, and
// handed out again after being freed; one freed on another thread is taken there.
TEST(BlockCache, BlocksAreUsableReusedAndMayBeFreedOnAnotherThread) {
  for (std::size_t size : {1, 16, 63, 64, 65, 700, 2047, 2048, 2049, 100000}) {
    void* a = AllocateSmallBlock(size);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u) << size;
    std::memset(a, 0xab, size);
    FreeSmallBlock(a, size);
    void* b = AllocateSmallBlock(size);
#if !defined(__SANITIZE_ADDRESS__)
    if (size <= 2048) {
      EXPECT_EQ(a, b) << size;  // from the free list
    }
#endif
    FreeSmallBlock(b, size);
  }

  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(AllocateSmallBlock(200));
  std::thread other([&] {
    for (void* b : blocks) FreeSmallBlock(b, 200);
    void* again = AllocateSmallBlock(200);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(again, blocks.back());  // the last freed on this thread comes first
#endif
    FreeSmallBlock(again, 200);
  });
  other.join();
}

}  // namespace
}  // namespace ov
