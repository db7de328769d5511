// Sleeper: the clock that the waits of background jobs run on.
//
// Retries, polling watchers and bounded waits sleep through a Sleeper instead of the
// thread library, so that tests move time with FakeSleeper instead of waiting for it.
// A sleep always ends early when its Context ends. RealSleeper() sleeps for real on the
// Context's done signal; its time-outs are ordinary Context deadlines.
//
// Thread-safety: every Sleeper may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <mutex>
#include <utility>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"

namespace ov::jobutil {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // The clock whose time the sleeps measure.
  virtual const Clock& clock() const = 0;
  // Blocks until `d` has passed or `ctx` has ended, whichever comes first; returns at
  // once for d <= 0.
  virtual void Sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;
  // A child of `parent` that also ends after `d` of this sleeper's time (WithTimeout).
  virtual std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                     std::chrono::nanoseconds d) const = 0;
};

// The real time of the process (SystemClock, Context deadlines). Lives for the whole run.
std::shared_ptr<const Sleeper> RealSleeper();

// A sleeper for tests, over a FakeClock that only it moves.
//
// In manual mode a sleep blocks until the test moves the time past its end with
// Advance(); WaitForSleepers() lets the test wait until the code under test is asleep,
// so that each step is deterministic. In automatic mode every sleep moves the time
// forward by its own length at once (virtual time: a retry that waits 1 s three times
// finishes instantly with the clock 3 s later).
//
// Time-outs made by WithTimeout end with the cancellation error (a Context cannot be
// given a deadline on a fake clock) once the time passes their end.
class FakeSleeper final : public Sleeper {
 public:
  enum class Mode { kManual, kAutomatic };

  explicit FakeSleeper(Mode mode = Mode::kManual) : mode_(mode) {}
  ~FakeSleeper() override;

  const Clock& clock() const override { return clock_; }
  void Sleep(const Context& ctx, std::chrono::nanoseconds d) const override;
  std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                             std::chrono::nanoseconds d) const override;

  FakeClock& fake_clock() { return clock_; }
  // Moves the time forward: ends the time-outs that passed and wakes the sleeps that are
  // over. Then runs the advance hook (on the calling thread).
  void Advance(std::chrono::nanoseconds d) const;
  // Blocks until at least `n` sleeps are in progress (manual mode); false when that did
  // not happen within `limit` of real time (a test failure, not a way to wait for time).
  bool WaitForSleepers(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The lengths of every sleep begun so far, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const;
  // Runs after every Advance with the new time since the sleeper was made (tests use it
  // to change the world at a given moment, e.g. to write a key file after 7 s).
  void SetAdvanceHook(std::function<void(std::chrono::nanoseconds elapsed)> hook);

 private:
  struct Timeout {
    std::chrono::steady_clock::time_point at;
    CancelFunc cancel;
  };

  Mode mode_;
  mutable FakeClock clock_;
  const std::chrono::steady_clock::time_point start_ = clock_.SteadyNow();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::multiset<std::chrono::steady_clock::time_point> sleeping_;  // their ends
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  mutable std::vector<Timeout> timeouts_;
  std::function<void(std::chrono::nanoseconds)> hook_;
};

}  // namespace ov::jobutil
