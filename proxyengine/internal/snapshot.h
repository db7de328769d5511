// SnapshotCell<T>: an immutable value swapped without a lock on the read path.
//
// std::atomic<std::shared_ptr> takes a lock in libstdc++ 12, so readers on the request
// path keep a per-thread cached shared_ptr and compare it against an atomic generation
// counter: a read is one atomic load plus a shared_ptr copy; only the first read after a
// Store takes the mutex. Threads that registered a slot (the engine's I/O threads) use
// the cache; other threads read under the mutex.
//
// Thread-safety: Store and Load may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ov::proxyengine::internal {

inline constexpr int kMaxThreadSlots = 256;

// The calling thread's slot index, or -1 when it has none.
int CurrentThreadSlot();
// Gives the calling thread a slot (I/O threads call it when they start); -1 when all
// slots are taken.
int AcquireThreadSlot();
// Returns the calling thread's slot (when it ends).
void ReleaseThreadSlot();

template <typename T>
class SnapshotCell {
 public:
  SnapshotCell() : slots_(new Slot[kMaxThreadSlots]) {}
  explicit SnapshotCell(std::shared_ptr<const T> initial) : SnapshotCell() {
    current_ = std::move(initial);
  }

  void Store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(current_, std::move(value));
      generation_.fetch_add(1, std::memory_order_release);
    }
  }

  std::shared_ptr<const T> Load() const {
    int slot = CurrentThreadSlot();
    if (slot < 0) {
      std::lock_guard lock(mu_);
      return current_;
    }
    Slot& s = slots_[slot];
    std::uint64_t gen = generation_.load(std::memory_order_acquire);
    if (s.generation != gen) {
      std::lock_guard lock(mu_);
      s.value = current_;
      s.generation = generation_.load(std::memory_order_relaxed);
    }
    return s.value;
  }

 private:
  struct alignas(64) Slot {
    std::uint64_t generation = ~std::uint64_t{0};
    std::shared_ptr<const T> value;
  };
  mutable std::mutex mu_;
  std::shared_ptr<const T> current_;
  std::atomic<std::uint64_t> generation_{0};
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace ov::proxyengine::internal
