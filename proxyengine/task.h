// Task<T>: the coroutine type of the engine's request path.
//
// Handlers and middlewares are coroutines returning Task<>. A Task is lazy: calling the
// coroutine only creates its frame; the body runs when the Task is awaited, and the
// awaiting coroutine resumes by symmetric transfer when the body has finished (no
// executor hop, no allocation beyond the frame). A value or an exception of the body is
// delivered to the awaiter. A Task owns its frame; it may be moved, not copied, and
// awaited once.
//
// A request's tasks run on the I/O thread of its connection; I/O awaiters resume them
// there. Start() runs a top-level task without an awaiter and reports an exception that
// escapes it instead of swallowing it.
//
// This header is free of Asio, so middleware code compiles fast.
//
// Thread-safety: a Task is resumed by one thread at a time and is not shared.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ov::proxyengine {

template <typename T = void>
class Task;

namespace task_internal {

class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
      auto continuation = h.promise().continuation_;
      return continuation ? continuation : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  void set_continuation(std::coroutine_handle<> c) noexcept { continuation_ = c; }
  void Rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::coroutine_handle<> continuation_;
  std::exception_ptr error_;
};

template <typename T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value_.emplace(std::forward<U>(v));
  }
  T Take() {
    Rethrow();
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
  void Take() { Rethrow(); }
};

}  // namespace task_internal

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_internal::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(h_); }

  // Awaiting runs the body; the awaiter resumes when it finishes.
  bool await_ready() const noexcept { return !h_ || h_.done(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().set_continuation(awaiting);
    return h_;
  }
  T await_resume() { return h_.promise().Take(); }

  // For Start(): releases the frame to the caller.
  Handle Release() noexcept { return std::exchange(h_, {}); }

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

// The frame that Start() runs: eager, destroys itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }  // the body catches all
  };
};
}  // namespace task_internal

// Called with the name of a started task whose body ended by an exception. The engine
// installs a reporter that logs and counts it (see SetTaskFailureReporter).
using TaskFailureReporter = void (*)(std::string_view where, std::exception_ptr error) noexcept;
void SetTaskFailureReporter(TaskFailureReporter reporter) noexcept;
void ReportTaskFailure(std::string_view where, std::exception_ptr error) noexcept;
// Failures reported since the process started.
unsigned long TaskFailureCount() noexcept;

namespace task_internal {
template <typename T>
Detached RunDetached(Task<T> task, std::string_view where) {
  try {
    co_await std::move(task);
  } catch (...) {
    ReportTaskFailure(where, std::current_exception());
  }
}
}  // namespace task_internal

// Runs `task` now on the calling thread until its first suspension; it goes on where its
// awaiters resume it. `where` is a literal naming the task for failure reports.
template <typename T>
void Start(Task<T> task, std::string_view where) {
  task_internal::RunDetached(std::move(task), where);
}

}  // namespace ov::proxyengine
