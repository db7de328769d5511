/*
 * Runs work on a detached thread and waits until it finishes or the context ends, turning thrown
 * exceptions into errors. Retry runs attempts there until one succeeds, one fails non-retryably,
 * or the context ends. It sleeps between tries and adds the newest retryable failure to the final
 * error. Non-retryable errors are marked by their kind and unwrapped to their cause.
 */
#include "commons/pkg/utils/jobutil/jobutil.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "commons/pkg/core/duration.h"
#include "commons/pkg/utils/panicutil.h"

namespace ov::jobutil {
namespace {

// Where the job thread leaves word that it has finished; shared with the waiting caller,
// who may be gone by then.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  // Set once by the job thread under mu; the waiter reads it under the same lock.
  bool finished = false;
  std::optional<Error> panic;
};

// The newest retryable failure of a retry loop.
struct LastError {
  std::mutex mu;
  std::optional<Error> err;
};

Error JoinWithLast(const Error& failure, const Error& last) {
  // Keeps the failure's kind and takes the last error as cause, with the text "F. last error: L".
  return Error(failure.message() + ". last error: " + last.message(), last, failure.kind());
}

Status RetryLoop(const Context& c, const log::TraceLogger& logger, const std::string& name,
                 std::chrono::nanoseconds interval,
                 const std::function<Status(const Context&)>& attempt, const Sleeper& sleeper,
                 LastError& last) {
  const std::string interval_text = FormatDuration(interval);
  // The condition is checked before each attempt, so the final return is reached only when the
  // context ended before the first attempt.
  for (int n = 1; !c.IsDone(); ++n) {
    logger.Tracefc(c, "[%s] running retry attempt #%d", name, n);
    Status result = attempt(c);
    if (result) {
      logger.Tracefc(c, "[%s] finished successfully at retry attempt #%d", name, n);
      return Ok();
    }
    const Error& err = result.error();
    if (IsNonRetryableError(err)) {
      logger.Tracefc(c, "[%s] operation attempt #%d failed with fatal error. current error: %s",
                     name, n, err);
      return Unexpected(NonRetryableCause(err));
    }
    logger.Tracefc(c, "[%s] operation attempt #%d failed. retrying in %s. current error: %s",
                   name, n, interval_text, err);
    {
      // Locked because Retry reads it on the caller's thread, possibly while this loop still runs
      // after the wait ended on the context.
      std::lock_guard lock(last.mu);
      last.err = err;
    }
    sleeper.Sleep(c, interval);
    // A context that ended during the sleep stops the loop without another attempt.
    if (c.IsDone()) return Unexpected(*c.Err());
  }
  return Unexpected(*c.Err());
}

}  // namespace

Error NonRetryableError(const Error& cause) {
  return Error(cause.message(), cause, ErrorKind::kNonRetryable);
}

bool IsNonRetryableError(const Error& err) { return err.Is(ErrorKind::kNonRetryable); }

Error NonRetryableCause(const Error& err) {
  // ov::Wrap keeps the kind of what it wraps, so the wrappers above the NonRetryableError
  // carry its kind too: the innermost error of that kind that has a cause is the one.
  const Error* found = nullptr;
  // Example: Wrap(Wrap(NonRetryableError(E))) has three links of that kind with causes; the last
  // one found is the innermost, and its cause E is returned. With none found, err itself is
  // returned.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kNonRetryable && e->cause() != nullptr) found = e;
  }
  return found != nullptr ? *found->cause() : err;
}

namespace internal {

Status RunUntilDone(const Context& ctx, std::move_only_function<void(const Context&)> work) {
  auto completion = std::make_shared<Completion>();
  // The thread owns its copies of completion, context and work, so it can keep running after this
  // call returns on a cancelled context.
  std::thread([completion, ctx, work = std::move(work)]() mutable {
    pthread_setname_np(pthread_self(), "ov-job");
    std::optional<Error> panic;
    try {
      work(ctx);
    } catch (const std::exception& e) {
      panic.emplace(std::string("panic: ") + e.what());
    } catch (...) {
      panic.emplace("panic: unknown exception");
    }
    std::lock_guard lock(completion->mu);
    completion->finished = true;
    completion->panic = std::move(panic);
    completion->cv.notify_all();
  }).detach();

  // The callback locks: register it before taking the lock (it runs at once, on this
  // thread, when the context has already ended).
  CancelRegistration wake = ctx.OnCancel([completion] {
    std::lock_guard lock(completion->mu);
    completion->cv.notify_all();
  });
  std::unique_lock lock(completion->mu);
  completion->cv.wait(lock, [&] { return completion->finished || ctx.IsDone(); });
  if (completion->finished) {
    if (completion->panic) return Unexpected(*completion->panic);
    return Ok();
  }
  lock.unlock();  // `wake` must be destroyed without the lock held
  return Unexpected(*ctx.Err());
}

Status Retry(const Context& ctx, const log::TraceLogger& logger, const std::string& name,
             std::chrono::nanoseconds interval, std::function<Status(const Context&)> attempt,
             std::shared_ptr<const Sleeper> sleeper) {
  auto last = std::make_shared<LastError>();
  auto outcome = std::make_shared<std::optional<Status>>();
  // last and outcome are shared because the job thread may still write them after Retry returns.
  Status done = RunUntilDone(ctx, [=, attempt = std::move(attempt)](const Context& c) mutable {
    outcome->emplace(RetryLoop(c, logger, name, interval, attempt, *sleeper, *last));
  });
  // When the job finished, outcome holds the loop's result; otherwise done carries the panic or
  // the context error.
  Status failure = done ? std::move(**outcome) : std::move(done);
  if (failure) return Ok();
  std::lock_guard lock(last->mu);
  // With no retryable failure seen, the failure is returned unchanged.
  if (!last->err) return failure;
  return Unexpected(JoinWithLast(failure.error(), *last->err));
}

}  // namespace internal

Status SleepWithContext(const Context& ctx, std::chrono::nanoseconds total,
                        std::chrono::nanoseconds interval, const Sleeper& sleeper) {
  if (interval < std::chrono::milliseconds(10)) {
    panicutil::Panic("invalid interval: " + FormatDuration(interval) +
                     "; must be at least 10ms");
  }
  const Clock& clock = sleeper.clock();
  const auto start = clock.SteadyNow();
  // Elapsed time is read from the sleeper's clock, so a fake clock drives this loop in tests.
  for (auto elapsed = clock.SteadyNow() - start; elapsed < total;
       elapsed = clock.SteadyNow() - start) {
    // Example: a total of 25ms with a 10ms interval sleeps 10, 10 and 5ms if the clock advances by
    // each sleep; a total of zero or less returns Ok without sleeping.
    auto step = std::min<std::chrono::nanoseconds>(interval, total - elapsed);
    if (step > std::chrono::nanoseconds::zero()) sleeper.Sleep(ctx, step);
    if (ctx.IsDone()) return Unexpected(*ctx.Err());
  }
  return Ok();
}

}  // namespace ov::jobutil
