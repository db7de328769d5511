/*
 * Runs the proxy. Assemble binds one listener per configured entry point, each with an
 * EntryHandler that routes requests through the currently stored snapshot, and prepares the proxy
 * builder, the ping handler and the build dependencies. Start launches the I/O pool and accepting,
 * then feeds provider configurations through a bounded channel into a watcher whose first
 * listener, Apply, swaps in TLS, transports and routes. Stop drains the entry points in timed
 * phases, then ends the watcher, the providers' pool, the channel and the I/O pool. The started,
 * stopping, stopped and tls_errors fields of Impl are guarded by its mutex, and Wait and
 * concurrent Stop callers sleep on its condition variable.
 */
#include "proxyengine/engine.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include "proxyengine/internal/build.h"
#include "proxyengine/internal/io.h"
#include "proxyengine/internal/snapshot.h"
#include "proxyengine/watcher.h"

namespace ov::proxyengine {
namespace {

// Capacity of the channel that providers publish into.
constexpr std::size_t kProviderQueue = 100;

// The last byte of the zeroed buffer is never written, so the name stays terminated even when
// truncated; a failing call yields "localhost".
std::string Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "localhost";
  return buf;
}

std::uint64_t RandomBits() {
  // One generator per thread, seeded once, so concurrent requests never share generator state.
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng();
}

// Writes the low 4*digits bits of v as zero-padded lowercase hex and drops higher bits: Hex(255,
// 4) gives "00ff", and Hex(0x1ff, 2) gives "ff".
std::string Hex(std::uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[v & 15];
    v >>= 4;
  }
  return out;
}

}  // namespace

// Members are destroyed in reverse order, so listeners, declared after handlers, go first, before
// the handlers whose raw pointers they hold.
struct Engine::Impl {
  // The per-entry-point handler: the listener calls Serve for each request and ConnectionDelta as
  // connections open and close.
  class EntryHandler final : public internal::RequestHandler {
   public:
    EntryHandler(Engine* server, std::string name, EntryPoint config)
        : server_(server), name_(std::move(name)), config_(std::move(config)) {}

    Task<void> Serve(ResponseWriter& w, Request& r) override;
    // Changes the gauge only when a metrics registry supplied one.
    void ConnectionDelta(int delta) override {
      if (open_gauge_) open_gauge_->Add(delta);
    }
    void SetGauge(std::shared_ptr<metrics::Gauge> g) { open_gauge_ = std::move(g); }
    const std::string& name() const { return name_; }

   private:
    void AddForwardedHeaders(Request& r);

    Engine* server_;
    std::string name_;
    EntryPoint config_;
    std::shared_ptr<metrics::Gauge> open_gauge_;
    std::string hostname_ = Hostname();
  };

  std::unique_ptr<internal::IoPool> io;
  internal::TlsManager tls_manager;
  std::vector<std::string> tls_errors;
  std::vector<std::unique_ptr<EntryHandler>> handlers;
  std::vector<std::unique_ptr<internal::EntryPointListener>> listeners;
  // Starts with an empty snapshot, so Load never yields null before the first Apply.
  internal::SnapshotCell<Snapshot> snapshot{std::make_shared<const Snapshot>()};
  std::vector<std::string> entry_point_names;
  std::vector<std::shared_ptr<Provider>> providers;
  std::vector<ConfigListener> config_listeners;
  std::shared_ptr<ConfigChannel> channel;
  std::shared_ptr<RoutinePool> pool;
  std::unique_ptr<ConfigurationWatcher> watcher;
  std::optional<TlsConfiguration> tls;
  internal::BuildDeps deps;
  HandlerPtr ping;
  // Read by the ping handler and set at the start of Stop.
  std::atomic<bool> terminating{false};
  std::optional<CancelRegistration> on_cancel;

  std::mutex mu;
  std::condition_variable cv;
  // stopper is the thread that a context cancellation spawns to run Stop.
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  std::thread stopper;
};

