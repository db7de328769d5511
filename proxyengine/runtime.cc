/*
 * Turns a merged configuration into a Snapshot of per-entry-point route tables plus a RuntimeInfo
 * of element statuses, and renders that RuntimeInfo as JSON. BuildSnapshot runs one Builder, which
 * seeds status entries and then, for each router, checks entry points, parses the rule, fetches
 * the service and wraps it in the router's middlewares. Each service handler and each middleware
 * constructor is made at most once per snapshot. Load-balanced services become
 * LoadBalancerHandlers over one proxy per server. The API service is a LateHandler whose target is
 * filled in only after every status is known.
 */
#include <atomic>
#include <limits>
#include <mutex>

#include "commons/pkg/core/json.h"
#include "proxyengine/internal/build.h"
#include "proxyengine/internal/fields.h"

namespace ov::proxyengine {

std::string RuntimeInfo::RawDataJson() const {
  using J = nlohmann::ordered_json;
  J out = J::object();
  // Routers always get "using", even when it is empty; services and middlewares get "usedBy" only
  // when some router named them, and "error" appears only when there are errors.
  auto status_of = [](J& obj, const ElementStatus& s, bool router) {
    obj["status"] = s.status;
    if (!s.errors.empty()) obj["error"] = s.errors;
    if (router) {
      obj["using"] = s.using_entry_points;
    } else if (!s.used_by.empty()) {
      obj["usedBy"] = s.used_by;
    }
  };
  J routers = J::object();
  J services = J::object();
  J middlewares = J::object();
  if (config.http) {
    for (const auto& [name, r] : config.http->routers) {
      J obj = fields::JsonWriter::Object(r);
      // Fills in the priority that routing actually uses when the serialized router has none: 17
      // for the rule Host(`a.example`) with no priority.
      if (!obj.contains("priority")) obj["priority"] = EffectivePriority(r.priority, r.rule);
      auto it = routers.find(name);
      (void)it;
      // Elements without a status entry are written without status fields.
      if (auto s = this->routers.find(name); s != this->routers.end()) status_of(obj, s->second, true);
      routers[name] = std::move(obj);
    }
    for (const auto& [name, svc] : config.http->services) {
      J obj = fields::JsonWriter::Object(svc);
      if (svc.load_balancer) {
        // Shows the defaults BuildService applies: the Host header is passed unless set otherwise,
        // and a missing server list appears as an empty array.
        if (!obj["loadBalancer"].contains("passHostHeader")) {
          obj["loadBalancer"]["passHostHeader"] = svc.load_balancer->pass_host_header.value_or(true);
        }
        if (!obj["loadBalancer"].contains("servers")) obj["loadBalancer"]["servers"] = J::array();
      }
      if (auto s = this->services.find(name); s != this->services.end()) {
        status_of(obj, s->second, false);
        // serverStatus marks every configured server URL "UP", including weight-0 servers that get
        // no traffic; it is left out for a disabled service.
        if (svc.load_balancer && s->second.status != "disabled") {
          J up = J::object();
          for (const auto& server : svc.load_balancer->servers) up[server.url] = "UP";
          obj["serverStatus"] = std::move(up);
        }
      }
      services[name] = std::move(obj);
    }
    for (const auto& [name, mw] : config.http->middlewares) {
      J obj = fields::JsonWriter::Object(mw);
      if (auto s = this->middlewares.find(name); s != this->middlewares.end()) {
        status_of(obj, s->second, false);
      }
      middlewares[name] = std::move(obj);
    }
  }
  // ordered_json keeps this key order in the output: routers, middlewares, services.
  out["routers"] = std::move(routers);
  out["middlewares"] = std::move(middlewares);
  out["services"] = std::move(services);
  return ov::json::Marshal(out);
}

namespace internal {
namespace {

// A load balancer over the proxies of a service's servers, weighted round robin.
class LoadBalancerHandler final : public Handler {
 public:
  // addr is the part of url between the scheme and the path; url and addr are copied into the
  // request data for each request served.
  struct Target {
    std::string url;
    std::string addr;
    int weight = 1;
    HandlerPtr proxy;
  };

