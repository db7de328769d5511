// The configuration watcher: merges the providers' messages and applies them.
//
// Messages arrive on a channel of 100. Each provider is throttled on its own: its
// message is taken at once when its previous one was taken at least the throttle time
// ago; otherwise it waits until then, and a newer message of the same provider replaces
// the waiting one. Nothing is applied before the required provider ("internal") has
// delivered; after that a taken message is applied when the set of provider
// configurations differs from the one applied before: the configurations are merged
// (names qualified) and the listeners run in the order they were added, on the
// watcher's thread.
//
// Thread-safety: AddListener before Start; Start and Stop from one thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "proxyengine/provider.h"

namespace ov::proxyengine {

// The per-provider throttle as a pure state machine (the watcher drives it with the
// clock; tests drive it with chosen times).
class ProviderThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit ProviderThrottle(Duration throttle) : throttle_(throttle) {}

  // A message arrived at `now`: returns it when it may be taken now, else keeps it.
  std::optional<Message> Offer(Message m, TimePoint now);
  // The kept messages whose time has come at `now`.
  std::vector<Message> Due(TimePoint now);
  // When the next kept message comes due; nullopt when none is kept.
  std::optional<TimePoint> NextDue() const;

 private:
  struct State {
    std::optional<TimePoint> last_taken;
    std::optional<Message> waiting;
  };
  Duration throttle_;
  std::map<std::string, State> providers_;
};

class ConfigurationWatcher {
 public:
  using Listener = std::function<void(const Configuration& merged)>;

  ConfigurationWatcher(std::shared_ptr<ConfigChannel> channel, Duration throttle,
                       std::vector<std::string> default_entry_points,
                       std::string required_provider, const Clock& clock = SystemClock());
  ~ConfigurationWatcher();

  void AddListener(Listener listener);
  // Starts the watcher thread; it ends when `ctx` ends or Stop is called.
  void Start(const Context& ctx);
  void Stop();

 private:
  void Run(Context ctx);
  void Take(Message m);

  std::shared_ptr<ConfigChannel> channel_;
  ProviderThrottle throttle_;
  std::vector<std::string> default_entry_points_;
  std::string required_provider_;
  const Clock& clock_;
  std::vector<Listener> listeners_;
  Configurations current_;
  std::optional<Configurations> applied_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace ov::proxyengine