Task<void> Engine::Impl::EntryHandler::Serve(ResponseWriter& w, Request& r) {
  Impl& impl = *server_->impl_;
  // Loads the snapshot once, so the whole request uses one route table even if Apply swaps in a
  // new one meanwhile.
  auto snap = impl.snapshot.Load();
  AddForwardedHeaders(r);
  // With tracing on and no incoming trace context, a W3C traceparent is created: version 00, a
  // 32-hex-digit trace id from two random words, a 16-hex-digit parent id and the sampled flag 01.
  if (server_->options_.static_config.tracing && !r.headers.Has("traceparent") &&
      !r.headers.Has("uber-trace-id")) {
    r.headers.Set("traceparent", "00-" + Hex(RandomBits(), 16) + Hex(RandomBits(), 16) + "-" +
                                     Hex(RandomBits(), 16) + "-01");
  }
  const RouteTable* table = snap->Routes(name_);
  const Route* route = table != nullptr ? table->Find(r) : nullptr;
  bool log = true;
  // A missing table for this entry point and an unmatched request both answer 404, and both still
  // get metrics and an access-log entry.
  if (route == nullptr) {
    co_await WriteTextError(w, 404, "404 page not found");
  } else {
    r.data->router_name = route->name;
    r.data->observe_metrics = route->metrics;
    log = route->access_logs;
    co_await route->handler->ServeHTTP(w, r);
  }
  // A status of 0 means the handler never wrote a header, which metrics and logs count as 200.
  int status = w.status() == 0 ? 200 : w.status();
  const auto& registry = server_->options_.metrics_registry;
  if (registry) {
    std::string code = std::to_string(status);
    if (registry->IsEpEnabled()) {
      // Labels are name, value pairs. The views point into code, the request and name_, all of
      // which outlive these calls.
      std::string_view labels[] = {"code", code, "method", r.method, "protocol", "http",
                                   "entrypoint", name_};
      registry->EntryPointReqsCounter()->With(r.headers, labels)->Add(1);
      registry->EntryPointReqDurationHistogram()->With(labels)->ObserveFromStart(r.start);
      registry->EntryPointReqsBytesCounter()->With(labels)->Add(
          static_cast<double>(r.body != nullptr ? r.body->Consumed() : 0));
      registry->EntryPointRespsBytesCounter()->With(labels)->Add(static_cast<double>(w.bytes_written()));
    }
    // Router metrics need a matched route with its metrics flag on.
    if (route != nullptr && route->metrics && registry->IsRouterEnabled()) {
      std::string_view labels[] = {"code", code, "method", r.method, "protocol", "http",
                                   "router", route->name, "service", r.data->service_name};
      registry->RouterReqsCounter()->With(r.headers, labels)->Add(1);
      registry->RouterReqDurationHistogram()->With(labels)->ObserveFromStart(r.start);
    }
  }
  // Unmatched requests are always logged; matched ones follow the route's access_logs setting.
  if (log && server_->access_log_) {
    server_->access_log_->Record(r, status, w.bytes_written(), std::chrono::steady_clock::now());
  }
}

void Engine::Impl::EntryHandler::AddForwardedHeaders(Request& r) {
  // Client-sent forwarding headers survive only when the entry point is insecure or the client IP
  // equals one of trusted_ips as a string. Otherwise all of the listed headers are deleted before
  // the engine sets its own.
  std::string_view client_ip = r.ClientIP();
  bool trusted = config_.forwarded_headers.insecure;
  if (!trusted) {
    for (const auto& ip : config_.forwarded_headers.trusted_ips) {
      if (ip == client_ip) trusted = true;
    }
  }
  if (!trusted) {
    static constexpr std::string_view kForwarded[] = {
        "X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host", "X-Forwarded-Port",
        "X-Forwarded-Engine", "X-Forwarded-Prefix", "X-Real-Ip", "Forwarded"};
    for (auto h : kForwarded) r.headers.Del(h);
  }
  if (auto xff = r.headers.Find("X-Forwarded-For"); xff && !xff->empty()) {
    std::string joined(*xff);
    joined += ", ";
    joined += client_ip;
    r.headers.Set("X-Forwarded-For", joined);
  } else {
    r.headers.Set("X-Forwarded-For", client_ip);
  }
  if (!r.headers.Has("X-Forwarded-Proto")) r.headers.Set("X-Forwarded-Proto", r.Scheme());
  if (!r.headers.Has("X-Forwarded-Host")) r.headers.Set("X-Forwarded-Host", r.host);
  // The port is the text after the last colon of Host unless a ']' follows that colon, which marks
  // a bare IPv6 literal. "example.com:8080" gives 8080 and "[::1]:8443" gives 8443, while "[::1]"
  // falls back to 443 under TLS, else 80.
  if (!r.headers.Has("X-Forwarded-Port")) {
    std::string_view host = r.host;
    auto colon = host.rfind(':');
    std::string_view port = (colon != std::string_view::npos &&
                             host.find(']', colon) == std::string_view::npos)
                                ? host.substr(colon + 1)
                                : (r.tls ? std::string_view("443") : std::string_view("80"));
    r.headers.Set("X-Forwarded-Port", port);
  }
  // Always overwritten, even for trusted clients.
  r.headers.Set("X-Forwarded-Engine", hostname_);
  if (!r.headers.Has("X-Real-Ip")) r.headers.Set("X-Real-Ip", client_ip);
}

