#include "commons/pkg/core/block_cache.h"

#include <cstdlib>
#include <new>

namespace ov {

namespace {

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 32;      // blocks up to 2 KiB are cached
constexpr std::size_t kKeepPerClass = 256;

struct FreeBlock {
  FreeBlock* next;
};

class BlockCache {
 public:
  ~BlockCache() {
    for (FreeBlock*& head : heads_) {
      while (head != nullptr) {
        FreeBlock* next = head->next;
        std::free(head);
        head = next;
      }
    }
  }

  void* Allocate(std::size_t cls) {
    if (FreeBlock* b = heads_[cls]) {
      heads_[cls] = b->next;
      --counts_[cls];
      return b;
    }
    void* p = std::malloc((cls + 1) * kGranule);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }

  void Free(void* p, std::size_t cls) noexcept {
    if (counts_[cls] >= kKeepPerClass) {
      std::free(p);
      return;
    }
    auto* b = static_cast<FreeBlock*>(p);
    b->next = heads_[cls];
    heads_[cls] = b;
    ++counts_[cls];
  }

 private:
  FreeBlock* heads_[kClasses] = {};
  std::size_t counts_[kClasses] = {};
};

thread_local BlockCache cache;

}  // namespace

// Under AddressSanitizer every block goes to the general allocator, so that a use after
// free of a cached object is caught rather than hidden by the reuse.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCache = false;
#else
constexpr bool kCache = true;
#endif

void* AllocateSmallBlock(std::size_t size) {
  std::size_t cls = (size + kGranule - 1) / kGranule - 1;
  if (!kCache || size == 0 || cls >= kClasses) return ::operator new(size);
  return cache.Allocate(cls);
}

void FreeSmallBlock(void* block, std::size_t size) noexcept {
  std::size_t cls = (size + kGranule - 1) / kGranule - 1;
  if (!kCache || size == 0 || cls >= kClasses) {
    ::operator delete(block);
    return;
  }
  cache.Free(block, cls);
}

}  // namespace ov
