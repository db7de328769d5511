// Awaiting Asio coroutines from handler Tasks.
//
// A coroutine handler runs on its connection's I/O thread; when it needs an Asio
// operation (a timer, an Asio-based client) it wraps it in an asio::awaitable and awaits
// that through Await, which runs it on the same thread's executor:
//
//   co_await ov::web::Await(AsyncGet(redis, key));
//
// Every coroutine here is spawned with SpawnCompletion's contract: the result, or the
// exception, goes back to the awaiting Task; nothing is dropped.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "commons/pkg/web/task.h"

namespace ov::web {

// The executor of the calling thread's server loop; throws std::logic_error on any
// other thread.
boost::asio::any_io_executor CurrentExecutor();

namespace bridge_internal {

template <typename T>
struct AsioAwaiter {
  boost::asio::awaitable<T> op;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto ex = CurrentExecutor();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(ex, std::move(op), [this, h](std::exception_ptr e) {
        error = e;
        h.resume();
      });
    } else {
      boost::asio::co_spawn(ex, std::move(op), [this, h](std::exception_ptr e, T v) {
        error = e;
        if (!e) value.emplace(std::move(v));
        h.resume();
      });
    }
  }
  T await_resume() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

}  // namespace bridge_internal

// Runs `op` on the current loop and delivers its result (or exception) to the Task.
template <typename T>
Task<T> Await(boost::asio::awaitable<T> op) {
  co_return co_await bridge_internal::AsioAwaiter<T>{std::move(op), nullptr, std::nullopt};
}

}  // namespace ov::web
