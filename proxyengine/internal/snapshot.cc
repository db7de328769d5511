/*
 * Gives each thread that asks for one a distinct slot index below kMaxThreadSlots. The index is
 * cached in a thread-local and tracked in a mutex-guarded bitset.
 */
#include "proxyengine/internal/snapshot.h"

#include <bitset>

namespace ov::proxyengine::internal {
namespace {
thread_local int t_slot = -1;
std::mutex g_slots_mu;
std::bitset<kMaxThreadSlots> g_used;
}  // namespace

int CurrentThreadSlot() { return t_slot; }

int AcquireThreadSlot() {
  if (t_slot >= 0) return t_slot;
  std::lock_guard lock(g_slots_mu);
  for (int i = 0; i < kMaxThreadSlots; ++i) {
    if (!g_used[i]) {
      g_used[i] = true;
      t_slot = i;
      return i;
    }
  }
  // With every slot taken, the thread stays slotless and SnapshotCell reads under its mutex.
  return -1;
}

void ReleaseThreadSlot() {
  if (t_slot < 0) return;
  std::lock_guard lock(g_slots_mu);
  g_used[t_slot] = false;
  t_slot = -1;
}

}  // namespace ov::proxyengine::internal
