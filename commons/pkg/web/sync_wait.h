// SyncWait: runs a Task to its end on the calling thread and returns its result.
//
// For tests and for the few places outside any server that must drive a handler
// (support tooling). The Task may suspend and be resumed on another thread; the caller
// then blocks until it finishes. Never call it on an I/O thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "commons/pkg/web/task.h"

namespace ov::web {

template <typename T>
T SyncWait(Task<T> task) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    static void Notify(void* self) noexcept {
      auto* w = static_cast<Waiter*>(self);
      std::lock_guard lock(w->mu);
      w->done = true;
      w->cv.notify_all();
    }
  } waiter;
  task.SetOnDone(&Waiter::Notify, &waiter);
  task.Start();
  std::unique_lock lock(waiter.mu);
  waiter.cv.wait(lock, [&] { return waiter.done; });
  return task.Result();
}

}  // namespace ov::web
