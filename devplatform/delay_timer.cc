/*
 * Runs delayed callbacks either on its own thread against the steady clock or, when bound to a
 * FakeClock, only inside Advance on the calling thread. Entries sit in a multimap ordered by due
 * time, and by_id_ maps each id to its entry so Cancel can erase it directly; both change only
 * under mu_. Each change signals changed_, which wakes the loop to recompute its wait and wakes
 * WaitForPending. Callbacks run outside the lock, so they may schedule or cancel.
 */
#include "devplatform/delay_timer.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace ov::devplatform {

DelayTimer::DelayTimer() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "ov-dp-timer");
    Loop();
  });
}

// No thread is started, so thread_ stays unjoinable and nothing runs except inside Advance.
DelayTimer::DelayTimer(FakeClock& clock) : fake_clock_(&clock) {}

DelayTimer::~DelayTimer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Pending callbacks are dropped unrun; one that Loop has already popped still finishes before
    // join returns.
    queue_.clear();
    by_id_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

DelayTimer::TimePoint DelayTimer::Now() const {
  return fake_clock_ != nullptr ? fake_clock_->SteadyNow() : std::chrono::steady_clock::now();
}

DelayTimer::Id DelayTimer::Schedule(std::chrono::nanoseconds delay, std::function<void()> fn) {
  // A negative delay is clamped to zero: the entry is due at once but still runs later, never
  // inside Schedule.
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  Id id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    // Once stopping, an id is still returned but fn is dropped, so a later Cancel of it finds
    // nothing.
    if (stopping_) return id;
    // The multimap inserts equal keys after existing ones, so callbacks due at the same time run
    // in scheduling order.
    auto it = queue_.emplace(Now() + delay, Entry{id, std::move(fn)});
    by_id_.emplace(id, it);
  }
  changed_.notify_all();
  return id;
}

void DelayTimer::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  queue_.erase(it->second);
  by_id_.erase(it);
  changed_.notify_all();
}

std::size_t DelayTimer::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool DelayTimer::WaitForPending(std::size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return queue_.size() >= n; });
}

bool DelayTimer::PopDue(TimePoint now, std::function<void()>& fn) {
  if (queue_.empty() || queue_.begin()->first > now) return false;
  auto first = queue_.begin();
  fn = std::move(first->second.fn);
  // Removing the id before the callback runs makes a Cancel arriving during the run a no-op.
  by_id_.erase(first->second.id);
  queue_.erase(first);
  changed_.notify_all();
  return true;
}

void DelayTimer::RunGuarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devplatform timer: callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "devplatform timer: callback failed\n");
  }
}

void DelayTimer::Advance(std::chrono::nanoseconds d) {
  if (fake_clock_ == nullptr) return;
  // The clock steps from one due time to the next, so that each callback sees its own
  // due time as now and a callback scheduled by another runs when due within `d`.
  const TimePoint target = fake_clock_->SteadyNow() + d;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // With the clock at 0, d of 10 and entries due at 3 and 7, the clock moves to 3 and runs
      // one, then moves to 7 and runs the other, then moves to 10 below.
      if (queue_.empty() || queue_.begin()->first > target) break;
      const TimePoint due = queue_.begin()->first;
      const TimePoint now = fake_clock_->SteadyNow();
      if (due > now) fake_clock_->Advance(due - now);
      PopDue(due, fn);
    }
    RunGuarded(fn);
  }
  const TimePoint now = fake_clock_->SteadyNow();
  if (target > now) fake_clock_->Advance(target - now);
}

void DelayTimer::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::function<void()> fn;
    if (PopDue(std::chrono::steady_clock::now(), fn)) {
      lock.unlock();
      RunGuarded(fn);
      fn = nullptr;  // destroy the callback's captures outside the lock
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      changed_.wait(lock);
    } else {
      const TimePoint next = queue_.begin()->first;  // a copy: the entry may go meanwhile
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace ov::devplatform
