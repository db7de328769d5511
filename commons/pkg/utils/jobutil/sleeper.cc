/*
 * Implements the shared real sleeper and the test FakeSleeper. In the fake, mu_ guards the clock,
 * the sleep ends, the recorded lengths, the pending time-outs and the hook. cv_ is notified
 * whenever time moves, a sleep starts or a Context ends, so Sleep, WaitForSleepers and Advance can
 * meet from different threads.
 */
#include "commons/pkg/utils/jobutil/sleeper.h"

#include <algorithm>

namespace ov::jobutil {
namespace {

class RealSleeperImpl final : public Sleeper {
 public:
  const Clock& clock() const override { return SystemClock(); }
  void Sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    // Waits on the Context's done signal for at most d, so cancellation ends the sleep early; a
    // non-positive d skips the wait.
    if (d > std::chrono::nanoseconds::zero()) ctx.Done().WaitFor(d);
  }
  std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                             std::chrono::nanoseconds d) const override {
    return ov::WithTimeout(parent, d);
  }
};

}  // namespace

std::shared_ptr<const Sleeper> RealSleeper() {
  // Allocated once and never deleted, so every caller shares one instance that stays valid until
  // the process ends.
  static const auto* const kSleeper = new std::shared_ptr<const Sleeper>(
      std::make_shared<RealSleeperImpl>());
  return *kSleeper;
}

FakeSleeper::~FakeSleeper() = default;

void FakeSleeper::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  {
    std::lock_guard lock(mu_);
    // Every call is recorded before any early return, even a non-positive length or a sleep on an
    // ended Context.
    sleeps_.push_back(d);
  }
  if (d <= std::chrono::nanoseconds::zero() || ctx.IsDone()) return;
  if (mode_ == Mode::kAutomatic) {
    // Automatic mode never blocks: the sleep moves the clock itself, which also fires any
    // time-outs that fall due.
    Advance(d);
    return;
  }
  // Registered before the lock is taken: the callback locks, and it runs at once on this
  // thread when the context has already ended.
  CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Read under the lock, so no Advance can come between reading the time and registering the end.
  const auto end = clock_.SteadyNow() + d;
  sleeping_.insert(end);
  cv_.notify_all();
  cv_.wait(lock, [&] { return clock_.SteadyNow() >= end || ctx.IsDone(); });
  // Erases one entry only, since two sleeps may share the same end.
  sleeping_.erase(sleeping_.find(end));
  lock.unlock();
  // `wake` is destroyed here, with the lock released.
}

std::pair<Context, CancelFunc> FakeSleeper::WithTimeout(const Context& parent,
                                                        std::chrono::nanoseconds d) const {
  auto [ctx, cancel] = WithCancel(parent);
  if (d <= std::chrono::nanoseconds::zero()) {
    cancel();
  } else {
    std::lock_guard lock(mu_);
    timeouts_.push_back({clock_.SteadyNow() + d, cancel});
  }
  return {ctx, cancel};
}

void FakeSleeper::Advance(std::chrono::nanoseconds d) const {
  std::vector<CancelFunc> due;
  std::function<void(std::chrono::nanoseconds)> hook;
  std::chrono::nanoseconds elapsed;
  {
    std::lock_guard lock(mu_);
    clock_.Advance(d);
    const auto now = clock_.SteadyNow();
    elapsed = now - start_;
    // Pending time-outs stay in front in their order, and due ones (at <= now) move behind and are
    // cancelled in creation order. For example, one made at T with 3500ms falls due on the Advance
    // that reaches T+3500ms.
    auto first_due = std::stable_partition(timeouts_.begin(), timeouts_.end(),
                                           [&](const Timeout& t) { return t.at > now; });
    for (auto it = first_due; it != timeouts_.end(); ++it) due.push_back(it->cancel);
    timeouts_.erase(first_due, timeouts_.end());
    hook = hook_;
    cv_.notify_all();
  }
  // Cancel callbacks may take this sleeper's lock (a sleep waking up).
  for (const CancelFunc& cancel : due) cancel();
  if (hook) hook(elapsed);
}

bool FakeSleeper::WaitForSleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // A sleep whose end has passed is awake already, even before its thread ran.
  return cv_.wait_for(lock, limit, [&] {
    // Counts only ends strictly after now: with ends at 1s and 2s and the clock at 1s, one sleeper
    // counts.
    auto still_asleep = std::distance(sleeping_.upper_bound(clock_.SteadyNow()), sleeping_.end());
    return static_cast<std::size_t>(still_asleep) >= n;
  });
}

std::vector<std::chrono::nanoseconds> FakeSleeper::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeSleeper::SetAdvanceHook(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace ov::jobutil
