// The provider contract: how configuration reaches the engine.
//
// The engine calls Init when a provider is added and Provide once when it starts. From
// then on the provider sends Messages on the channel (each its name and its whole
// configuration, replacing the previous one) whenever its configuration changes,
// usually from tasks that it starts on the engine's RoutinePool. Sends wait while the
// engine's queue (100 messages) is full; they give up when the engine stops.
//
// Thread-safety: the channel and the pool may be used from any thread. After the
// engine stopped, sends fail and Go drops its task, so a provider that outlives an
// engine does no harm; a new engine calls Provide again with its own channel and pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "commons/pkg/core/channel.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "proxyengine/dynamic_config.h"

namespace ov::proxyengine {

using ConfigChannel = Channel<Message>;

// Runs the providers' tasks one after the other on one thread, in the order they were
// started (so successive pushes of one provider arrive in order). Tasks receive the
// pool's context, which ends when the engine stops; a task must not run forever.
class RoutinePool {
 public:
  explicit RoutinePool(Context ctx);
  ~RoutinePool();
  RoutinePool(const RoutinePool&) = delete;
  RoutinePool& operator=(const RoutinePool&) = delete;

  // Queues a task; dropped once the pool has stopped.
  void Go(std::function<void(const Context&)> task);
  const Context& context() const { return ctx_; }
  // Stops taking tasks, waits for the running one, drops the queued ones.
  void Stop();

 private:
  void Run();

  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(const Context&)>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status Init() = 0;
  // Called once per engine start with that engine's channel and pool.
  virtual Status Provide(std::shared_ptr<ConfigChannel> channel,
                         std::shared_ptr<RoutinePool> pool) = 0;
};

}  // namespace ov::proxyengine
