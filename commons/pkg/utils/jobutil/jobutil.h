// Retries and cancellable waits: one behaviour for every wait of a service.
//
//   RetryWithContext  runs a named operation again and again at a fixed interval until it
//                     succeeds, fails with a NonRetryableError, or the Context ends;
//   DoWithContext     runs an operation on a thread of its own and stops waiting for it
//                     when the Context ends;
//   SleepWithContext  sleeps in steps and stops when the Context ends.
//
// An operation that is still running when its Context ends is not interrupted: it runs
// to its end in the background and its result is dropped. That is why operations take
// everything they use by value (or through shared ownership); the job thread is detached
// because nobody may wait for it. Operations should watch their Context.
//
// Thread-safety: all functions may be called from any thread; the operation runs on
// another thread than the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/utils/jobutil/sleeper.h"

namespace ov::jobutil {

// An operation of a job: gets the job's Context, returns a value or an error.
template <typename T>
using Operation = std::function<Result<T>(const Context&)>;

// An error that ends a retry at once. Its text is the cause's; RetryWithContext returns
// the cause itself. Wrapping it (ov::Wrap) keeps it recognisable.
Error NonRetryableError(const Error& cause);
// True when `err` is, or wraps, a NonRetryableError.
bool IsNonRetryableError(const Error& err);
// The cause carried by the NonRetryableError in `err`'s chain; `err` itself when there
// is none.
Error NonRetryableCause(const Error& err);

namespace internal {
// Runs `work` on a new thread and waits until it has finished or `ctx` has ended. Ok when
// it finished; the Context's error when that ended first (the work goes on in the
// background); "panic: <what>" when the work threw.
Status RunUntilDone(const Context& ctx, std::move_only_function<void(const Context&)> work);

// The retry loop behind RetryWithContext; `attempt` keeps the value of a success itself.
Status Retry(const Context& ctx, const log::TraceLogger& logger, const std::string& name,
             std::chrono::nanoseconds interval, std::function<Status(const Context&)> attempt,
             std::shared_ptr<const Sleeper> sleeper);
}  // namespace internal

// Runs `op` with `ctx` on a thread of its own. Returns its result, or the Context's
// error ("context canceled", "context deadline exceeded") as soon as the Context ends.
template <typename T>
Result<T> DoWithContext(const Context& ctx, Operation<T> op) {
  auto slot = std::make_shared<std::optional<Result<T>>>();
  Status done = internal::RunUntilDone(
      ctx, [slot, op = std::move(op)](const Context& c) { slot->emplace(op(c)); });
  if (!done) return Unexpected(std::move(done).error());
  return std::move(**slot);
}

// Runs `op` until it succeeds, with `interval` between a failure and the next attempt,
// each attempt logged at trace level under `name`:
//   "[name] running retry attempt #N", "[name] finished successfully at retry attempt #N",
//   "[name] operation attempt #N failed. retrying in 1s. current error: ...",
//   "[name] operation attempt #N failed with fatal error. current error: ...".
// A NonRetryableError ends the retries with its cause. When the retries end by a failure
// after an earlier retryable one (the Context ended, or a NonRetryableError came), the
// error reads "<failure>. last error: <last retryable error>", keeps the failure's kind
// and wraps the last retryable error. An ended Context never runs the operation.
template <typename T>
Result<T> RetryWithContext(const Context& ctx, const log::TraceLogger& logger,
                           const std::string& name, std::chrono::nanoseconds interval,
                           Operation<T> op,
                           std::shared_ptr<const Sleeper> sleeper = RealSleeper()) {
  auto value = std::make_shared<std::optional<Result<T>>>();
  Status done = internal::Retry(
      ctx, logger, name, interval,
      [value, op = std::move(op)](const Context& c) -> Status {
        Result<T> r = op(c);
        if (!r) return Unexpected(std::move(r).error());
        value->emplace(std::move(r));
        return Ok();
      },
      std::move(sleeper));
  if (!done) return Unexpected(std::move(done).error());
  return std::move(**value);
}

// Sleeps `total` in steps of at most `interval`, and returns the Context's error as soon
// as the Context has ended (a step ends early then). A total of zero or less returns Ok
// at once, whatever the Context. An interval below 10 ms is a programming error: panics
// with "invalid interval: 5ms; must be at least 10ms".
Status SleepWithContext(const Context& ctx, std::chrono::nanoseconds total,
                        std::chrono::nanoseconds interval,
                        const Sleeper& sleeper = *RealSleeper());

}  // namespace ov::jobutil
