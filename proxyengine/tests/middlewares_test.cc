// End-to-end tests of the middlewares, the access log and the metrics hooks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proxyengine/tests/test_util.h"

namespace ov::proxyengine {
namespace {

using namespace testing;  // NOLINT

// Tests call StartEngine themselves, with or without options, and only then use web().
class MiddlewareTest : public EngineFixture {
 protected:
  // Asks the running engine for the port it bound for "web", so tests never depend on a fixed
  // port.
  int web() const { return engine_->Port("web"); }
};

TEST_F(MiddlewareTest, PathRewritesAndHeaders) {
  // Every upstream reply carries X-Up and X-Remove, so the final check can tell which response
  // headers the "hdr" middleware kept or removed.
  TestUpstream up([](const UpstreamRequest&) {
    return UpstreamResponse{.status = 200, .headers = {{"X-Up", "1"}, {"X-Remove", "1"}}, .body = "ok"};
  });
  EngineOptions opts;
  opts.static_config = LoopbackStatic();
  // Only "web" allows encoded slashes. The "api" entry point keeps the default and is used at the
  // end to show the 400.
  opts.static_config.entry_points["web"].http.encoded_characters.allow_encoded_slash = true;
  StartEngine(std::move(opts));
  Configuration c;
  auto& h = c.http.emplace();
  h.services["svc"] = LbService({up.url()});
  h.middlewares["strip"].strip_prefix.emplace().prefixes = {"/metadata/"};
  h.middlewares["add"].add_prefix.emplace().prefix = "/stowary/api";
  auto& rp = h.middlewares["replace"].replace_path_regex.emplace();
  // The group takes "health", or "api" followed by nothing or by a slash and more, and "/$1" keeps
  // it. ".../proxen/api/rawdata" becomes "/api/rawdata", while ".../proxen/apix" does not match,
  // so it is forwarded unchanged and gets no X-Replaced-Path.
  rp.regex = "^/router/api/v1/proxen/(health|api(/.*)?)$";
  rp.replacement = "/$1";
  auto& hd = h.middlewares["hdr"].headers.emplace();
  // An empty value removes the header. The client sends X-Orvex-Route-To: node1, and the "/h" case
  // expects upstream not to receive it.
  hd.custom_request_headers = {{"X-Orvex-Route-To", ""}, {"X-Orvex-Tenant-Id", "t1"}};
  // Responses work the same way: X-Remove from upstream is dropped and X-Added is set.
  hd.custom_response_headers = {{"X-Remove", ""}, {"X-Added", "yes"}};
  auto& sts = h.middlewares["sts"].headers.emplace();
  sts.sts_seconds = 31536000;
  // With force_sts_header the header is sent even on plain HTTP. "sts-tls-only" lacks the flag, so
  // its max-age=10 is not expected on this non-TLS entry point.
  sts.force_sts_header = true;
  h.middlewares["sts-tls-only"].headers.emplace().sts_seconds = 10;
  h.routers["strip"] = MakeRouter("PathPrefix(`/metadata/`)", "svc", {"strip"});
  // Middlewares run in the listed order, stripping "/api/" and then adding "/stowary/api". So
  // "/api/a%2Fb/c" reaches upstream as "/stowary/api/a%2Fb/c".
  h.routers["strip-add"] = MakeRouter("PathPrefix(`/api/`)", "svc", {"strip-api", "add"});
  // It is defined after the router that names it. Only the configuration as a whole is published,
  // so insertion order does not matter.
  h.middlewares["strip-api"].strip_prefix.emplace().prefixes = {"/api/"};
  h.routers["replace"] = MakeRouter("PathPrefix(`/router/api/v1/proxen/`)", "svc", {"replace"});
  h.routers["hdr"] = MakeRouter("PathPrefix(`/h`)", "svc", {"hdr", "sts", "sts-tls-only"});
  Publish(c);

  // Each case sends its path with X-Orvex-Route-To: node1 and checks the exact target and the
  // headers upstream received.
  struct Case {
    std::string path;
    std::string upstream_target;
    std::map<std::string, std::string> upstream_headers;  // "" means absent
  } cases[] = {
      {"/metadata/api/v1/x?q=1", "/api/v1/x?q=1", {{"X-Forwarded-Prefix", "/metadata/"}}},
      {"/metadata/", "/", {}},  // emptied path becomes "/"
      {"/api/a%2Fb/c", "/stowary/api/a%2Fb/c", {}},  // an encoded slash survives
      {"/router/api/v1/proxen/health", "/health", {{"X-Replaced-Path", "/router/api/v1/proxen/health"}}},
      {"/router/api/v1/proxen/api/rawdata", "/api/rawdata", {}},
      {"/router/api/v1/proxen/apix", "/router/api/v1/proxen/apix", {{"X-Replaced-Path", ""}}},
      {"/h", "/h", {{"X-Orvex-Route-To", ""}, {"X-Orvex-Tenant-Id", "t1"}}},
  };
  for (const auto& tc : cases) {
    // Counting recorded requests first proves that each case produced exactly one new upstream
    // request.
    auto before = up.requests().size();
    auto res = Get(web(), tc.path, {{"X-Orvex-Route-To", "node1"}});
    ASSERT_EQ(res.status, 200) << tc.path;
    auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    // The target includes the query string: "/metadata/api/v1/x?q=1" arrives as "/api/v1/x?q=1".
    EXPECT_EQ(reqs.back().target, tc.upstream_target) << tc.path;
    for (const auto& [k, v] : tc.upstream_headers) {
      // An empty expected value asserts absence, for example X-Replaced-Path on the unmatched
      // "apix" path, or the removed X-Orvex-Route-To on "/h".
      if (v.empty()) {
        EXPECT_FALSE(reqs.back().headers.contains(k)) << tc.path << " " << k;
      } else {
        EXPECT_EQ(reqs.back().headers[k], v) << tc.path << " " << k;
      }
    }
  }
  // An entry point that does not allow encoded slashes refuses them.
  EXPECT_EQ(Get(engine_->Port("api"), "/api/a%2Fb").status, 400);
  // Response headers are checked on a separate request to "/h", the route that carries "hdr" and
  // both STS middlewares.
  auto res = Get(web(), "/h");
  EXPECT_EQ(res.headers["X-Added"], "yes");
  EXPECT_EQ(res.headers["X-Up"], "1");
  EXPECT_FALSE(res.headers.contains("X-Remove"));
  EXPECT_EQ(res.headers["Strict-Transport-Security"], "max-age=31536000");  // forced; the other needs TLS
}

TEST_F(MiddlewareTest, RateLimitPerSourceHeaderFollowsTheClock) {
  TestUpstream up;
  // The fake clock goes in through EngineOptions, so tokens refill only when Advance is called,
  // not with real time.
  FakeClock clock;
  EngineOptions opts;
  opts.clock = &clock;
  StartEngine(std::move(opts));
  Configuration c;
  auto& h = c.http.emplace();
  h.services["svc"] = LbService({up.url()});
  auto& rl = h.middlewares["rl"].rate_limit.emplace();
  // An average of 2 per 10 s means one token every 5 s. A burst of 2 lets two requests through at
  // once, so the third is refused.
  rl.average = 2;
  rl.period = std::chrono::seconds(10);
  rl.burst = 2;
  // Buckets are keyed by the header value, so tenants "a" and "b" are limited independently.
  rl.source_criterion.emplace().request_header_name = "X-Orvex-Tenant-Id";
  h.routers["r"] = MakeRouter("PathPrefix(`/`)", "svc", {"rl"});
  Publish(c);

  TestClient client(web());
  auto get = [&](const char* tenant) { return client.Do("GET", "/x", {{"X-Orvex-Tenant-Id", tenant}}).status; };
  EXPECT_EQ(get("a"), 200);
  EXPECT_EQ(get("a"), 200);
  auto limited = client.Do("GET", "/x", {{"X-Orvex-Tenant-Id", "a"}});
  EXPECT_EQ(limited.status, 429);
  // The bucket is empty, and the next token is 10 s / 2 = 5 s away.
  EXPECT_EQ(limited.headers["Retry-After"], "5");
  EXPECT_EQ(get("b"), 200);  // another source has its own bucket
  clock.Advance(std::chrono::seconds(5));  // one token back (2 per 10 s)
  // After 5 s exactly one token is back. This request spends it, so the next one is refused again.
  EXPECT_EQ(get("a"), 200);
  EXPECT_EQ(get("a"), 429);
}

TEST_F(MiddlewareTest, RetryRepeatsOnlyWhatCanBeReplayed) {
  // This is the port of an upstream that has already been destroyed, and the test relies on
  // requests sent there failing.
  int dead_port;
  {
    TestUpstream gone;
    dead_port = gone.port();
  }
  TestUpstream up;
  StartEngine();
  Configuration c;
  auto& h = c.http.emplace();
  // Round robin alternates between the dead server and the live one.
  h.services["svc"] = LbService({"http://127.0.0.1:" + std::to_string(dead_port), up.url()});
  // Two attempts: a request that first lands on the dead server gets one more try, which round
  // robin sends to the live one.
  h.middlewares["retry"].retry.emplace().attempts = 2;
  h.routers["r"] = MakeRouter("PathPrefix(`/`)", "svc", {"retry"});
  Publish(c);

  TestClient client(web());
  // Whichever server each of the four POSTs hits first, the retry turns it into a 200.
  for (int i = 0; i < 4; ++i) {
    auto res = client.Do("POST", "/p", {}, "small body");
    EXPECT_EQ(res.status, 200) << i;
  }
  // Every request that reached upstream still carries its full body, so a retried body was kept
  // and sent again.
  for (const auto& r : up.requests()) EXPECT_EQ(r.body, "small body");
  // A body too large to hold is sent once: when that attempt fails, the client gets it.
  int bad_gateway = 0;
  for (int i = 0; i < 2; ++i) {
    TestClient fresh(web());
    // The test expects 300 KiB to be too large to keep for replay. Of the two fresh clients, the
    // one whose first attempt goes to the dead server gets 502.
    auto res = fresh.Do("POST", "/p", {}, std::string(300 * 1024, 'x'));
    if (res.status == 502) ++bad_gateway;
    else EXPECT_EQ(res.status, 200) << res.error;
  }
  // Exactly one 502 shows that the large body was not retried.
  EXPECT_EQ(bad_gateway, 1);
}

// The embedder's plugins: built on every rebuild; a failed build disables only the
// routers that use it.
class TestPlugins final : public PluginBuilder {
 public:
  // Counts every Build call, failed ones included, so the test can show that a republish built
  // plugins again.
  std::atomic<int> builds{0};
  // Only kind "stamp" succeeds, and any other kind returns an error whose message the router
  // reports. settings.at throws std::out_of_range if "value" is missing, and std::get throws
  // std::bad_variant_access if it is not a string.
  Result<MiddlewareConstructor> Build(std::string_view kind, const PluginSettings& settings,
                                      std::string_view) override {
    ++builds;
    if (kind != "stamp") return Unexpected(Error("no plugin with the name " + std::string(kind)));
    std::string value = std::get<std::string>(settings.at("value"));
    // The value is captured when the plugin is built, so a changed setting shows only after a
    // rebuild. The handler sets the header before calling next.
    return MiddlewareConstructor([value](const Context&, HandlerPtr next) -> Result<HandlerPtr> {
      return MakeHandler([value, next](ResponseWriter& w, Request& r) -> Task<void> {
        // With "v1" on entry point "web" the header becomes "v1:web".
        r.headers.Set("X-Stamp", value + ":" + std::string(r.data->entry_point));
        co_await next->ServeHTTP(w, r);
      });
    });
  }
};

TEST_F(MiddlewareTest, PluginsAndFailedBuilds) {
  TestUpstream up;
  auto plugins = std::make_shared<TestPlugins>();
  EngineOptions opts;
  opts.plugin_builder = plugins;
  StartEngine(std::move(opts));
  Configuration c;
  auto& h = c.http.emplace();
  h.services["svc"] = LbService({up.url()});
  h.middlewares["stamp"].plugin["stamp"] = {{"value", std::string("v1")}};
  // No plugin exists for "foo", so its build fails. Only the "bad" router that uses it is
  // disabled, and "good" keeps serving.
  h.middlewares["unknown"].plugin["foo"] = {{"enabled", true}};
  h.routers["good"] = MakeRouter("PathPrefix(`/good`)", "svc", {"stamp"});
  h.routers["bad"] = MakeRouter("PathPrefix(`/bad`)", "svc", {"unknown"});
  Publish(c);
  EXPECT_EQ(Get(web(), "/good").status, 200);
  EXPECT_EQ(up.requests().back().headers["X-Stamp"], "v1:web");
  // The disabled router matches nothing, so "/bad" falls through to 404.
  EXPECT_EQ(Get(web(), "/bad").status, 404);
  auto rt = engine_->runtime();
  // The runtime names routers with the "@test" suffix and records the status and the build error.
  EXPECT_EQ(rt->routers.at("bad@test").status, "disabled");
  EXPECT_EQ(rt->routers.at("bad@test").errors.at(0), "no plugin with the name foo");
  // The count is taken before changing the value, so the next check proves that Publish rebuilt
  // the plugin.
  int builds = plugins->builds.load();
  h.middlewares["stamp"].plugin["stamp"]["value"] = std::string("v2");
  Publish(c);
  EXPECT_GT(plugins->builds.load(), builds);
  EXPECT_EQ(Get(web(), "/good").status, 200);
  EXPECT_EQ(up.requests().back().headers["X-Stamp"], "v2:web");
}

// Formats each access log entry as a JSON line. The mutex guards the lines because the engine's
// threads call Log while the test calls Take.
class CaptureLogger final : public accesslog::Logger {
 public:
  void Log(const accesslog::Entry& e) override {
    std::lock_guard lock(mu);
    lines.push_back(accesslog::FormatJson(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Returns all lines collected so far and leaves the vector empty, so each check sees only
    // entries logged since the previous Take.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(MiddlewareTest, AccessLogKeepsTheChosenFieldsAndHeaders) {
  TestUpstream up;
  auto logger = std::make_shared<CaptureLogger>();
  EngineOptions opts;
  opts.static_config = LoopbackStatic();
  auto& al = opts.static_config.access_log.emplace();
  al.format = "json";
  auto& fields = al.fields.emplace();
  // With default "drop", only fields listed as "keep" appear, which is why ClientHost is absent
  // from the first entry.
  fields.default_mode = "drop";
  for (const char* f : {"servicename", "clientaddr", "downstreamstatus", "duration", "requestmethod",
                        "requestpath", "startutc", "traceid", "spanid", "overhead", "entrypointname",
                        "serviceurl", "requestcount"}) {
    fields.names[f] = "keep";
  }
  auto& headers = fields.headers.emplace();
  // Headers follow the same rule: only User-Agent and Traceparent are kept, so X-Other does not
  // appear.
  headers.default_mode = "drop";
  headers.names = {{"User-Agent", "keep"}, {"Traceparent", "keep"}};
  opts.access_logger = logger;
  StartEngine(std::move(opts));
  Configuration c;
  auto& h = c.http.emplace();
  h.services["svc"] = LbService({up.url()});
  h.routers["r"] = MakeRouter("PathPrefix(`/`)", "svc");
  Publish(c);

  // The W3C traceparent is version-traceid-spanid-flags. The second and third parts become TraceId
  // and SpanId.
  Get(web(), "/a?b=1", {{"User-Agent", "ua"}, {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}, {"X-Other", "1"}});
  // The uber-trace-id form is trace:span:parent:flags, so abc123 and def456 become TraceId and
  // SpanId.
  Get(web(), "/b", {{"uber-trace-id", "abc123:def456:0:1"}});
  auto lines = logger->Take();
  ASSERT_EQ(lines.size(), 2u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["DownstreamStatus"], 200);
  EXPECT_EQ(j["RequestMethod"], "GET");
  EXPECT_EQ(j["RequestPath"], "/a?b=1");
  EXPECT_EQ(j["ServiceName"], "svc@test");
  EXPECT_EQ(j["ServiceURL"], up.url());
  EXPECT_EQ(j["entryPointName"], "web");
  EXPECT_EQ(j["TraceId"], "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(j["SpanId"], "b7ad6b7169203331");
  EXPECT_EQ(j["request_User-Agent"], "ua");
  EXPECT_TRUE(j["Duration"].is_number_integer());
  EXPECT_TRUE(j["Overhead"].is_number_integer());
  // Overhead is a part of the total Duration, so it is never larger.
  EXPECT_LE(j["Overhead"].get<std::int64_t>(), j["Duration"].get<std::int64_t>());
  EXPECT_FALSE(j.contains("request_X-Other"));
  EXPECT_FALSE(j.contains("ClientHost"));
  EXPECT_EQ(j["level"], "info");
  auto j2 = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(j2["TraceId"], "abc123");
  EXPECT_EQ(j2["SpanId"], "def456");
  // RequestCount goes up by one for each request, so consecutive entries differ by 1.
  EXPECT_EQ(j2["RequestCount"].get<int>(), j["RequestCount"].get<int>() + 1);

  // Settings change at run time: keep everything, filter on 404 only.
  AccessLog next = engine_->access_log()->settings();
  next.fields->default_mode = "keep";
  // With a 404-only filter, the 200 answer for "/c" below is not logged.
  next.filters.emplace().status_codes = {"404"};
  engine_->access_log()->SetSettings(next);
  Get(web(), "/c");
  EXPECT_TRUE(logger->Take().empty());
  // Now no router matches "/c", so it gets a 404 that passes the filter. With default "keep",
  // fields such as ClientHost and RequestLine appear.
  h.routers["r"].rule = "PathPrefix(`/only`)";
  Publish(c);
  Get(web(), "/c");
  lines = logger->Take();
  ASSERT_EQ(lines.size(), 1u);
  j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["DownstreamStatus"], 404);
  EXPECT_EQ(j["ClientHost"], "127.0.0.1");
  EXPECT_EQ(j["RequestLine"], "GET /c HTTP/1.1");
  EXPECT_EQ(j["RequestScheme"], "http");
}

// A registry that records what the engine reports.
class RecordingRegistry final : public metrics::Registry {
 public:
  // One sink is shared by every metric the registry hands out. It sums values per key, and Get
  // returns 0 for a key never added.
  struct Sink {
    std::mutex mu;
    std::map<std::string, double> values;  // "name{labels}" -> sum
    void Add(const std::string& key, double v) {
      std::lock_guard lock(mu);
      values[key] += v;
    }
    double Get(const std::string& key) {
      std::lock_guard lock(mu);
      return values.contains(key) ? values[key] : 0;
    }
  };
  // Labels alternate name and value, so an even index is followed by "=" and an odd one by ",".
  // For example, {"code","200","method","GET"} gives "name{code=200,method=GET,}", with the
  // trailing comma the test keys expect.
  static std::string Key(const std::string& name, metrics::Labels labels) {
    std::string k = name + "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      k += std::string(labels[i]);
      k += i % 2 == 0 ? "=" : ",";
    }
    return k + "}";
  }
  // sink is shared, name is the metric's name, and key is the full sink key of this labelled
  // instance.
  struct Base {
    std::shared_ptr<Sink> sink;
    std::string name, key;
  };
  struct Ctr final : metrics::Counter, Base {
    explicit Ctr(Base b) : Base(std::move(b)) {}
    // Returns a new object keyed by the given labels and leaves this one unchanged.
    std::shared_ptr<metrics::Counter> With(metrics::Labels l) override {
      return std::make_shared<Ctr>(Base{sink, name, Key(name, l)});
    }
    void Add(double d) override { sink->Add(key, d); }
  };
  struct Gge final : metrics::Gauge, Base {
    explicit Gge(Base b) : Base(std::move(b)) {}
    std::shared_ptr<metrics::Gauge> With(metrics::Labels l) override {
      return std::make_shared<Gge>(Base{sink, name, Key(name, l)});
    }
    void Add(double d) override { sink->Add(key, d); }
    // Set is summed under a separate "=set" key, so only totals are visible.
    void Set(double v) override { sink->Add(key + "=set", v); }
  };
  struct Hst final : metrics::ScalableHistogram, Base {
    explicit Hst(Base b) : Base(std::move(b)) {}
    std::shared_ptr<metrics::ScalableHistogram> With(metrics::Labels l) override {
      return std::make_shared<Hst>(Base{sink, name, Key(name, l)});
    }
    // Only the number of observations is recorded, under "#obs", not the observed values.
    void Observe(double) override { sink->Add(key + "#obs", 1); }
    void ObserveFromStart(std::chrono::steady_clock::time_point) override { sink->Add(key + "#obs", 1); }
  };
  struct Cwh final : metrics::CounterWithHeaders, Base {
    explicit Cwh(Base b) : Base(std::move(b)) {}
    std::shared_ptr<metrics::CounterWithHeaders> With(const Headers& h, metrics::Labels l) override {
      std::string k = Key(name, l);
      // The tenant goes after "}", so the same labels with and without a tenant count separately,
      // as in "ep_reqs{...,}tenant=t1".
      if (h.Has("X-Orvex-Tenant-Id")) k += "tenant=" + std::string(h.Get("X-Orvex-Tenant-Id"));
      return std::make_shared<Cwh>(Base{sink, name, k});
    }
    void Add(double d) override { sink->Add(key, d); }
  };
  template <class T>
  std::shared_ptr<T> M(const std::string& name) {
    // Builds an unlabelled metric keyed "name{}".
    return std::make_shared<T>(Base{sink, name, name + "{}"});
  }

  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  bool IsEpEnabled() override { return true; }
  // Router metrics are switched off. The metrics the test never reads all share the name "x".
  bool IsRouterEnabled() override { return false; }
  bool IsSvcEnabled() override { return true; }
  std::shared_ptr<metrics::Counter> ConfigReloadsCounter() override { return M<Ctr>("reloads"); }
  std::shared_ptr<metrics::Gauge> LastConfigReloadSuccessGauge() override { return M<Gge>("last_reload"); }
  std::shared_ptr<metrics::Gauge> OpenConnectionsGauge() override { return M<Gge>("open"); }
  std::shared_ptr<metrics::Gauge> TLSCertsNotAfterTimestampGauge() override { return M<Gge>("tls"); }
  std::shared_ptr<metrics::CounterWithHeaders> EntryPointReqsCounter() override { return M<Cwh>("ep_reqs"); }
  std::shared_ptr<metrics::Counter> EntryPointReqsTLSCounter() override { return M<Ctr>("ep_tls"); }
  std::shared_ptr<metrics::ScalableHistogram> EntryPointReqDurationHistogram() override { return M<Hst>("ep_dur"); }
  std::shared_ptr<metrics::Counter> EntryPointReqsBytesCounter() override { return M<Ctr>("ep_req_bytes"); }
  std::shared_ptr<metrics::Counter> EntryPointRespsBytesCounter() override { return M<Ctr>("ep_resp_bytes"); }
  std::shared_ptr<metrics::CounterWithHeaders> RouterReqsCounter() override { return M<Cwh>("router_reqs"); }
  std::shared_ptr<metrics::Counter> RouterReqsTLSCounter() override { return M<Ctr>("x"); }
  std::shared_ptr<metrics::ScalableHistogram> RouterReqDurationHistogram() override { return M<Hst>("x"); }
  std::shared_ptr<metrics::Counter> RouterReqsBytesCounter() override { return M<Ctr>("x"); }
  std::shared_ptr<metrics::Counter> RouterRespsBytesCounter() override { return M<Ctr>("x"); }
  std::shared_ptr<metrics::CounterWithHeaders> ServiceReqsCounter() override { return M<Cwh>("svc_reqs"); }
  std::shared_ptr<metrics::Counter> ServiceReqsTLSCounter() override { return M<Ctr>("x"); }
  std::shared_ptr<metrics::ScalableHistogram> ServiceReqDurationHistogram() override { return M<Hst>("svc_dur"); }
  std::shared_ptr<metrics::Counter> ServiceRetriesCounter() override { return M<Ctr>("svc_retries"); }
  std::shared_ptr<metrics::Gauge> ServiceServerUpGauge() override { return M<Gge>("x"); }
  std::shared_ptr<metrics::Counter> ServiceReqsBytesCounter() override { return M<Ctr>("svc_req_bytes"); }
  std::shared_ptr<metrics::Counter> ServiceRespsBytesCounter() override { return M<Ctr>("svc_resp_bytes"); }
  std::shared_ptr<metrics::Gauge> InFlightRequestsGauge() override { return M<Gge>("x"); }
  std::shared_ptr<metrics::ScalableHistogram> RequestsOverheadHistogram() override { return M<Hst>("x"); }
};

TEST_F(MiddlewareTest, MetricsReachTheEmbeddersRegistry) {
  TestUpstream up;
  auto registry = std::make_shared<RecordingRegistry>();
  EngineOptions opts;
  opts.metrics_registry = registry;
  StartEngine(std::move(opts));
  Configuration c;
  auto& h = c.http.emplace();
  h.services["svc"] = LbService({up.url()});
  h.routers["r"] = MakeRouter("PathPrefix(`/`)", "svc");
  h.routers["quiet"] = MakeRouter("PathPrefix(`/quiet`)", "svc");
  // Turning metrics off on "quiet" keeps its request out of the service counter, but the entry
  // point still counts it.
  h.routers["quiet"].observability->metrics = false;
  Publish(c);
  {
    TestClient client(web());
    client.Do("GET", "/a", {{"X-Orvex-Tenant-Id", "t1"}});
    client.Do("GET", "/a");
    client.Do("GET", "/quiet");
  }
  // The engine is stopped before reading, so the connection's close has already been recorded.
  engine_->Stop();
  auto& s = *registry->sink;
  EXPECT_EQ(s.Get("reloads{}"), 2);  // internal, then the test's configuration
  EXPECT_EQ(s.Get("ep_reqs{code=200,method=GET,protocol=http,entrypoint=web,}tenant=t1"), 1);
  // Of the three requests, the one with the tenant header has its own key. The plain key counts
  // "/a" without a tenant plus "/quiet", which is 2.
  EXPECT_EQ(s.Get("ep_reqs{code=200,method=GET,protocol=http,entrypoint=web,}"), 2);
  EXPECT_EQ(s.Get("svc_reqs{code=200,method=GET,protocol=http,service=svc@test,}"), 1);  // "quiet" records none
  EXPECT_EQ(s.Get("ep_dur{code=200,method=GET,protocol=http,entrypoint=web,}#obs"), 3);
  EXPECT_GT(s.Get("ep_resp_bytes{code=200,method=GET,protocol=http,entrypoint=web,}"), 0);
  // The gauge's Add of +1 on open and -1 on close sums to 0.
  EXPECT_EQ(s.Get("open{entrypoint=web,protocol=TCP,}"), 0);  // opened and closed
}

}  // namespace
}  // namespace ov::proxyengine
