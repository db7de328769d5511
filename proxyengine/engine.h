// The engine: entry points, providers, the configuration watcher and the
// listeners that apply each configuration, assembled from a static configuration.
//
// Embedding:
//   auto server = Engine::New(options);        // binds the entry points
//   server->AddProvider(p) ...;                // Init now, Provide at Start
//   server->AddConfigListener(fn) ...;         // after the engine's own listeners
//   server->Start(ctx);                        // serves; returns at once
//   ... server->Stop();                        // or cancel ctx; Wait() for the end
// A stopped server is not restarted: assemble a new one (ports are released).
//
// Applying a configuration runs, in order: TLS (certificates and options swapped in for
// new connections; open ones keep theirs), reload
// metrics, servers transports (the proxy builder's Update), routers (the new snapshot
// is built and swapped in for all entry points at once), then the embedder's listeners.
// Nothing is applied before the internal provider (api, ping, noop) has delivered.
//
// Stopping: every entry point keeps accepting for its requestAcceptGraceTimeout (ping
// answers its terminating status meanwhile), then stops accepting, closes its idle
// keep-alive connections and lets running requests finish within its graceTimeOut;
// what is left then is closed. Then the providers' pool and the watcher end.
//
// Thread-safety: New, AddProvider, AddConfigListener and the setters before Start;
// Start once; Stop, Wait and the accessors from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "proxyengine/accesslog.h"
#include "proxyengine/api.h"
#include "proxyengine/metrics.h"
#include "proxyengine/middlewares.h"
#include "proxyengine/provider.h"
#include "proxyengine/proxy.h"
#include "proxyengine/runtime.h"
#include "proxyengine/static_config.h"

namespace ov::proxyengine {

struct EngineOptions {
  // Completed by the engine (SetEffectiveConfiguration) before use.
  StaticConfiguration static_config;
  std::shared_ptr<PluginBuilder> plugin_builder;
  std::shared_ptr<metrics::Registry> metrics_registry;  // none: no metrics
  ApiHandlerBuilder api_handler_builder;                // none: NewApiRouter
  // The access-log logger (with an accessLog section); none: the file of
  // accessLog.filePath, or standard output.
  std::shared_ptr<accesslog::Logger> access_logger;
  ProxyBuilderWrapper wrap_proxy_builder;
  // Entry points of routers that name none; empty: all entry points.
  std::vector<std::string> default_entry_points;
  std::size_t io_threads = 0;  // 0: the number of processors
  const Clock* clock = &SystemClock();
};

class Engine {
 public:
  static Result<std::unique_ptr<Engine>> New(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Calls the provider's Init; a failing provider is not added (its error returned).
  Status AddProvider(std::shared_ptr<Provider> provider);
  using ConfigListener = std::function<void(const Configuration& merged)>;
  void AddConfigListener(ConfigListener listener);

  // Starts serving and calls each provider's Provide. Cancelling `ctx` stops the server
  // (as Stop does, in the background).
  void Start(const Context& ctx);
  // Stops gracefully (see above); returns when the server has stopped. Idempotent.
  void Stop();
  // Blocks until the server has stopped.
  void Wait();
  bool stopped() const;

  // The access-log handler (settings and logger replaceable at run time); null when
  // the static configuration has no accessLog section.
  accesslog::Handler* access_log() const { return access_log_.get(); }
  const StaticConfiguration& static_config() const { return options_.static_config; }
  // The runtime information of the applied configuration (null before the first).
  std::shared_ptr<const RuntimeInfo> runtime() const;
  // The port an entry point listens on (0 when unknown).
  int Port(std::string_view entry_point) const;
  // What the applied TLS configuration could not use (certificates that did not load,
  // invalid options); empty when all of it applies.
  std::vector<std::string> tls_errors() const;
  // The proxy builder in use (after wrapping).
  std::shared_ptr<ProxyBuilder> proxy_builder() const { return proxy_builder_; }

  struct Impl;

 private:
  explicit Engine(EngineOptions options);
  Status Assemble();
  void Apply(const Configuration& merged);

  EngineOptions options_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<accesslog::Handler> access_log_;
  std::shared_ptr<ProxyBuilder> proxy_builder_;
};

}  // namespace ov::proxyengine
