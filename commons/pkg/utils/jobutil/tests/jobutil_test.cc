/*
 * Checks the retry, cancellable-wait and stepped-sleep helpers, mostly over a FakeSleeper in
 * automatic mode. There virtual time passes instantly, and the fake clock shows exactly how long
 * the code waited. One test steps time by hand in manual mode. Counters and latches live in
 * shared_ptrs because an operation can outlive the call that ran it.
 */
#include "commons/pkg/utils/jobutil/jobutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>

#include "commons/pkg/utils/jobutil/tests/capture_logger.h"
#include "commons/pkg/utils/panicutil.h"

namespace ov::jobutil {
namespace {

using namespace std::chrono_literals;

// Automatic mode: every sleep advances the fake clock by its own length at once.
std::shared_ptr<FakeSleeper> AutoSleeper() {
  return std::make_shared<FakeSleeper>(FakeSleeper::Mode::kAutomatic);
}

TEST(RetryWithContextTest, RetriesUntilSuccessAtTheInterval) {
  testing::CaptureLogger log;
  auto sleeper = AutoSleeper();
  auto start = sleeper->clock().SteadyNow();
  auto calls = std::make_shared<std::atomic<int>>(0);
  Result<std::string> r = RetryWithContext<std::string>(
      Background(), log.logger, "keys", 1s,
      [calls](const Context&) -> Result<std::string> {
        if (++*calls < 3) return Unexpected("not yet");
        return std::string("done");
      },
      sleeper);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "done");
  // Two failures mean two 1s sleeps before the third attempt succeeds, so the clock is exactly 2s
  // later.
  EXPECT_EQ(sleeper->clock().SteadyNow() - start, 2s);
  EXPECT_EQ(log.sink->lines(),
            (std::vector<std::string>{
                "[TRACE] [keys] running retry attempt #1",
                "[TRACE] [keys] operation attempt #1 failed. retrying in 1s. current error: not yet",
                "[TRACE] [keys] running retry attempt #2",
                "[TRACE] [keys] operation attempt #2 failed. retrying in 1s. current error: not yet",
                "[TRACE] [keys] running retry attempt #3",
                "[TRACE] [keys] finished successfully at retry attempt #3",
            }));
}

TEST(RetryWithContextTest, ContextEndJoinsTheLastFailure) {
  auto sleeper = AutoSleeper();
  // A fake time-out: when an Advance passes 3500ms it ends by cancellation, not by a deadline.
  auto [ctx, cancel] = sleeper->WithTimeout(Background(), 3500ms);
  auto calls = std::make_shared<std::atomic<int>>(0);
  Status r = RetryWithContext<void>(
      ctx, log::TraceLogger(), "x", 1s,
      [calls](const Context&) -> Status {
        return Unexpected("failure " + std::to_string(++*calls), ErrorKind::kUnavailable);
      },
      sleeper);
  ASSERT_FALSE(r);
  // Attempts run at 0s, 1s, 2s and 3s. The sleep after the fourth moves the clock to 4s, past
  // 3500ms, which cancels the Context before a fifth attempt.
  EXPECT_EQ(*calls, 4);
  EXPECT_EQ(r.error().message(), "context canceled. last error: failure 4");
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(r.error().Is(ErrorKind::kUnavailable));  // wraps the last failure
}

TEST(RetryWithContextTest, RealDeadlineIsReportedWithTheLastFailure) {
  // Real time: the default RealSleeper and a real deadline, so the error kind is
  // kDeadlineExceeded.
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  Status r = RetryWithContext<void>(ctx, log::TraceLogger(), "x", 10ms,
                                    [](const Context&) -> Status { return Unexpected("nope"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded. last error: nope");
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded));
}

TEST(RetryWithContextTest, NonRetryableErrorEndsAtOnce) {
  auto sleeper = AutoSleeper();
  Status first = RetryWithContext<void>(
      Background(), log::TraceLogger(), "x", 1s,
      [](const Context&) -> Status { return Unexpected(NonRetryableError(Error("bad request"))); },
      sleeper);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "bad request");
  EXPECT_FALSE(IsNonRetryableError(first.error()));  // the cause comes back unwrapped
  // The first attempt's failure ended the retry without a single sleep.
  EXPECT_TRUE(sleeper->sleeps().empty());

  auto calls = std::make_shared<std::atomic<int>>(0);
  Status later = RetryWithContext<void>(
      Background(), log::TraceLogger(), "x", 1s,
      [calls](const Context&) -> Status {
        if (++*calls == 1) return Unexpected("busy");
        return Unexpected(Wrap(NonRetryableError(Error("bad request")), "calling peer"));
      },
      sleeper);
  ASSERT_FALSE(later);
  // The wrapper's "calling peer" text is gone: the retry returns the cause, joined with the
  // earlier retryable "busy".
  EXPECT_EQ(later.error().message(), "bad request. last error: busy");
}

TEST(RetryWithContextTest, EndedContextNeverRunsTheOperation) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto calls = std::make_shared<std::atomic<int>>(0);
  Status r = RetryWithContext<void>(ctx, log::TraceLogger(), "x", 1s,
                                    [calls](const Context&) -> Status {
                                      ++*calls;
                                      return Ok();
                                    });
  ASSERT_FALSE(r);
  // No attempt ever failed, so there is no "last error" part.
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(*calls, 0);
}

