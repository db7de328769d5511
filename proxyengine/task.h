// Task<T>: the coroutine type of the engine's request path, ov::Task
// (commons/pkg/core/task.h).
//
// Handlers and middlewares are coroutines returning Task<>. A Task is lazy: calling the
// coroutine only creates its frame; the body runs when the Task is awaited, and the
// awaiting coroutine resumes by symmetric transfer when the body has finished (no
// executor hop, no allocation beyond the frame, which comes from a per-thread free list).
// A value or an exception of the body is delivered to the awaiter. A Task owns its frame;
// it may be moved, not copied, and awaited once.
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
#include <string_view>

#include "commons/pkg/core/task.h"

namespace ov::proxyengine {

using ov::Task;

namespace task_internal {

// The frame that Start() runs: eager, destroys itself at its end.
struct Detached {
  struct promise_type : ov::task_internal::PooledFrame {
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
