// Task<T>: the coroutine type of request handlers and middlewares (the HTTP server
// framework and the reverse-proxy engine).
//
// A Task is lazy: calling a coroutine that returns a Task only creates its frame; the
// body runs when the Task is awaited (`co_await std::move(task)` or `co_await task`),
// and the awaiting coroutine resumes, by symmetric transfer, when the body has
// finished. A value or an exception of the body is delivered to the awaiter. A Task owns
// its frame and destroys it; it may be moved, not copied, and awaited once.
//
// Tasks of a request run on the I/O thread of its connection. In the HTTP server
// framework, a body that must block (a database call, file I/O) hands that work to the
// server's worker pool with `co_await RunBlocking(...)` (commons/pkg/web/blocking.h) and
// resumes on the I/O thread afterwards.
//
// This header is deliberately free of Asio so that handler code compiles fast; awaiting
// an Asio coroutine from a Task is in commons/pkg/web/asio_bridge.h.
//
// Thread-safety: a Task is not shared; it is resumed by one thread at a time.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "commons/pkg/core/block_cache.h"

namespace ov {

template <typename T = void>
class Task;

namespace task_internal {

// Called when a Task without an awaiting coroutine finishes (see Task::SetOnDone).
using DoneFn = void (*)(void* arg) noexcept;

// Coroutine frames come from per-thread free lists (block_cache.h): a request makes one
// frame per middleware and handler, so the general allocator stays out of the hot path.
// A frame may be freed on another thread than the one that made it.
struct PooledFrame {
  static void* operator new(std::size_t size) { return AllocateSmallBlock(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { FreeSmallBlock(frame, size); }
};

class PromiseBase : public PooledFrame {
 public:

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation_) return p.continuation_;
      if (p.done_fn_ != nullptr) p.done_fn_(p.done_arg_);
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  void set_continuation(std::coroutine_handle<> c) noexcept { continuation_ = c; }
  void set_on_done(DoneFn fn, void* arg) noexcept {
    done_fn_ = fn;
    done_arg_ = arg;
  }
  void RethrowIfFailed() {
    if (exception_) std::rethrow_exception(std::exchange(exception_, nullptr));
  }
  std::exception_ptr TakeException() noexcept { return std::exchange(exception_, nullptr); }

 private:
  std::coroutine_handle<> continuation_;
  DoneFn done_fn_ = nullptr;
  void* done_arg_ = nullptr;
  std::exception_ptr exception_;
};

template <typename T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <typename U>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) {
    value_.emplace(std::forward<U>(v));
  }
  T TakeValue() {
    RethrowIfFailed();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void TakeValue() { RethrowIfFailed(); }
};

}  // namespace task_internal

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_internal::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  // True when the Task holds a coroutine.
  bool valid() const noexcept { return static_cast<bool>(h_); }

  struct Awaiter {
    Handle h;
    bool await_ready() const noexcept { return !h || h.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
      h.promise().set_continuation(awaiting);
      return h;
    }
    T await_resume() { return h.promise().TakeValue(); }
  };
  Awaiter operator co_await() & noexcept { return Awaiter{h_}; }
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

  // Driving a Task from outside a coroutine (the server, SyncWait). Start runs the body
  // until it finishes or first suspends; done() tells which. SetOnDone, called after a
  // Start that left the Task suspended and before it is resumed again, arranges for
  // `fn(arg)` to be called on the thread that finishes it. Result() returns the value
  // or rethrows the exception of a finished Task.
  void Start() { h_.resume(); }
  bool done() const noexcept { return !h_ || h_.done(); }
  void SetOnDone(task_internal::DoneFn fn, void* arg) noexcept { h_.promise().set_on_done(fn, arg); }
  T Result() { return h_.promise().TakeValue(); }
  std::exception_ptr TakeException() noexcept { return h_.promise().TakeException(); }

 private:
  Handle h_;
};

namespace task_internal {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace task_internal

}  // namespace ov
