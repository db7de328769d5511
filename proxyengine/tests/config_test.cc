/*
 * Tests for both configuration models. The static tests cover TOML reading, error texts, an
 * encode/parse round trip, fill-merging and default completion. The dynamic tests cover how
 * provider configurations are merged and how the dynamic TOML is written.
 */
#include <gtest/gtest.h>

#include "proxyengine/dynamic_config.h"
#include "proxyengine/static_config.h"

namespace ov::proxyengine {
namespace {

using std::chrono::seconds;

// Shows the three duration forms: text "3m0s", a bare integer 10 read as seconds, and a fractional
// "1.5s" read as 1500 ms. The unknown section must be ignored, not rejected.
TEST(StaticConfigTest, ReadsTheEngineKeys) {
  auto c = ParseStaticToml(R"(
[global]
  checkNewVersion = true
[entryPoints.internal]
  address = "localhost:8046"
  [entryPoints.internal.transport.respondingTimeouts]
    idleTimeout = "3m0s"
  [entryPoints.internal.transport.lifeCycle]
    graceTimeOut = 10
    requestAcceptGraceTimeout = "1.5s"
  [entryPoints.internal.forwardedHeaders]
    insecure = true
  [entryPoints.internal.http.encodedCharacters]
    allowEncodedSlash = true
  [entryPoints.internal.http2]
    maxConcurrentStreams = 500
  [entryPoints.internal.http.tls]
    options = "default"
[providers]
  providersThrottleDuration = "2s"
[serversTransport]
  rootCAs = ["/a.pem", "/b.pem"]
  maxIdleConnsPerHost = 200
[accessLog]
  format = "json"
  [accessLog.filters]
    statusCodes = ["500-599"]
  [accessLog.fields]
    defaultMode = "drop"
    [accessLog.fields.names]
      duration = "keep"
    [accessLog.fields.headers.names]
      User-Agent = "keep"
[ping]
  entryPoint = "api"
[unknownSection]
  whatever = 1
)");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->global.check_new_version);
  const auto& ep = c->entry_points.at("internal");
  EXPECT_EQ(ep.address, "localhost:8046");
  EXPECT_EQ(ep.transport.responding_timeouts.idle_timeout, std::chrono::minutes(3));
  EXPECT_EQ(ep.transport.life_cycle.grace_time_out, seconds(10));
  EXPECT_EQ(ep.transport.life_cycle.request_accept_grace_timeout, std::chrono::milliseconds(1500));
  EXPECT_TRUE(ep.forwarded_headers.insecure);
  EXPECT_TRUE(ep.http.encoded_characters.allow_encoded_slash);
  EXPECT_EQ(ep.http2.max_concurrent_streams, 500);
  ASSERT_TRUE(ep.http.tls);
  EXPECT_EQ(ep.http.tls->options, "default");
  EXPECT_EQ(c->providers->providers_throttle_duration, seconds(2));
  EXPECT_EQ(c->servers_transport->root_cas, (std::vector<std::string>{"/a.pem", "/b.pem"}));
  EXPECT_EQ(c->access_log->filters->status_codes, std::vector<std::string>{"500-599"});
  EXPECT_EQ(c->access_log->fields->names.at("duration"), "keep");
  EXPECT_EQ(c->access_log->fields->headers->names.at("User-Agent"), "keep");
  EXPECT_EQ(c->ping->entry_point, "api");
  // There is no [api] section, so the optional stays empty.
  EXPECT_FALSE(c->api);

  // Round trip through the writer.
  auto again = ParseStaticToml(EncodeStaticToml(*c));
  // Reparsing the encoder's output must give an equal value; this relies on the defaulted
  // operator== of every struct in the model.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *c);
}

// Each text must fail, and its message must contain `want`. 99999999999 does not fit the int32
// maxConcurrentStreams, and the unclosed "[api" header is a parser error that reports its line.
TEST(StaticConfigTest, ErrorsNameTheKeyAndTypes) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[providers]\nprovidersThrottleDuration = true", "providers.providersThrottleDuration: expected duration, got boolean"},
      {"[entryPoints.a]\naddress = 8080", "entryPoints.a.address: expected string, got integer"},
      {"[providers]\nprovidersThrottleDuration = \"2 seconds\"", "providers.providersThrottleDuration: time: unknown unit"},
      {"[entryPoints.a.http2]\nmaxConcurrentStreams = 99999999999", "out of range"},
      {"[api\n", "line 1"},
  };
  for (const auto& tc : cases) {
    auto c = ParseStaticToml(tc.text);
    ASSERT_FALSE(c) << tc.text;
    EXPECT_NE(c.error().message().find(tc.want), std::string::npos)
        << tc.text << " -> " << c.error().message();
  }
}

