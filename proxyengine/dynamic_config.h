// The engine's dynamic configuration: what providers publish while the engine runs.
//
// A provider sends a Message: its name and a whole Configuration that replaces the one
// it sent before. A configuration has an HTTP part (routers, services, middlewares,
// servers transports, each a map by name) and a TLS part (certificates, options,
// stores); a message may carry only one of them.
//
// Names are qualified with the provider when configurations are merged: "name@provider".
// A reference without "@" (a router's service and middlewares, a service's servers
// transport) names something of the same provider.
//
// Thread-safety: plain values; copy to share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxyengine/static_config.h"

namespace ov::proxyengine {

// ---- routers ----

struct RouterTls {
  std::string options;
  std::string cert_resolver;
  template <class V>
  void Visit(V&& v) {
    v("options", options);
    v("certResolver", cert_resolver);
  }
  bool operator==(const RouterTls&) const = default;
};

struct RouterObservability {
  std::optional<bool> access_logs;
  std::optional<bool> tracing;
  std::optional<bool> metrics;
  template <class V>
  void Visit(V&& v) {
    v("accessLogs", access_logs);
    v("tracing", tracing);
    v("metrics", metrics);
  }
  bool operator==(const RouterObservability&) const = default;
};

struct Router {
  std::vector<std::string> entry_points;  // empty: the server's default entry points
  std::vector<std::string> middlewares;   // applied in this order
  std::string service;
  std::string rule;
  std::string rule_syntax;  // "", "v2" or "v3"
  std::int64_t priority = 0;  // 0: the length of the rule
  std::optional<RouterTls> tls;
  std::optional<RouterObservability> observability;
  template <class V>
  void Visit(V&& v) {
    v("entryPoints", entry_points);
    v("middlewares", middlewares);
    v("service", service);
    v("rule", rule);
    v("ruleSyntax", rule_syntax);
    v("priority", priority);
    v("tls", tls);
    v("observability", observability);
  }
  bool operator==(const Router&) const = default;
};

// ---- services ----

struct Server {
  std::string url;
  std::optional<std::int32_t> weight;  // absent: 1
  template <class V>
  void Visit(V&& v) {
    v("url", url);
    v("weight", weight);
  }
  bool operator==(const Server&) const = default;
};

struct ResponseForwarding {
  // How often a streamed response is pushed to the client. Negative: after every write.
  Duration flush_interval{};
  template <class V>
  void Visit(V&& v) {
    v("flushInterval", flush_interval);
  }
  bool operator==(const ResponseForwarding&) const = default;
};

struct LoadBalancer {
  std::vector<Server> servers;
  std::string strategy;               // "wrr" (the default)
  std::optional<bool> pass_host_header;  // absent: true
  std::optional<ResponseForwarding> response_forwarding;
  std::string servers_transport;
  template <class V>
  void Visit(V&& v) {
    v("servers", servers);
    v("strategy", strategy);
    v("passHostHeader", pass_host_header);
    v("responseForwarding", response_forwarding);
    v("serversTransport", servers_transport);
  }
  bool operator==(const LoadBalancer&) const = default;
};

struct Service {
  std::optional<LoadBalancer> load_balancer;
  template <class V>
  void Visit(V&& v) {
    v("loadBalancer", load_balancer);
  }
  bool operator==(const Service&) const = default;
};

// ---- middlewares ----

struct AddPrefixConfig {
  std::string prefix;
  template <class V>
  void Visit(V&& v) {
    v("prefix", prefix);
  }
  bool operator==(const AddPrefixConfig&) const = default;
};

struct StripPrefixConfig {
  std::vector<std::string> prefixes;
  std::optional<bool> force_slash;  // absent: true
  template <class V>
  void Visit(V&& v) {
    v("prefixes", prefixes);
    v("forceSlash", force_slash);
  }
  bool operator==(const StripPrefixConfig&) const = default;
};

struct ReplacePathRegexConfig {
  std::string regex;
  std::string replacement;  // "$1", "${name}" refer to groups
  template <class V>
  void Visit(V&& v) {
    v("regex", regex);
    v("replacement", replacement);
  }
  bool operator==(const ReplacePathRegexConfig&) const = default;
};

struct HeadersConfig {
  // An empty value removes the header.
  std::map<std::string, std::string> custom_request_headers;
  std::map<std::string, std::string> custom_response_headers;
  std::int64_t sts_seconds = 0;
  bool sts_include_subdomains = false;
  bool sts_preload = false;
  bool force_sts_header = false;  // also on requests that did not come over TLS
  template <class V>
  void Visit(V&& v) {
    v("customRequestHeaders", custom_request_headers);
    v("customResponseHeaders", custom_response_headers);
    v("stsSeconds", sts_seconds);
    v("stsIncludeSubdomains", sts_include_subdomains);
    v("stsPreload", sts_preload);
    v("forceSTSHeader", force_sts_header);
  }
  bool operator==(const HeadersConfig&) const = default;
};

struct IpStrategy {
  std::int32_t depth = 0;
  std::vector<std::string> excluded_ips;
  template <class V>
  void Visit(V&& v) {
    v("depth", depth);
    v("excludedIPs", excluded_ips);
  }
  bool operator==(const IpStrategy&) const = default;
};

struct SourceCriterion {
  std::string request_header_name;
  bool request_host = false;
  std::optional<IpStrategy> ip_strategy;
  template <class V>
  void Visit(V&& v) {
    v("requestHeaderName", request_header_name);
    v("requestHost", request_host);
    v("ipStrategy", ip_strategy);
  }
  bool operator==(const SourceCriterion&) const = default;
};

struct RateLimitConfig {
  std::int64_t average = 0;  // requests per period; 0 means no limit
  Duration period{};         // 0: 1 s
  std::int64_t burst = 0;    // 0: 1
  std::optional<SourceCriterion> source_criterion;  // absent: the client IP
  template <class V>
  void Visit(V&& v) {
    v("average", average);
    v("period", period);
    v("burst", burst);
    v("sourceCriterion", source_criterion);
  }
  bool operator==(const RateLimitConfig&) const = default;
};

struct RetryConfig {
  std::int32_t attempts = 0;
  Duration initial_interval{};
  template <class V>
  void Visit(V&& v) {
    v("attempts", attempts);
    v("initialInterval", initial_interval);
  }
  bool operator==(const RetryConfig&) const = default;
};

// A plugin setting: settings maps are flat maps of scalars.
using PluginValue = std::variant<bool, std::int64_t, double, std::string>;
using PluginSettings = std::map<std::string, PluginValue>;

// A middleware has exactly one kind set.
struct Middleware {
  std::optional<AddPrefixConfig> add_prefix;
  std::optional<StripPrefixConfig> strip_prefix;
  std::optional<ReplacePathRegexConfig> replace_path_regex;
  std::optional<HeadersConfig> headers;
  std::optional<RateLimitConfig> rate_limit;
  std::optional<RetryConfig> retry;
  // Plugin form: one entry, kind name -> settings; built by the embedder's builder.
  std::map<std::string, PluginSettings> plugin;
  template <class V>
  void Visit(V&& v) {
    v("addPrefix", add_prefix);
    v("stripPrefix", strip_prefix);
    v("replacePathRegex", replace_path_regex);
    v("headers", headers);
    v("rateLimit", rate_limit);
    v("retry", retry);
    v("plugin", plugin);
  }
  bool operator==(const Middleware&) const = default;
};

// ---- servers transports ----

struct ServersTransport {
  std::string server_name;
  bool insecure_skip_verify = false;
  std::vector<std::string> root_cas;
  std::int32_t max_idle_conns_per_host = 0;
  std::optional<ForwardingTimeouts> forwarding_timeouts;
  bool disable_http2 = false;
  template <class V>
  void Visit(V&& v) {
    v("serverName", server_name);
    v("insecureSkipVerify", insecure_skip_verify);
    v("rootCAs", root_cas);
    v("maxIdleConnsPerHost", max_idle_conns_per_host);
    v("forwardingTimeouts", forwarding_timeouts);
    v("disableHTTP2", disable_http2);
  }
  bool operator==(const ServersTransport&) const = default;
};

struct HttpConfiguration {
  std::map<std::string, Router> routers;
  std::map<std::string, Service> services;
  std::map<std::string, Middleware> middlewares;
  std::map<std::string, ServersTransport> servers_transports;
  template <class V>
  void Visit(V&& v) {
    v("routers", routers);
    v("services", services);
    v("middlewares", middlewares);
    v("serversTransports", servers_transports);
  }
  bool operator==(const HttpConfiguration&) const = default;
};

// ---- TLS ----

struct CertificateFiles {
  std::string cert_file;
  std::string key_file;
  template <class V>
  void Visit(V&& v) {
    v("certFile", cert_file);
    v("keyFile", key_file);
  }
  bool operator==(const CertificateFiles&) const = default;
};

struct TlsCertificate {
  std::string cert_file;
  std::string key_file;
  std::vector<std::string> stores;
  template <class V>
  void Visit(V&& v) {
    v("certFile", cert_file);
    v("keyFile", key_file);
    v("stores", stores);
  }
  bool operator==(const TlsCertificate&) const = default;
};

struct ClientAuth {
  std::vector<std::string> ca_files;
  std::string client_auth_type;
  template <class V>
  void Visit(V&& v) {
    v("caFiles", ca_files);
    v("clientAuthType", client_auth_type);
  }
  bool operator==(const ClientAuth&) const = default;
};

struct TlsOptions {
  std::string min_version;  // "VersionTLS12", ...
  std::string max_version;
  std::vector<std::string> cipher_suites;
  std::vector<std::string> curve_preferences;
  std::optional<ClientAuth> client_auth;
  bool sni_strict = false;
  std::vector<std::string> alpn_protocols;
  template <class V>
  void Visit(V&& v) {
    v("minVersion", min_version);
    v("maxVersion", max_version);
    v("cipherSuites", cipher_suites);
    v("curvePreferences", curve_preferences);
    v("clientAuth", client_auth);
    v("sniStrict", sni_strict);
    v("alpnProtocols", alpn_protocols);
  }
  bool operator==(const TlsOptions&) const = default;
};

struct TlsStore {
  std::optional<CertificateFiles> default_certificate;
  template <class V>
  void Visit(V&& v) {
    v("defaultCertificate", default_certificate);
  }
  bool operator==(const TlsStore&) const = default;
};

struct TlsConfiguration {
  std::vector<TlsCertificate> certificates;
  std::map<std::string, TlsOptions> options;
  std::map<std::string, TlsStore> stores;
  template <class V>
  void Visit(V&& v) {
    v("certificates", certificates);
    v("options", options);
    v("stores", stores);
  }
  bool operator==(const TlsConfiguration&) const = default;
};

struct Configuration {
  std::optional<HttpConfiguration> http;
  std::optional<TlsConfiguration> tls;
  template <class V>
  void Visit(V&& v) {
    v("http", http);
    v("tls", tls);
  }
  bool operator==(const Configuration&) const = default;
};

// One provider's complete configuration.
struct Message {
  std::string provider_name;
  Configuration configuration;
};

// Provider name -> its latest configuration.
using Configurations = std::map<std::string, Configuration>;

// "name@provider" unless the name already carries "@".
std::string QualifyName(std::string_view name, std::string_view provider);
// The provider part of a qualified name ("" without "@").
std::string_view ProviderOf(std::string_view qualified);

// Merges every provider's configuration into one, names qualified. Routers without
// entry points get `default_entry_points`. The TLS parts are concatenated (options and
// stores keep their names unqualified: "default" means the same thing everywhere; the
// first provider in name order wins a clash).
Configuration MergeConfigurations(const Configurations& configurations,
                                  const std::vector<std::string>& default_entry_points);

// TOML and JSON forms (the SIGUSR2 dump, the API's raw data and tests).
std::string EncodeDynamicToml(const Configuration& config);

}  // namespace ov::proxyengine