TEST(DoWithContextTest, ReturnsValueOrError) {
  Result<int> v = DoWithContext<int>(Background(), [](const Context&) -> Result<int> { return 7; });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  Result<int> e = DoWithContext<int>(Background(),
                                     [](const Context&) -> Result<int> { return Unexpected("e"); });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "e");
  Result<int> p = DoWithContext<int>(Background(), [](const Context&) -> Result<int> {
    panicutil::Panic("broken");
  });
  ASSERT_FALSE(p);
  // The panic thrown on the job thread comes back as an error value.
  EXPECT_EQ(p.error().message(), "panic: broken");
}

TEST(DoWithContextTest, StopsWaitingWhenTheContextEndsAndTheOperationFinishesLater) {
  // Held by shared_ptr because the operation's thread may still use them after the call that
  // started it has returned.
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::promise<void>>();
  auto [ctx, cancel] = WithCancel(Background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] {
    return DoWithContext<int>(c, [release, finished](const Context&) -> Result<int> {
      release->wait();
      finished->set_value();
      return 1;
    });
  });
  // The operation stays blocked on the latch, so only the Context's end can let DoWithContext
  // return.
  cancel();
  Result<int> r = waiter.get();  // returns although the operation is still blocked
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  auto done = finished->get_future();
  // Releasing the latch lets the detached operation finish; the future shows that it ran to its
  // end.
  release->count_down();
  done.wait();  // the operation ran to its end in the background
}

TEST(SleepWithContextTest, SleepsInSteps) {
  FakeSleeper sleeper(FakeSleeper::Mode::kAutomatic);
  ASSERT_TRUE(SleepWithContext(Background(), 250ms, 100ms, sleeper));
  // 250ms in steps of at most 100ms: two full steps leave 50ms, so the last step is shorter.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 50ms}));
}

TEST(SleepWithContextTest, EndedContext) {
  FakeSleeper sleeper(FakeSleeper::Mode::kAutomatic);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // A total of zero returns Ok even though the Context has already ended.
  EXPECT_TRUE(SleepWithContext(ctx, 0s, 100ms, sleeper));  // nothing to sleep: no error
  Status r = SleepWithContext(ctx, 1s, 100ms, sleeper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(SleepWithContextTest, ContextEndingDuringASleepWakesIt) {
  FakeSleeper sleeper;  // manual: time only moves when the test says
  auto [ctx, cancel] = WithCancel(Background());
  auto sleeping = std::async(std::launch::async,
                             [&, c = ctx] { return SleepWithContext(c, 1h, 1s, sleeper); });
  // Blocks until the first 1s step is asleep, so the Advance below certainly wakes it.
  ASSERT_TRUE(sleeper.WaitForSleepers(1));
  sleeper.Advance(1s);  // wakes the first step; the loop sleeps again
  // The first step's end is no longer after now, so this waits for the second step to start
  // sleeping.
  ASSERT_TRUE(sleeper.WaitForSleepers(1));
  // The cancel callback notifies the sleeper's condition variable, which ends the second step
  // without moving time.
  cancel();
  Status r = sleeping.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(sleeper.sleeps().size(), 2u);
}

TEST(SleepWithContextTest, IntervalBelowTenMillisecondsPanics) {
  try {
    (void)SleepWithContext(Background(), 1s, 5ms);
    FAIL() << "no panic";
  } catch (const panicutil::PanicError& e) {
    EXPECT_STREQ(e.what(), "invalid interval: 5ms; must be at least 10ms");
  }
}

}  // namespace
}  // namespace ov::jobutil