// Base values that are already set must win over the layer read from TOML. Unset ones are filled
// from it: filePath, rootCAs (base list empty), http2 streams (base 0), the missing "overhead"
// name, the "extra" entry point and the whole absent metrics section.
TEST(StaticConfigTest, MergeFillsOnlyWhatIsUnset) {
  StaticConfiguration base;
  base.providers.emplace().providers_throttle_duration = seconds(2);
  base.servers_transport.emplace().max_idle_conns_per_host = 200;
  base.access_log.emplace().format = "json";
  base.access_log->fields.emplace().names = {{"duration", "keep"}};
  base.entry_points["api"].address = "localhost:1";

  auto over = ParseStaticToml(R"(
[providers]
  providersThrottleDuration = "10s"
[serversTransport]
  maxIdleConnsPerHost = 5
  rootCAs = ["/x"]
[accessLog]
  format = "common"
  filePath = "/tmp/a.log"
  [accessLog.fields.names]
    duration = "drop"
    overhead = "keep"
[entryPoints.api]
  address = "other:2"
  [entryPoints.api.http2]
    maxConcurrentStreams = 9
[entryPoints.extra]
  address = ":3"
[metrics.prometheus]
  entryPoint = "api"
)");
  ASSERT_TRUE(over) << over.error().message();
  Merge(base, *over);
  EXPECT_EQ(base.providers->providers_throttle_duration, seconds(2));
  EXPECT_EQ(base.servers_transport->max_idle_conns_per_host, 200);
  EXPECT_EQ(base.servers_transport->root_cas, std::vector<std::string>{"/x"});
  EXPECT_EQ(base.access_log->format, "json");
  EXPECT_EQ(base.access_log->file_path, "/tmp/a.log");
  // The existing map entry "duration" keeps its "keep", even though the other layer says "drop".
  EXPECT_EQ(base.access_log->fields->names.at("duration"), "keep");
  EXPECT_EQ(base.access_log->fields->names.at("overhead"), "keep");
  EXPECT_EQ(base.entry_points.at("api").address, "localhost:1");
  EXPECT_EQ(base.entry_points.at("api").http2.max_concurrent_streams, 9);
  EXPECT_EQ(base.entry_points.at("extra").address, ":3");
  ASSERT_TRUE(base.metrics && base.metrics->prometheus);
  EXPECT_EQ(base.metrics->prometheus->entry_point, "api");
}

// Only access_log was present, yet providers and servers_transport get their defaults as well,
// because completion creates those two sections.
TEST(StaticConfigTest, CompletionFillsEngineDefaults) {
  StaticConfiguration c;
  c.entry_points["web"].address = ":80";
  c.access_log.emplace();
  SetEffectiveConfiguration(c);
  EXPECT_EQ(c.entry_points["web"].transport.life_cycle.grace_time_out, seconds(10));
  EXPECT_EQ(c.entry_points["web"].http2.max_concurrent_streams, 250);
  EXPECT_EQ(c.providers->providers_throttle_duration, seconds(2));
  EXPECT_EQ(c.servers_transport->max_idle_conns_per_host, 200);
  EXPECT_EQ(c.access_log->format, "common");
}

// Every name gets "@" plus its provider's name, and so do references within that provider. The
// already qualified "hotPath@routerRoutes" is left as it is. A router with no entry points
// receives the list passed in.
TEST(DynamicConfigTest, MergeQualifiesNamesAndReferences) {
  Configurations configs;
  auto& a = configs["localRoutes"].http.emplace();
  auto& r1 = a.routers["r1"];
  r1.middlewares = {"strip", "hotPath@routerRoutes"};
  r1.service = "svc";
  r1.rule = "PathPrefix(`/`)";
  a.services["svc"].load_balancer.emplace().servers_transport = "tr";
  a.middlewares["strip"].strip_prefix.emplace().prefixes = {"/x"};
  a.servers_transports["tr"].insecure_skip_verify = true;
  auto& b = configs["externalProxenTls"].tls.emplace();
  b.options["default"].sni_strict = true;

  auto merged = MergeConfigurations(configs, {"api", "external", "internal"});
  ASSERT_TRUE(merged.http);
  const auto& r = merged.http->routers.at("r1@localRoutes");
  EXPECT_EQ(r.service, "svc@localRoutes");
  EXPECT_EQ(r.middlewares, (std::vector<std::string>{"strip@localRoutes", "hotPath@routerRoutes"}));
  EXPECT_EQ(r.entry_points, (std::vector<std::string>{"api", "external", "internal"}));
  EXPECT_EQ(merged.http->services.at("svc@localRoutes").load_balancer->servers_transport,
            "tr@localRoutes");
  EXPECT_TRUE(merged.http->middlewares.contains("strip@localRoutes"));
  EXPECT_TRUE(merged.http->servers_transports.contains("tr@localRoutes"));
  // TLS options keep their bare name "default"; they are not qualified like HTTP elements.
  EXPECT_TRUE(merged.tls->options.at("default").sni_strict);
}

// The dynamic encoder writes strings in single quotes, durations as text ('100ms') and plugin
// option maps as plain keys. An explicit false such as passHostHeader still appears in the output.
TEST(DynamicConfigTest, TomlDumpCarriesPluginsAndDurations) {
  Configuration c;
  auto& h = c.http.emplace();
  h.middlewares["retry"].plugin["retryEnabledOnUnavailable"] = {{"attempts", std::string("3")}};
  h.middlewares["hp"].plugin["hotPath"] = {{"enabled", true}};
  auto& lb = h.services["s"].load_balancer.emplace();
  lb.servers.emplace_back().url = "http://a:1";
  lb.pass_host_header = false;
  lb.response_forwarding.emplace().flush_interval = std::chrono::milliseconds(100);
  std::string toml = EncodeDynamicToml(c);
  EXPECT_NE(toml.find("attempts = '3'"), std::string::npos) << toml;
  EXPECT_NE(toml.find("enabled = true"), std::string::npos) << toml;
  EXPECT_NE(toml.find("flushInterval = '100ms'"), std::string::npos) << toml;
  EXPECT_NE(toml.find("passHostHeader = false"), std::string::npos) << toml;
  EXPECT_NE(toml.find("url = 'http://a:1'"), std::string::npos) << toml;
}

}  // namespace
}  // namespace ov::proxyengine
