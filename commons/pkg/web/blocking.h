// Blocking work off the I/O threads.
//
// The I/O threads of a server must never block: one slow database call would stall
// every connection of that thread. Blocking work runs on the server's WorkerPool, a
// fixed set of threads with a bounded queue. A handler registered as a plain function
// runs there as a whole; a coroutine handler or middleware hands over just the blocking
// part with
//
//   Result<Rows> rows = co_await RunBlocking([&] { return db.Query(...); });
//
// and resumes on its I/O thread when the work is done. Off an I/O thread (in a blocking
// handler, in tests) RunBlocking runs the work inline.
//
// When the queue is full RunBlocking throws PoolOverloaded, which the server answers
// with 503; a request never waits in an unbounded line.
//
// Thread-safety: WorkerPool's methods may be called from any thread.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "commons/pkg/web/task.h"

namespace ov::web {

// Thrown by RunBlocking when the worker pool's queue is full (answered 503).
class PoolOverloaded : public std::runtime_error {
 public:
  PoolOverloaded() : std::runtime_error("worker pool queue is full") {}
};

class WorkerPool {
 public:
  // One unit of work: fn(arg). Kept to two pointers so that queuing never allocates.
  struct Job {
    void (*fn)(void* arg) = nullptr;
    void* arg = nullptr;
  };

  // Starts `threads` threads (at least 1) named "<name>-wk<i>" (cut to 15 bytes) that
  // take jobs from a queue holding at most `max_queue` jobs (at least 1).
  WorkerPool(std::string name, std::size_t threads, std::size_t max_queue);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. False when the queue is full or the pool has stopped; the job then
  // does not run.
  bool TrySubmit(Job job);
  // Queues a callable (allocates its holder). False as above.
  bool TrySubmit(std::move_only_function<void()> fn);

  // Refuses new jobs, lets the threads finish every queued job, and joins them.
  // Idempotent; must not be called from a worker thread.
  void Stop();

  std::size_t threads() const;
  // Jobs waiting for a thread right now.
  std::size_t queued() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace blocking_internal {

// What an I/O thread offers to coroutines running on it: the pool for blocking work and
// a way back onto the thread.
class Loop {
 public:
  virtual ~Loop() = default;
  virtual WorkerPool& pool() = 0;
  // Resumes `h` on this loop's thread (queued behind whatever is ready there).
  virtual void Resume(std::coroutine_handle<> h) = 0;
};

// The loop of the calling I/O thread, or nullptr on any other thread.
Loop* CurrentLoop() noexcept;
// Installs `loop` as the calling thread's loop (the server does this on its I/O threads).
void SetCurrentLoop(Loop* loop) noexcept;

// Runs `work` on the worker pool of the current loop and resumes the awaiting coroutine
// on the loop afterwards; runs it inline when there is no loop. Lives in the awaiting
// coroutine's frame, so the queued job is just a pointer to it.
class OffloadAwaiter {
 public:
  // `work` must outlive the awaiter (it lives in the same coroutine frame).
  template <typename F>
  explicit OffloadAwaiter(F& work)
      : work_(&work), call_([](void* w) { (*static_cast<F*>(w))(); }) {}
  bool await_ready();
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume();

 private:
  static void RunJob(void* self);
  void* work_;
  void (*call_)(void*);
  Loop* loop_ = nullptr;
  std::coroutine_handle<> handle_;
  bool refused_ = false;
};

}  // namespace blocking_internal

// Runs fn() off the I/O thread and returns its result (or rethrows its exception) on the
// awaiting coroutine's thread. Throws PoolOverloaded when the pool's queue is full.
template <typename F, typename R = std::invoke_result_t<F&>>
Task<R> RunBlocking(F fn) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    auto work = [&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await blocking_internal::OffloadAwaiter(work);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    auto work = [&] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await blocking_internal::OffloadAwaiter(work);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace ov::web
