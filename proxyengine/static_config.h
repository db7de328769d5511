// The engine's static configuration: what is read once when a server is assembled
// (entry points, servers transports, providers, API, ping, metrics, tracing, access
// log).
//
// The model is written and read in the engine's TOML format; the TOML key of every
// field is the first argument of its Visit entry. Reading ignores keys the format does
// not know and fails on a value of the wrong type. Durations are written as Go-style
// texts ("2s", "1m30s"); an integer is read as seconds.
//
// Layers are combined with Merge (fill): a field that is already set (not zero, not
// empty, not absent) keeps its value; unset fields, missing map entries and absent
// sections come from the other layer; present sections and map entries are merged
// field by field; a non-empty list is kept whole.
//
// Thread-safety: plain values; copy to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"

namespace ov::proxyengine {

using Duration = std::chrono::nanoseconds;

struct Global {
  bool check_new_version = false;
  bool send_anonymous_usage = false;
  template <class V>
  void Visit(V&& v) {
    v("checkNewVersion", check_new_version);
    v("sendAnonymousUsage", send_anonymous_usage);
  }
  bool operator==(const Global&) const = default;
};

struct RespondingTimeouts {
  Duration read_timeout{};
  Duration write_timeout{};
  Duration idle_timeout{};
  template <class V>
  void Visit(V&& v) {
    v("readTimeout", read_timeout);
    v("writeTimeout", write_timeout);
    v("idleTimeout", idle_timeout);
  }
  bool operator==(const RespondingTimeouts&) const = default;
};

struct LifeCycle {
  Duration request_accept_grace_timeout{};
  Duration grace_time_out{};
  template <class V>
  void Visit(V&& v) {
    v("requestAcceptGraceTimeout", request_accept_grace_timeout);
    v("graceTimeOut", grace_time_out);
  }
  bool operator==(const LifeCycle&) const = default;
};

struct EntryPointTransport {
  RespondingTimeouts responding_timeouts;
  LifeCycle life_cycle;
  std::int64_t keep_alive_max_requests = 0;
  Duration keep_alive_max_time{};
  template <class V>
  void Visit(V&& v) {
    v("respondingTimeouts", responding_timeouts);
    v("lifeCycle", life_cycle);
    v("keepAliveMaxRequests", keep_alive_max_requests);
    v("keepAliveMaxTime", keep_alive_max_time);
  }
  bool operator==(const EntryPointTransport&) const = default;
};

struct ForwardedHeaders {
  bool insecure = false;
  std::vector<std::string> trusted_ips;
  template <class V>
  void Visit(V&& v) {
    v("insecure", insecure);
    v("trustedIPs", trusted_ips);
  }
  bool operator==(const ForwardedHeaders&) const = default;
};

// Which percent-encoded characters a request path may carry (a request with one that is
// not allowed is answered 400).
struct EncodedCharacters {
  bool allow_encoded_slash = false;
  bool allow_encoded_back_slash = false;
  bool allow_encoded_null_character = false;
  bool allow_encoded_semicolon = false;
  bool allow_encoded_percent = false;
  bool allow_encoded_question_mark = false;
  bool allow_encoded_hash = false;
  template <class V>
  void Visit(V&& v) {
    v("allowEncodedSlash", allow_encoded_slash);
    v("allowEncodedBackSlash", allow_encoded_back_slash);
    v("allowEncodedNullCharacter", allow_encoded_null_character);
    v("allowEncodedSemicolon", allow_encoded_semicolon);
    v("allowEncodedPercent", allow_encoded_percent);
    v("allowEncodedQuestionMark", allow_encoded_question_mark);
    v("allowEncodedHash", allow_encoded_hash);
  }
  bool operator==(const EncodedCharacters&) const = default;
};

struct EntryPointTls {
  std::string options;
  std::string cert_resolver;
  template <class V>
  void Visit(V&& v) {
    v("options", options);
    v("certResolver", cert_resolver);
  }
  bool operator==(const EntryPointTls&) const = default;
};

struct EntryPointHttp {
  bool encode_query_semicolons = false;
  EncodedCharacters encoded_characters;
  std::optional<EntryPointTls> tls;
  std::vector<std::string> middlewares;
  template <class V>
  void Visit(V&& v) {
    v("encodeQuerySemicolons", encode_query_semicolons);
    v("encodedCharacters", encoded_characters);
    v("tls", tls);
    v("middlewares", middlewares);
  }
  bool operator==(const EntryPointHttp&) const = default;
};

struct EntryPointHttp2 {
  std::int32_t max_concurrent_streams = 0;
  template <class V>
  void Visit(V&& v) {
    v("maxConcurrentStreams", max_concurrent_streams);
  }
  bool operator==(const EntryPointHttp2&) const = default;
};

struct EntryPoint {
  std::string address;  // "host:port"; an empty host listens on all interfaces
  EntryPointTransport transport;
  ForwardedHeaders forwarded_headers;
  EntryPointHttp http;
  EntryPointHttp2 http2;
  template <class V>
  void Visit(V&& v) {
    v("address", address);
    v("transport", transport);
    v("forwardedHeaders", forwarded_headers);
    v("http", http);
    v("http2", http2);
  }
  bool operator==(const EntryPoint&) const = default;
};

struct Providers {
  Duration providers_throttle_duration{};
  template <class V>
  void Visit(V&& v) {
    v("providersThrottleDuration", providers_throttle_duration);
  }
  bool operator==(const Providers&) const = default;
};

struct ForwardingTimeouts {
  Duration dial_timeout{};
  Duration response_header_timeout{};
  Duration idle_conn_timeout{};
  Duration read_idle_timeout{};
  Duration ping_timeout{};
  template <class V>
  void Visit(V&& v) {
    v("dialTimeout", dial_timeout);
    v("responseHeaderTimeout", response_header_timeout);
    v("idleConnTimeout", idle_conn_timeout);
    v("readIdleTimeout", read_idle_timeout);
    v("pingTimeout", ping_timeout);
  }
  bool operator==(const ForwardingTimeouts&) const = default;
};

struct StaticServersTransport {
  bool insecure_skip_verify = false;
  std::vector<std::string> root_cas;
  std::int32_t max_idle_conns_per_host = 0;
  std::optional<ForwardingTimeouts> forwarding_timeouts;
  template <class V>
  void Visit(V&& v) {
    v("insecureSkipVerify", insecure_skip_verify);
    v("rootCAs", root_cas);
    v("maxIdleConnsPerHost", max_idle_conns_per_host);
    v("forwardingTimeouts", forwarding_timeouts);
  }
  bool operator==(const StaticServersTransport&) const = default;
};

struct TcpServersTransport {
  Duration dial_timeout{};
  Duration dial_keep_alive{};
  Duration termination_delay{};
  template <class V>
  void Visit(V&& v) {
    v("dialTimeout", dial_timeout);
    v("dialKeepAlive", dial_keep_alive);
    v("terminationDelay", termination_delay);
  }
  bool operator==(const TcpServersTransport&) const = default;
};

struct Api {
  std::string base_path;
  bool insecure = false;
  bool dashboard = false;
  bool debug = false;
  bool disable_dashboard_ad = false;
  template <class V>
  void Visit(V&& v) {
    v("basePath", base_path);
    v("insecure", insecure);
    v("dashboard", dashboard);
    v("debug", debug);
    v("disableDashboardAd", disable_dashboard_ad);
  }
  bool operator==(const Api&) const = default;
};

struct Ping {
  std::string entry_point;
  bool manual_routing = false;
  std::int32_t terminating_status_code = 0;
  template <class V>
  void Visit(V&& v) {
    v("entryPoint", entry_point);
    v("manualRouting", manual_routing);
    v("terminatingStatusCode", terminating_status_code);
  }
  bool operator==(const Ping&) const = default;
};

struct Prometheus {
  std::vector<double> buckets;
  bool add_entry_points_labels = false;
  bool add_routers_labels = false;
  bool add_services_labels = false;
  std::string entry_point;
  bool manual_routing = false;
  template <class V>
  void Visit(V&& v) {
    v("buckets", buckets);
    v("addEntryPointsLabels", add_entry_points_labels);
    v("addRoutersLabels", add_routers_labels);
    v("addServicesLabels", add_services_labels);
    v("entryPoint", entry_point);
    v("manualRouting", manual_routing);
  }
  bool operator==(const Prometheus&) const = default;
};

struct OtlpHttp {
  std::string endpoint;
  template <class V>
  void Visit(V&& v) {
    v("endpoint", endpoint);
  }
  bool operator==(const OtlpHttp&) const = default;
};

struct OtlpGrpc {
  std::string endpoint;
  bool insecure = false;
  template <class V>
  void Visit(V&& v) {
    v("endpoint", endpoint);
    v("insecure", insecure);
  }
  bool operator==(const OtlpGrpc&) const = default;
};

struct Otlp {
  std::optional<OtlpHttp> http;
  std::optional<OtlpGrpc> grpc;
  Duration push_interval{};
  template <class V>
  void Visit(V&& v) {
    v("http", http);
    v("grpc", grpc);
    v("pushInterval", push_interval);
  }
  bool operator==(const Otlp&) const = default;
};

struct Metrics {
  bool add_internals = false;
  std::optional<Prometheus> prometheus;
  std::optional<Otlp> otlp;
  template <class V>
  void Visit(V&& v) {
    v("addInternals", add_internals);
    v("prometheus", prometheus);
    v("otlp", otlp);
  }
  bool operator==(const Metrics&) const = default;
};

struct Tracing {
  std::string service_name;
  double sample_rate = 0;
  std::vector<std::string> captured_request_headers;
  std::vector<std::string> captured_response_headers;
  std::vector<std::string> safe_query_params;
  std::optional<Otlp> otlp;
  template <class V>
  void Visit(V&& v) {
    v("serviceName", service_name);
    v("sampleRate", sample_rate);
    v("capturedRequestHeaders", captured_request_headers);
    v("capturedResponseHeaders", captured_response_headers);
    v("safeQueryParams", safe_query_params);
    v("otlp", otlp);
  }
  bool operator==(const Tracing&) const = default;
};

struct AccessLogFilters {
  std::vector<std::string> status_codes;  // "404", "500-599"
  bool retry_attempts = false;
  Duration min_duration{};
  template <class V>
  void Visit(V&& v) {
    v("statusCodes", status_codes);
    v("retryAttempts", retry_attempts);
    v("minDuration", min_duration);
  }
  bool operator==(const AccessLogFilters&) const = default;
};

struct FieldHeaders {
  std::string default_mode;                   // "keep", "drop" or "redact"
  std::map<std::string, std::string> names;  // canonical header name -> mode
  template <class V>
  void Visit(V&& v) {
    v("defaultMode", default_mode);
    v("names", names);
  }
  bool operator==(const FieldHeaders&) const = default;
};

struct AccessLogFields {
  std::string default_mode;                   // "keep" or "drop"
  std::map<std::string, std::string> names;  // field name (matched in lower case) -> mode
  std::optional<FieldHeaders> headers;
  template <class V>
  void Visit(V&& v) {
    v("defaultMode", default_mode);
    v("names", names);
    v("headers", headers);
  }
  bool operator==(const AccessLogFields&) const = default;
};

struct AccessLog {
  std::string file_path;  // empty: standard output
  std::string format;     // "json" or "common"
  std::int64_t buffering_size = 0;
  std::optional<AccessLogFilters> filters;
  std::optional<AccessLogFields> fields;
  template <class V>
  void Visit(V&& v) {
    v("filePath", file_path);
    v("format", format);
    v("bufferingSize", buffering_size);
    v("filters", filters);
    v("fields", fields);
  }
  bool operator==(const AccessLog&) const = default;
};

struct StaticConfiguration {
  Global global;
  std::map<std::string, EntryPoint> entry_points;
  std::optional<Providers> providers;
  std::optional<StaticServersTransport> servers_transport;
  std::optional<TcpServersTransport> tcp_servers_transport;
  std::optional<Api> api;
  std::optional<Ping> ping;
  std::optional<Metrics> metrics;
  std::optional<Tracing> tracing;
  std::optional<AccessLog> access_log;
  template <class V>
  void Visit(V&& v) {
    v("global", global);
    v("entryPoints", entry_points);
    v("providers", providers);
    v("serversTransport", servers_transport);
    v("tcpServersTransport", tcp_servers_transport);
    v("api", api);
    v("ping", ping);
    v("metrics", metrics);
    v("tracing", tracing);
    v("accessLog", access_log);
  }
  bool operator==(const StaticConfiguration&) const = default;
};

// Reads a configuration from TOML text. Errors: the parser's message with its line, or
// "<key path>: expected <type>, got <type>" for a wrong value type.
Result<StaticConfiguration> ParseStaticToml(std::string_view text);
// Writes the configuration as TOML (unset fields and absent sections are left out).
std::string EncodeStaticToml(const StaticConfiguration& config);

// Merges `other` into `into` by filling (see the header comment).
void Merge(StaticConfiguration& into, const StaticConfiguration& other);

// The engine's completion step: fills what the engine needs and nobody set (entry-point
// grace time 10 s, idle timeout 180 s, HTTP/2 streams 250, servers transport idle pool
// 200 per host, dial 30 s, idle connections 90 s, providers throttle 2 s, access-log
// format "common" and default field mode "keep", ping and tracing defaults).
void SetEffectiveConfiguration(StaticConfiguration& config);

}  // namespace ov::proxyengine
