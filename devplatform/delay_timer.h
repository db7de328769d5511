// DelayTimer: runs callbacks after a delay, for the scripted delays of the fakes.
//
// A fake never waits on a gRPC thread: a delayed answer is a callback on this timer.
// The timer runs in one of two modes:
//   - real time: callbacks run on the timer's own thread ("ov-dp-timer") when due;
//   - fake time: bound to an ov::FakeClock, callbacks run only inside Advance(), on the
//     caller's thread, in due order; tests move time without sleeping.
// Callbacks must be short and must not throw (a throwing callback is reported on
// standard error and dropped). The destructor drops pending callbacks without running
// them.
//
// Thread-safety: every method may be called from any thread, also from a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "commons/pkg/core/clock.h"

namespace ov::devplatform {

class DelayTimer {
 public:
  using Id = std::uint64_t;

  // A real-time timer with its own thread.
  DelayTimer();
  // A fake-time timer that moves only with Advance(). `clock` must outlive the timer.
  explicit DelayTimer(FakeClock& clock);
  ~DelayTimer();

  DelayTimer(const DelayTimer&) = delete;
  DelayTimer& operator=(const DelayTimer&) = delete;

  // Runs `fn` once `delay` has passed (never inline, also for a zero delay).
  Id Schedule(std::chrono::nanoseconds delay, std::function<void()> fn);
  // Drops a callback that has not started yet; does nothing for one that ran or runs.
  void Cancel(Id id);

  // Number of callbacks scheduled and not yet started.
  std::size_t Pending() const;
  // Waits until at least `n` callbacks are pending; false when `timeout` passed first.
  bool WaitForPending(std::size_t n, std::chrono::nanoseconds timeout) const;

  // Fake time only: moves the clock by `d`, stepping through the due times on the way
  // and running each callback due by then on the calling thread, in due order (also
  // those that a callback schedules within `d`).
  void Advance(std::chrono::nanoseconds d);

  // True for a timer bound to a FakeClock.
  bool fake() const { return fake_clock_ != nullptr; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    Id id;
    std::function<void()> fn;
  };

  TimePoint Now() const;
  // Takes the earliest callback due at `now` out of the queue; false when none is due.
  bool PopDue(TimePoint now, std::function<void()>& fn);
  void Loop();
  static void RunGuarded(std::function<void()>& fn);

  FakeClock* fake_clock_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::multimap<TimePoint, Entry> queue_;
  std::map<Id, std::multimap<TimePoint, Entry>::iterator> by_id_;
  Id next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;  // real time only; joined by the destructor
};

}  // namespace ov::devplatform
