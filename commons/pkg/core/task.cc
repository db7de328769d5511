/*
 * Hands out memory blocks from per-thread free lists in 64-byte size classes: AllocateFrame reuses
 * a cached block of the size's class or mallocs one, and FreeFrame pushes it onto the calling
 * thread's list, freeing it instead once that class holds 256. Sizes of zero or over 2 KiB use
 * global operator new and delete. FreeFrame needs the allocation's own size so the class matches.
 */
#include "commons/pkg/core/task.h"

#include <cstdlib>
#include <new>

namespace ov::task_internal {

namespace {

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 32;      // frames up to 2 KiB are cached
constexpr std::size_t kKeepPerClass = 256;

struct FreeBlock {
  FreeBlock* next;
};

class FrameCache {
 public:
  ~FrameCache() {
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

thread_local FrameCache cache;

}  // namespace

void* AllocateFrame(std::size_t size) {
  // Example: size 100 gives (100+63)/64-1 = 1, a 128-byte block; size 64 gives class 0.
  std::size_t cls = (size + kGranule - 1) / kGranule - 1;
  if (size == 0 || cls >= kClasses) return ::operator new(size);
  return cache.Allocate(cls);
}

void FreeFrame(void* frame, std::size_t size) noexcept {
  std::size_t cls = (size + kGranule - 1) / kGranule - 1;
  if (size == 0 || cls >= kClasses) {
    ::operator delete(frame);
    return;
  }
  cache.Free(frame, cls);
}

}  // namespace ov::task_internal
