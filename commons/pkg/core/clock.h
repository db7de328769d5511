// Injectable clock.
//
// Everything whose behaviour depends on the time (rotation, expiry, heartbeats, ids)
// takes a `const Clock&` so that tests can move time with FakeClock instead of sleeping.
// Both implementations are thread-safe.
#pragma once

#include <atomic>
#include <chrono>

namespace ov {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic time, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

// The real clock of the process.
const Clock& SystemClock();

// A clock that only moves when told to. Wall and monotonic time move together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)))
      : wall_ns_(start.time_since_epoch().count()), steady_ns_(0) {}

  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(wall_ns_.load(std::memory_order_acquire)));
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(steady_ns_.load(std::memory_order_acquire)));
  }
  // Moves both clocks forward by d.
  void Advance(std::chrono::nanoseconds d) {
    wall_ns_.fetch_add(std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count());
    steady_ns_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count());
  }
  // Sets the wall clock; the monotonic clock moves by the same amount when t is later.
  void Set(std::chrono::system_clock::time_point t) {
    auto old = wall_ns_.exchange(t.time_since_epoch().count());
    auto delta = t.time_since_epoch().count() - old;
    if (delta > 0) steady_ns_.fetch_add(delta);
  }

 private:
  std::atomic<std::chrono::system_clock::rep> wall_ns_;
  std::atomic<std::chrono::steady_clock::rep> steady_ns_;
};

}  // namespace ov
