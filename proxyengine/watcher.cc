/*
 * Runs provider tasks on one pool thread and takes configurations in on a watcher thread. The
 * watcher loop pulls channel messages, passes each through ProviderThrottle, and then releases any
 * held messages whose time has come. The throttle either releases a message at once or holds it as
 * that provider's latest. Each released message goes to Take, which stores it per provider. Once
 * the required provider is present and the stored set has changed, Take merges the set and calls
 * the listeners. The throttle never reads a clock; every time comes from its caller.
 */
#include "proxyengine/watcher.h"

#include <pthread.h>

#include "proxyengine/task.h"

namespace ov::proxyengine {

// ---- RoutinePool

RoutinePool::RoutinePool(Context ctx) : ctx_(std::move(ctx)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "proxen-pool");
    Run();
  });
}

RoutinePool::~RoutinePool() { Stop(); }

void RoutinePool::Go(std::function<void(const Context&)> task) {
  {
    std::lock_guard lock(mu_);
    // After Stop, new tasks are dropped without running.
    if (stopped_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void RoutinePool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Queued tasks that have not started are discarded; a running one finishes before the join
    // returns.
    queue_.clear();
  }
  cv_.notify_all();
  // When Stop is called from a task on the pool thread itself, joining would wait on its own
  // thread, so the join is skipped.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RoutinePool::Run() {
  while (true) {
    std::function<void(const Context&)> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      // stopped_ is checked before the queue, so nothing queued runs after Stop.
      if (stopped_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task(ctx_);
    } catch (...) {
      ReportTaskFailure("provider task", std::current_exception());
    }
  }
}

// ---- ProviderThrottle

std::optional<Message> ProviderThrottle::Offer(Message m, TimePoint now) {
  State& s = providers_[m.provider_name];
  // A provider's first message is always taken. Example with a 2 s throttle: taken at t=0, a
  // message at t=1 is held, and Due at t=2 releases it and sets last_taken to 2.
  if (!s.last_taken || now - *s.last_taken >= throttle_) {
    s.last_taken = now;
    // A message taken now makes any older held one stale.
    s.waiting.reset();
    return m;
  }
  // A newer message replaces the held one, so only the latest waits.
  s.waiting = std::move(m);
  return std::nullopt;
}

std::vector<Message> ProviderThrottle::Due(TimePoint now) {
  std::vector<Message> out;
  for (auto& [name, s] : providers_) {
    // A message is held only after an earlier take, so last_taken has a value here.
    if (s.waiting && now - *s.last_taken >= throttle_) {
      out.push_back(std::move(*s.waiting));
      s.waiting.reset();
      s.last_taken = now;
    }
  }
  return out;
}

std::optional<ProviderThrottle::TimePoint> ProviderThrottle::NextDue() const {
  std::optional<TimePoint> next;
  for (const auto& [name, s] : providers_) {
    if (!s.waiting) continue;
    TimePoint due = *s.last_taken + throttle_;
    if (!next || due < *next) next = due;
  }
  return next;
}

// ---- ConfigurationWatcher

ConfigurationWatcher::ConfigurationWatcher(std::shared_ptr<ConfigChannel> channel,
                                           Duration throttle,
                                           std::vector<std::string> default_entry_points,
                                           std::string required_provider, const Clock& clock)
    : channel_(std::move(channel)),
      throttle_(throttle),
      default_entry_points_(std::move(default_entry_points)),
      required_provider_(std::move(required_provider)),
      clock_(clock) {}

ConfigurationWatcher::~ConfigurationWatcher() { Stop(); }

void ConfigurationWatcher::AddListener(Listener listener) {
  listeners_.push_back(std::move(listener));
}

void ConfigurationWatcher::Start(const Context& ctx) {
  auto [child, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::thread([this, c = child] {
    pthread_setname_np(pthread_self(), "proxen-watcher");
    Run(c);
  });
}

void ConfigurationWatcher::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void ConfigurationWatcher::Run(Context ctx) {
  while (!ctx.IsDone()) {
    std::optional<Message> m;
    auto next = throttle_.NextDue();
    if (next) {
      // With nothing held, the loop blocks on Receive until a message or the context ends. With a
      // held message due later, it waits at most 100 ms per pass: one due in 250 ms takes waits of
      // 100, 100 and 50 ms. When one is already overdue, it only polls.
      auto wait = *next - clock_.SteadyNow();
      if (wait > Duration::zero()) {
        // Wake for the context too: ReceiveFor has no context, so wait in short steps.
        auto step = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(100));
        m = channel_->ReceiveFor(step);
      } else {
        m = channel_->TryReceive();
      }
    } else {
      m = channel_->Receive(ctx);
    }
    // A message received after the context ended is discarded.
    if (ctx.IsDone()) return;
    auto now = clock_.SteadyNow();
    if (m) {
      if (auto taken = throttle_.Offer(std::move(*m), now)) Take(std::move(*taken));
    } else if (channel_->closed() && !next) {
      return;
    }
    // Due runs on every pass, including after a receive that timed out.
    for (auto& due : throttle_.Due(clock_.SteadyNow())) Take(std::move(due));
  }
}

void ConfigurationWatcher::Take(Message m) {
  // Stored before the required-provider check, so earlier providers' configurations are applied
  // together once it arrives.
  current_[m.provider_name] = std::move(m.configuration);
  if (!required_provider_.empty() && !current_.contains(required_provider_)) return;
  // The whole provider set is compared, so republishing an identical configuration does not rerun
  // the listeners.
  if (applied_ && *applied_ == current_) return;
  applied_ = current_;
  Configuration merged = MergeConfigurations(current_, default_entry_points_);
  for (auto& listener : listeners_) {
    try {
      // A throwing listener is reported, and the later listeners still run.
      listener(merged);
    } catch (...) {
      ReportTaskFailure("configuration listener", std::current_exception());
    }
  }
}

}  // namespace ov::proxyengine