Engine::Engine(EngineOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

// Stop returns at once or waits for a stop in progress. The stopper thread started by a
// cancellation must still be joined before Impl is destroyed.
Engine::~Engine() {
  Stop();
  if (impl_->stopper.joinable()) impl_->stopper.join();
}

Result<std::unique_ptr<Engine>> Engine::New(EngineOptions options) {
  // Completes the static configuration before the engine takes the options, so every later reader
  // sees the effective values.
  SetEffectiveConfiguration(options.static_config);
  std::unique_ptr<Engine> s(new Engine(std::move(options)));
  // An assembly error destroys the engine here; its destructor's Stop only marks it stopped, since
  // it never started.
  OV_RETURN_IF_ERROR(s->Assemble());
  return s;
}

Status Engine::Assemble() {
  Impl& impl = *impl_;
  const auto& sc = options_.static_config;
  std::size_t threads = options_.io_threads;
  // hardware_concurrency may report 0, hence the floor of 1.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl.io = std::make_unique<internal::IoPool>(threads, "proxen");

  if (sc.access_log) {
    auto logger = options_.access_logger;
    // An injected logger takes precedence. Only without one is a file logger opened on the
    // configured path, and a failure to open it aborts assembly.
    if (!logger) {
      auto made = accesslog::NewFileLogger(sc.access_log->file_path);
      if (!made) return Unexpected(Wrap(made.error(), "unable to create access logger"));
      logger = *made;
    }
    access_log_ = std::make_unique<accesslog::Handler>(*sc.access_log, logger);
  }

  for (const auto& [name, ep] : sc.entry_points) {
    impl.entry_point_names.push_back(name);
    auto handler = std::make_unique<Impl::EntryHandler>(this, name, ep);
    if (options_.metrics_registry) {
      std::string_view labels[] = {"entrypoint", name, "protocol", "TCP"};
      handler->SetGauge(options_.metrics_registry->OpenConnectionsGauge()->With(labels));
    }
    // Binding happens during New, so ports are held before Start. The listener keeps a raw pointer
    // to the handler, which is stored next to it for the engine's lifetime.
    auto listener = internal::EntryPointListener::Bind(*impl.io, name, ep, handler.get(), &impl.tls_manager);
    if (!listener) return Unexpected(Wrap(listener.error(), "error creating entry point " + name));
    impl.listeners.push_back(std::move(*listener));
    impl.handlers.push_back(std::move(handler));
  }

  proxy_builder_ = internal::NewHttpProxyBuilder(
      *impl.io, sc.servers_transport ? *sc.servers_transport : StaticServersTransport{});
  // A wrapper, when given, replaces the builder everywhere, including the build dependencies
  // below.
  if (options_.wrap_proxy_builder) proxy_builder_ = options_.wrap_proxy_builder(proxy_builder_);

  // Without a ping section, the terminating status is 503.
  int terminating_code = sc.ping ? sc.ping->terminating_status_code : 503;
  auto* terminating = &impl.terminating;
  // Captures a pointer to the atomic flag, which stays valid while Impl lives. Answers 200 "OK"
  // normally and the terminating status with its reason text during Stop; HEAD gets the status
  // alone.
  impl.ping = MakeHandler([terminating, terminating_code](ResponseWriter& w, Request& r) -> Task<void> {
    r.data->service_name = "ping@internal";
    int status = terminating->load() ? terminating_code : 200;
    std::string body = status == 200 ? "OK" : std::string(StatusText(status));
    if (r.method == "HEAD") {
      w.WriteHeader(status);
      co_return;
    }
    co_await WriteBody(w, status, "text/plain; charset=utf-8", body);
  });

  impl.deps.static_config = &options_.static_config;
  impl.deps.entry_points = impl.entry_point_names;
  impl.deps.proxy_builder = proxy_builder_;
  impl.deps.middleware_deps.plugins = options_.plugin_builder;
  impl.deps.middleware_deps.metrics = options_.metrics_registry;
  impl.deps.middleware_deps.clock = options_.clock;
  impl.deps.api_builder = options_.api_handler_builder
                              ? options_.api_handler_builder
                              : ApiHandlerBuilder([](const StaticConfiguration& c,
                                                     std::shared_ptr<const RuntimeInfo> rt) {
                                  return HandlerPtr(NewApiRouter(c, std::move(rt)));
                                });
  impl.deps.ping_handler = impl.ping;
  impl.deps.metrics = options_.metrics_registry;
  return Ok();
}

Status Engine::AddProvider(std::shared_ptr<Provider> provider) {
  // A failing Init returns before the push, so the provider is not kept.
  OV_RETURN_IF_ERROR(provider->Init());
  impl_->providers.push_back(std::move(provider));
  return Ok();
}

void Engine::AddConfigListener(ConfigListener listener) {
  impl_->config_listeners.push_back(std::move(listener));
}

std::shared_ptr<const RuntimeInfo> Engine::runtime() const {
  return impl_->snapshot.Load()->runtime;
}

int Engine::Port(std::string_view entry_point) const {
  // Linear search by name; an unknown entry point gives 0.
  for (const auto& l : impl_->listeners) {
    if (l->name() == entry_point) return l->port();
  }
  return 0;
}

// Run by the watcher for each merged configuration. The route snapshot is swapped last, after TLS,
// metrics and transports are updated.
void Engine::Apply(const Configuration& merged) {
  Impl& impl = *impl_;
  // a. TLS: certificates and options for the connections that come next.
  impl.tls = merged.tls;
  // Update runs outside the lock; only publishing its errors, which tls_errors() reads from any
  // thread, takes mu.
  auto tls_errors = impl.tls_manager.Update(merged.tls);
  {
    std::lock_guard lock(impl.mu);
    impl.tls_errors = std::move(tls_errors);
  }
  // b. Reload metrics.
  if (const auto& reg = options_.metrics_registry) {
    reg->ConfigReloadsCounter()->Add(1);
    // Records the reload time as whole Unix seconds from the injected clock.
    reg->LastConfigReloadSuccessGauge()->Set(static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch())
            .count()));
  }
  // c. Servers transports.
  proxy_builder_->Update(merged.http ? merged.http->servers_transports
                                     : std::map<std::string, ServersTransport>{});
  // d. Routers: build and switch all entry points at once.
  impl.snapshot.Store(internal::BuildSnapshot(merged, impl.deps));
}