  // weighted_ turns on only when some weight differs from the first, so equal weights of any value
  // use the plain counter.
  LoadBalancerHandler(std::string name, std::vector<Target> targets,
                      std::shared_ptr<metrics::Registry> metrics)
      : name_(std::move(name)), targets_(std::move(targets)), metrics_(std::move(metrics)) {
    for (const auto& t : targets_) {
      if (t.weight != targets_.front().weight) weighted_ = true;
    }
    current_.assign(targets_.size(), 0);
  }

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // The service name is set before the empty check, so even the 503 answer is attributed to this
    // service.
    r.data->service_name = name_;
    // Empty when no server is configured or every server has a weight of 0 or less.
    if (targets_.empty()) {
      co_await WriteTextError(w, 503, "Service Unavailable");
      co_return;
    }
    const Target& t = targets_[Next()];
    r.data->service_url = t.url;
    r.data->service_addr = t.addr;
    // With no registry, with observe_metrics off for this request, or with service metrics
    // disabled, the proxy is called without timing.
    if (!metrics_ || !r.data->observe_metrics || !metrics_->IsSvcEnabled()) {
      co_await t.proxy->ServeHTTP(w, r);
      co_return;
    }
    auto start = std::chrono::steady_clock::now();
    co_await t.proxy->ServeHTTP(w, r);
    // A status of 0 means the handler never set one and is counted as 200; labels alternate name
    // and value.
    std::string code = std::to_string(w.status() == 0 ? 200 : w.status());
    std::string_view labels[] = {"code", code, "method", r.method, "protocol", "http",
                                 "service", name_};
    metrics_->ServiceReqsCounter()->With(r.headers, labels)->Add(1);
    metrics_->ServiceReqDurationHistogram()->With(labels)->ObserveFromStart(start);
    // Adds the request bytes the body reports as consumed; a request without a body adds nothing.
    if (r.body != nullptr) {
      metrics_->ServiceReqsBytesCounter()->With(labels)->Add(static_cast<double>(r.body->Consumed()));
    }
    metrics_->ServiceRespsBytesCounter()->With(labels)->Add(static_cast<double>(w.bytes_written()));
  }

 private:
  // Unequal weights use smooth weighted round robin under the mutex. Each pick adds every weight
  // to its running score, takes the highest score (the lowest index on ties) and subtracts the
  // weight total from it. With weights 5, 1, 1: [5,1,1] picks 0 and leaves [-2,1,1]; [3,2,2] picks
  // 0 again; [1,3,3] picks 1. Over seven picks the order is 0,0,1,0,2,0,0, and the scores return
  // to zero.
  std::size_t Next() {
    // Relaxed ordering suffices because the counter only spreads requests and orders no other
    // memory.
    if (!weighted_) return counter_.fetch_add(1, std::memory_order_relaxed) % targets_.size();
    // Smooth weighted round robin.
    std::lock_guard lock(mu_);
    int total = 0;
    std::size_t best = 0;
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      current_[i] += targets_[i].weight;
      total += targets_[i].weight;
      if (current_[i] > current_[best]) best = i;
    }
    current_[best] -= total;
    return best;
  }

  std::string name_;
  std::vector<Target> targets_;
  std::shared_ptr<metrics::Registry> metrics_;
  bool weighted_ = false;
  std::atomic<std::size_t> counter_{0};
  std::mutex mu_;
  std::vector<int> current_;
};

// The API service: its handler is set once the runtime information is complete.
class LateHandler final : public Handler {
 public:
  // Stays null until Builder::Build ends with both an API builder and a static configuration
  // present; until then requests get 404.
  HandlerPtr target;
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    r.data->service_name = "api@internal";
    if (!target) {
      co_await WriteTextError(w, 404, "404 page not found");
      co_return;
    }
    co_await target->ServeHTTP(w, r);
  }
};

class Builder {
 public:
  // Works on a copy of the merged configuration kept in the RuntimeInfo, with an empty HTTP
  // section added when none exists so Build can dereference it; deps is held by reference and must
  // outlive the builder.
  Builder(const Configuration& merged, const BuildDeps& deps) : deps_(deps) {
    info_ = std::make_shared<RuntimeInfo>();
    info_->config = merged;
    if (!info_->config.http) info_->config.http.emplace();
  }

