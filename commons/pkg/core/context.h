// Context: request-scoped values, cancellation and deadlines.
//
// A Context is an immutable, cheaply copied handle (two shared pointers) on a chain of
// keyed values and on the nearest cancellation scope. Deriving a context never changes
// the parent: WithValue adds a value, WithCancel/WithTimeout/WithDeadline open a child
// scope that ends when its cancel function is called, its deadline passes or its parent
// ends, and WithoutCancel keeps the values but drops cancellation and deadline.
//
// Thread-safety: a Context, its DoneSignal and its CancelFunc may be used from any
// number of threads at once. Values are stored once and never changed; what a lookup
// returns stays valid for as long as the caller holds a Context that contains it.
//
// Deadlines are served by one process-wide timer thread ("ov-ctx-timer"); cancellation
// callbacks registered with OnCancel run on the thread that ends the scope (the caller
// of the cancel function, the thread cancelling a parent, or the timer thread), so
// they must be short and must not block.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commons/pkg/core/error.h"

namespace ov {

class Context;

namespace context_internal {
class CancelState;
struct CallbackNode;
struct ValueNode;
struct Access;  // the implementation's way into the private parts below
// Backs the typed WithValue; not for direct use.
Context WithTypedValue(const Context& parent, const void* key, std::string_view name,
                       std::any value);
}  // namespace context_internal

// A typed context key. Its address identifies it, so define keys with static storage
// duration (`inline const ContextKey<Span> kSpanKey{"span"};`); two keys never collide,
// even with the same name. The name only serves diagnostics.
template <typename T>
class ContextKey {
 public:
  constexpr explicit ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// The error of a context ended by its cancel function (or a parent's): "context canceled".
const Error& ErrCanceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& ErrDeadlineExceeded();

// Unregisters an OnCancel callback when destroyed. After the destructor returns the
// callback is not running and will never run; when it is running on another thread,
// the destructor waits for it (so never destroy a registration while holding a lock
// that the callback takes). Destroying it from inside its own callback is allowed.
// An empty registration (the callback already ran at registration, or was dropped
// because the context cannot end) does nothing.
class CancelRegistration {
 public:
  CancelRegistration() noexcept;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

  // Unregisters now (same contract as the destructor).
  void Reset();

 private:
  friend struct context_internal::Access;
  explicit CancelRegistration(std::unique_ptr<context_internal::CallbackNode> node);
  std::unique_ptr<context_internal::CallbackNode> node_;
};

// The waitable "done" side of a context. A signal of a context that cannot be cancelled
// (Background, WithoutCancel) never fires.
class DoneSignal {
 public:
  DoneSignal() = default;

  // True once the context has ended.
  bool IsDone() const;
  // Blocks until the context has ended (forever for a context that cannot end).
  void Wait() const;
  // Blocks until the context has ended or `timeout` has passed; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context has ended or the time `until` is reached; true when it ended.
  bool WaitUntil(std::chrono::steady_clock::time_point until) const;

 private:
  friend struct context_internal::Access;
  explicit DoneSignal(std::shared_ptr<context_internal::CancelState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<context_internal::CancelState> state_;
};

// Ends the context it was returned with (kCanceled), and with it every context derived
// from it. Calling it again, or after the context ended otherwise, does nothing. It does
// not keep the context alive: once no Context of the scope is left it has nothing to end.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct context_internal::Access;
  explicit CancelFunc(std::weak_ptr<context_internal::CancelState> state)
      : state_(std::move(state)) {}
  std::weak_ptr<context_internal::CancelState> state_;
};

class Context {
 public:
  // The background context: no values, never cancelled, no deadline.
  Context() = default;

  // The innermost value stored under the text key, or nullptr.
  const std::any* Value(std::string_view key) const;

  // The innermost value stored under the text key when it holds a T; nullptr when there
  // is none or when the innermost one holds another type (an outer value is not used).
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // The innermost value stored under the typed key, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindTyped(&key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // The waitable end of this context.
  const DoneSignal& Done() const { return done_; }
  // Shorthand for Done().IsDone().
  bool IsDone() const { return done_.IsDone(); }
  // Why the context ended (ErrCanceled or ErrDeadlineExceeded); nullopt while it runs.
  std::optional<Error> Err() const;
  // The time at which the context ends by itself, if any (inherited from parents).
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Registers `callback` to run once when the context ends; runs it at once, on the
  // calling thread, when it has already ended. For a context that cannot end the
  // callback is dropped. Callbacks of one context run in registration order (children
  // derived from it count as callbacks registered at their creation); a callback must
  // not throw. The returned handle unregisters on destruction.
  [[nodiscard]] CancelRegistration OnCancel(std::move_only_function<void()> callback) const;

 private:
  friend struct context_internal::Access;

  const std::any* FindTyped(const void* key) const;

  std::shared_ptr<const context_internal::ValueNode> values_;
  DoneSignal done_;  // empty: never ends
};

// The root context: no values, never cancelled, no deadline.
inline Context Background() { return Context(); }

// A child carrying `value` under the text key (shadowing an outer value of that key).
Context WithValue(const Context& parent, std::string key, std::any value);

// A child carrying `value` (converted to T) under the typed key.
template <typename T, typename V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return context_internal::WithTypedValue(
      parent, &key, key.name(), std::any(std::in_place_type<T>, std::forward<V>(value)));
}

// A child that ends when the returned function is called or when the parent ends.
// A child of an already ended parent is ended at once, with the parent's error.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// Like WithCancel, and the child also ends with ErrDeadlineExceeded at `deadline`.
// A child never outlives its parent: a later deadline than the parent's is not used.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);

// WithDeadline(parent, now + timeout).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout);

// A context with the parent's values that is never cancelled and has no deadline, for
// work that must outlive the request that started it (heartbeats, background flushes).
Context WithoutCancel(const Context& parent);

}  // namespace ov