void Engine::Start(const Context& ctx) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    // Any later Start is ignored.
    if (impl.started) return;
    impl.started = true;
  }
  impl.deps.ctx = ctx;
  impl.io->Start();
  for (auto& l : impl.listeners) l->StartAccepting();

  impl.channel = std::make_shared<ConfigChannel>(kProviderQueue);
  impl.pool = std::make_shared<RoutinePool>(ctx);
  const auto& sc = options_.static_config;
  // With no explicit defaults, routers that name no entry point attach to all of them.
  std::vector<std::string> defaults =
      options_.default_entry_points.empty() ? impl.entry_point_names : options_.default_entry_points;
  impl.watcher = std::make_unique<ConfigurationWatcher>(
      impl.channel, sc.providers ? sc.providers->providers_throttle_duration : Duration{}, defaults,
      "internal", *options_.clock);
  // Registered before the embedder's listeners, so those run after the engine has applied the
  // configuration.
  impl.watcher->AddListener([this](const Configuration& merged) { Apply(merged); });
  for (auto& l : impl.config_listeners) impl.watcher->AddListener(l);
  impl.watcher->Start(ctx);

  // Sent under "internal", the same name passed to the watcher above.
  impl.channel->TrySend(Message{"internal", internal::InternalConfiguration(sc, impl.entry_point_names)});
  for (auto& p : impl.providers) {
    auto st = p->Provide(impl.channel, impl.pool);
    (void)st;  // a provider that fails to provide simply publishes nothing
  }
  // Cancellation runs Stop on a separate thread, because Stop blocks through the grace periods.
  // The guard keeps a repeated cancellation or an explicit Stop from spawning another thread.
  impl.on_cancel.emplace(ctx.OnCancel([this] {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || impl_->stopped || impl_->stopper.joinable()) return;
    impl_->stopper = std::thread([this] { Stop(); });
  }));
}

