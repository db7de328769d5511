// Channel<T>: a bounded queue with close, for handing values from one component's
// threads to another's through a buffer of N (Go's buffered channel).
//
// Senders block while the buffer is full; receivers block while it is empty. Close()
// ends sending for good and wakes everybody: a send on a closed channel fails (the
// value stays with the caller), receivers first drain what is buffered and then get
// std::nullopt. The capacity is at least 1: there is no unbuffered (rendezvous) mode,
// a capacity of 0 is taken as 1.
//
// Thread-safety: every method may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "commons/pkg/core/context.h"

namespace ov {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Adds a value, waiting while the buffer is full. False when the channel is (or gets)
  // closed; the value is then not consumed.
  template <typename U = T>
    requires std::constructible_from<T, U&&>
  bool Send(U&& value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return closed_ || queue_.size() < capacity_; });
    return PushLocked(lock, std::forward<U>(value));
  }

  // Like Send, and also gives up (false, value not consumed) when `ctx` ends first.
  template <typename U = T>
    requires std::constructible_from<T, U&&>
  bool Send(const Context& ctx, U&& value) {
    CancelRegistration wake;  // destroyed after the lock is released (its callback locks)
    bool armed = false;
    std::unique_lock lock(mu_);
    while (!closed_ && queue_.size() >= capacity_) {
      if (ctx.IsDone()) return false;
      if (armed) {
        not_full_.wait(lock);
      } else {
        ArmWake(lock, ctx, wake);  // the lock was released: check again before waiting
        armed = true;
      }
    }
    if (ctx.IsDone()) return false;
    return PushLocked(lock, std::forward<U>(value));
  }

  // Adds a value when there is room right now. False when full or closed (the value is
  // then not consumed).
  template <typename U = T>
    requires std::constructible_from<T, U&&>
  bool TrySend(U&& value) {
    std::unique_lock lock(mu_);
    if (!closed_ && queue_.size() >= capacity_) return false;
    return PushLocked(lock, std::forward<U>(value));
  }

  // Takes the oldest value, waiting while the buffer is empty; nullopt once the channel
  // is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    return PopLocked(lock);
  }

  // Like Receive, and also returns nullopt as soon as `ctx` has ended (even when values
  // are buffered: a finished consumer stops at once). Tell the cases apart with
  // ctx.Err() and closed().
  std::optional<T> Receive(const Context& ctx) {
    CancelRegistration wake;  // destroyed after the lock is released (its callback locks)
    bool armed = false;
    std::unique_lock lock(mu_);
    while (!closed_ && queue_.empty()) {
      if (ctx.IsDone()) return std::nullopt;
      if (armed) {
        not_empty_.wait(lock);
      } else {
        ArmWake(lock, ctx, wake);  // the lock was released: check again before waiting
        armed = true;
      }
    }
    if (ctx.IsDone()) return std::nullopt;
    return PopLocked(lock);
  }

  // Takes the oldest value when there is one right now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // Like Receive, and also returns nullopt when nothing arrived within `timeout`.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, until, [this] { return closed_ || !queue_.empty(); });
    return PopLocked(lock);
  }

  // Ends sending and wakes all waiters. Closing twice does nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Number of buffered values.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Pushes when open and there is room (checked by the caller); releases the lock.
  template <typename U>
  bool PushLocked(std::unique_lock<std::mutex>& lock, U&& value) {
    if (closed_) return false;
    queue_.emplace_back(std::forward<U>(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Pops the oldest value if any; releases the lock.
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  // Before the first wait of a context-aware call: registers a callback that wakes the
  // waiters when `ctx` ends (runs at once when it has ended already).
  void ArmWake(std::unique_lock<std::mutex>& lock, const Context& ctx,
               CancelRegistration& wake) {
    lock.unlock();
    wake = ctx.OnCancel([this] { WakeAll(); });
    lock.lock();
  }

  void WakeAll() {
    // Taking the lock orders the wake-up after a waiter's check of the context.
    { std::lock_guard lock(mu_); }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace ov