  std::shared_ptr<const Snapshot> Build() {
    auto snap = std::make_shared<Snapshot>();
    // Creates an empty table for each entry point, so routers can be checked against the set and
    // every entry point appears in the snapshot even with no routes.
    for (const auto& ep : deps_.entry_points) snap->entry_points[ep];
    const auto& http = *info_->config.http;
    // Every configured middleware and service gets a status entry, so unused ones still appear in
    // the runtime information.
    for (const auto& [name, mw] : http.middlewares) info_->middlewares[name];
    for (const auto& [name, svc] : http.services) info_->services[name];

    for (const auto& [name, router] : http.routers) {
      ElementStatus& st = info_->routers[name];
      std::vector<std::string> eps;
      for (const auto& ep : router.entry_points) {
        if (snap->entry_points.contains(ep)) {
          eps.push_back(ep);
        } else {
          st.errors.push_back("entryPoint \"" + ep + "\" doesn't exist");
        }
      }
      st.using_entry_points = eps;
      // A router with no valid entry point is disabled before its rule or service is looked at, so
      // their errors are not reported for it.
      if (eps.empty()) {
        st.errors.push_back("no valid entryPoint for this router");
        st.status = "disabled";
        continue;
      }
      if (!st.errors.empty()) st.status = "warning";
      auto rule = ParseRule(router.rule, router.rule_syntax);
      if (!rule) {
        Disable(st, rule.error().message());
        continue;
      }
      // A failing service disables this router; Service records the error on the service once.
      auto service = Service(router.service, name);
      if (!service) {
        Disable(st, service.error().message());
        continue;
      }
      bool metrics_on = !router.observability || router.observability->metrics.value_or(true);
      bool access_logs_on = !router.observability || router.observability->access_logs.value_or(true);
      HandlerPtr handler = *service;
      bool failed = false;
      // Wraps from the last middleware to the first, so for [a, b] the chain is a(b(service)) and
      // a sees the request first.
      for (auto it = router.middlewares.rbegin(); it != router.middlewares.rend(); ++it) {
        auto ctor = Middleware(*it, name);
        if (!ctor) {
          Disable(st, ctor.error().message());
          failed = true;
          break;
        }
        // The cached constructor is called anew for each router, around that router's own inner
        // handler; a failure here is recorded on both the router and the middleware.
        auto built = (*ctor)(deps_.ctx, handler);
        if (!built) {
          Disable(st, built.error().message());
          info_->middlewares[*it].errors.push_back(built.error().message());
          failed = true;
          break;
        }
        handler = std::move(*built);
      }
      // A router whose chain failed adds no route to any entry point.
      if (failed) continue;
      for (const auto& ep : eps) {
        // Each entry point gets its own parsed rule (rules are cheap and not shared).
        auto r = ep == eps.front() ? std::move(*rule) : *ParseRule(router.rule, router.rule_syntax);
        snap->entry_points[ep].Add(Route{.name = name,
                                         .priority = EffectivePriority(router.priority, router.rule),
                                         .rule_length = router.rule.size(),
                                         .rule = std::move(r),
                                         .handler = handler,
                                         .metrics = metrics_on,
                                         .access_logs = access_logs_on});
      }
    }
    // Sorting happens once, after every route of the configuration has been added.
    for (auto& [ep, table] : snap->entry_points) table.Sort();
    // Only now, with every router processed, is a service or middleware with any recorded error
    // marked disabled.
    for (auto& [name, st] : info_->services) {
      if (!st.errors.empty()) st.status = "disabled";
    }
    for (auto& [name, st] : info_->middlewares) {
      if (!st.errors.empty()) st.status = "disabled";
    }
    snap->runtime = info_;
    // The API handler is made last, from the finished RuntimeInfo, so it reports the statuses of
    // this build.
    if (api_ && deps_.api_builder && deps_.static_config) {
      api_->target = deps_.api_builder(*deps_.static_config, info_);
    }
    return snap;
  }

 private:
  static void Disable(ElementStatus& st, const std::string& error) {
    st.errors.push_back(error);
    st.status = "disabled";
  }

  // Results are cached by name, failures included: a service is built once and its error recorded
  // once, and each router naming a configured service is added to its usedBy.
  Result<HandlerPtr> Service(const std::string& name, const std::string& router) {
    auto cached = services_.find(name);
    if (cached != services_.end()) {
      if (info_->services.contains(name)) info_->services[name].used_by.push_back(router);
      return cached->second;
    }
    Result<HandlerPtr> built = BuildService(name);
    if (info_->services.contains(name)) {
      auto& st = info_->services[name];
      st.used_by.push_back(router);
      if (!built) st.errors.push_back(built.error().message());
    }
    services_.emplace(name, built);
    return built;
  }