void Engine::Stop() {
  Impl& impl = *impl_;
  {
    std::unique_lock lock(impl.mu);
    if (impl.stopped) return;
    // Callers arriving while another Stop runs block until it ends, so every return means fully
    // stopped.
    if (impl.stopping) {
      impl.cv.wait(lock, [&] { return impl.stopped; });
      return;
    }
    impl.stopping = true;
    // A never-started engine has nothing accepting, so it is marked stopped at once.
    if (!impl.started) {
      impl.stopped = true;
      impl.cv.notify_all();
      return;
    }
  }
  impl.terminating.store(true);
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  // Each listener stops accepting at t0 plus request_accept_grace_timeout and force-closes
  // grace_time_out later. With 10 s and 30 s, accepting ends at t0+10 s and leftover connections
  // close at t0+40 s.
  struct Phase {
    internal::EntryPointListener* l;
    Clock::time_point stop_accepting;
    Clock::time_point close_all;
    bool accepting = true;
  };
  std::vector<Phase> phases;
  const auto& eps = options_.static_config.entry_points;
  for (auto& l : impl.listeners) {
    const auto& lc = eps.at(l->name()).transport.life_cycle;
    auto stop_at = t0 + lc.request_accept_grace_timeout;
    phases.push_back({l.get(), stop_at, stop_at + lc.grace_time_out});
  }
  // Nothing notifies wait_cv, so wait_until acts as a sleep until the next deadline or 20 ms,
  // whichever comes first.
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  while (true) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    bool all_done = true;
    for (auto& p : phases) {
      if (p.accepting) {
        if (now >= p.stop_accepting) {
          p.l->StopAccepting();
          p.l->Drain();
          p.accepting = false;
        } else {
          next = next ? std::min(*next, p.stop_accepting) : p.stop_accepting;
        }
      }
      if (!p.accepting) {
        // A listener whose connections are all gone is done.
        if (p.l->open_connections() == 0) continue;
        if (now >= p.close_all) {
          // After force-closing, waits up to 5 s for idleness and counts the listener as done for
          // this pass.
          p.l->CloseAll();
          p.l->WaitIdle(now + std::chrono::seconds(5));
          continue;
        }
        next = next ? std::min(*next, p.close_all) : p.close_all;
      }
      all_done = false;
    }
    // all_done stays false only when some listener set next, so *next below always holds a value.
    if (all_done) break;
    // Poll the connection counts while waiting for the next phase.
    auto until = std::min(*next, Clock::now() + std::chrono::milliseconds(20));
    std::unique_lock lock(wait_mu);
    wait_cv.wait_until(lock, until);
  }
  // Teardown starts only once the entry points are quiet: the watcher, the providers' pool, the
  // channel, the I/O pool, then the cancel registration.
  if (impl.watcher) impl.watcher->Stop();
  if (impl.pool) impl.pool->Stop();
  if (impl.channel) impl.channel->Close();
  impl.io->Stop();
  impl.on_cancel.reset();
  {
    std::lock_guard lock(impl.mu);
    impl.stopped = true;
  }
  // Wakes Wait callers and concurrent Stop callers.
  impl.cv.notify_all();
}

void Engine::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
}

std::vector<std::string> Engine::tls_errors() const {
  // Returns a copy under the lock, because Apply may replace the vector concurrently.
  std::lock_guard lock(impl_->mu);
  return impl_->tls_errors;
}

bool Engine::stopped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stopped;
}

}  // namespace ov::proxyengine