  Result<HandlerPtr> BuildService(const std::string& name) {
    // One LateHandler per build is shared by every router that names api@internal.
    if (name == "api@internal") {
      if (!api_) api_ = std::make_shared<LateHandler>();
      return HandlerPtr(api_);
    }
    // Without a ping handler, ping@internal falls through to the lookup of configured services.
    if (name == "ping@internal" && deps_.ping_handler) return deps_.ping_handler;
    if (name == "noop@internal") {
      return MakeHandler([](ResponseWriter& w, Request&) -> Task<void> {
        // noop@internal answers 418 with an empty body.
        co_await WriteBody(w, 418, "", "");
      });
    }
    const auto& services = info_->config.http->services;
    auto it = services.find(name);
    if (it == services.end()) {
      return Unexpected(Error("the service \"" + name + "\" does not exist"));
    }
    if (!it->second.load_balancer) {
      return Unexpected(Error("the service \"" + name + "\" has no load balancer"));
    }
    const LoadBalancer& lb = *it->second.load_balancer;
    // Weighted round robin is the only strategy, and an empty strategy selects it.
    if (!lb.strategy.empty() && lb.strategy != "wrr") {
      return Unexpected(Error("load balancer strategy \"" + lb.strategy + "\" is not supported"));
    }
    bool pass_host = lb.pass_host_header.value_or(true);
    // Responses flush every 100 ms unless the service sets a flush interval.
    Duration flush = lb.response_forwarding ? lb.response_forwarding->flush_interval
                                            : Duration(std::chrono::milliseconds(100));
    std::vector<LoadBalancerHandler::Target> targets;
    for (const auto& server : lb.servers) {
      // A proxy is built for every server before its weight is checked, so a server of weight 0
      // can still fail the whole service.
      auto proxy = deps_.proxy_builder->Build(lb.servers_transport, server.url, pass_host, false, flush);
      if (!proxy) return Unexpected(proxy.error());
      LoadBalancerHandler::Target t;
      t.url = server.url;
      auto sep = server.url.find("://");
      std::string_view rest = sep == std::string::npos ? std::string_view(server.url)
                                                       : std::string_view(server.url).substr(sep + 3);
      t.addr = std::string(rest.substr(0, rest.find('/')));
      t.weight = server.weight.value_or(1);
      if (t.weight <= 0) continue;  // a server of weight 0 takes no requests
      t.proxy = std::move(*proxy);
      targets.push_back(std::move(t));
    }
    return HandlerPtr(std::make_shared<LoadBalancerHandler>(name, std::move(targets), deps_.metrics));
  }

  // Every call records the router in usedBy, whether cached or not; the constructor, or its
  // failure, is cached by name.
  Result<MiddlewareConstructor> Middleware(const std::string& name, const std::string& router) {
    auto& st = info_->middlewares[name];
    st.used_by.push_back(router);
    auto cached = middlewares_.find(name);
    if (cached != middlewares_.end()) return cached->second;
    const auto& mws = info_->config.http->middlewares;
    auto it = mws.find(name);
    Result<MiddlewareConstructor> built =
        it == mws.end() ? Result<MiddlewareConstructor>(
                              Unexpected(Error("middleware \"" + name + "\" does not exist")))
                        : NewMiddleware(name, it->second, deps_.middleware_deps);
    if (!built) {
      // On the first lookup of an unknown name, its status entry is removed so it is not listed
      // among the configured middlewares; the error reaches only the router.
      if (it != mws.end()) st.errors.push_back(built.error().message());
      else info_->middlewares.erase(name);
    }
    middlewares_.emplace(name, built);
    return built;
  }

  const BuildDeps& deps_;
  std::shared_ptr<RuntimeInfo> info_;
  std::map<std::string, Result<HandlerPtr>> services_;
  std::map<std::string, Result<MiddlewareConstructor>> middlewares_;
  std::shared_ptr<LateHandler> api_;
};

}  // namespace

std::shared_ptr<const Snapshot> BuildSnapshot(const Configuration& merged, const BuildDeps& deps) {
  return Builder(merged, deps).Build();
}

Configuration InternalConfiguration(const StaticConfiguration& config,
                                    const std::vector<std::string>& entry_points) {
  Configuration c;
  auto& http = c.http.emplace();
  // The service names here are unqualified: api exists only when the API is configured, and noop
  // always exists.
  if (config.api) http.services["api"] = {};
  http.services["noop"] = {};
  if (config.ping) {
    http.services["ping"] = {};
    // Unless manual routing is requested, adds a router on the configured ping entry point, or on
    // all given entry points when none is named.
    if (!config.ping->manual_routing) {
      Router r;
      r.entry_points = config.ping->entry_point.empty()
                           ? entry_points
                           : std::vector<std::string>{config.ping->entry_point};
      // Matches any path that starts with /ping, such as /ping/x or /pings.
      r.rule = "PathPrefix(`/ping`)";
      // The largest 32-bit value, so this router outranks any router with a lower priority,
      // whatever its rule length.
      r.priority = std::numeric_limits<std::int32_t>::max();
      r.service = "ping@internal";
      http.routers["ping"] = std::move(r);
    }
  }
  return c;
}

}  // namespace internal
}  // namespace ov::proxyengine
