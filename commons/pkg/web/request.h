// Request: one HTTP request as handlers and middlewares see it.
//
// The server fills a Request from the wire (method, raw target, headers, the whole body
// up to the configured limit, the peer's address) and the router adds the route's
// parameters. Handlers read it; middlewares may replace its Context and use its key
// store, a per-request table of values ("traceid", "access_principal", ...) that lives as
// long as the request.
//
// Key lookups with Value() look in the key store first and then, when the router is set
// to fall back (RouterOptions::context_with_fallback), in the request's Context; Get()
// looks in the key store only.
//
// Thread-safety: a Request is used by one thread at a time (the handler's), except the
// key store, which is guarded and may be used from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/web/headers.h"

namespace ov::web {

// Percent-decodes a path segment (Go's url.PathUnescape: "+" stays "+"). nullopt when
// a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-decodes a query component (Go's url.QueryUnescape: "+" becomes a blank).
std::optional<std::string> QueryUnescape(std::string_view s);

// Query parameters in the order they appear, decoded.
class QueryValues {
 public:
  // Parses a raw query ("a=1&b=x%20y&a=2"); pairs that do not decode are skipped, as
  // Go's ParseQuery skips them.
  static QueryValues Parse(std::string_view raw_query);

  // The first value of the key, or nullopt when the key is absent.
  std::optional<std::string_view> Get(std::string_view key) const;
  // Every value of the key, in order.
  std::vector<std::string_view> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// A route parameter: its name in the route pattern and its decoded value.
struct RouteParam {
  std::string_view name;
  std::string value;
};

class Request {
 public:

  Request();
  Request(std::string_view method, std::string_view target);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // "GET", "POST", ... as received.
  std::string_view Method() const { return method_; }
  // The request target as received ("/a%2Fb/c?x=1").
  std::string_view Target() const { return target_; }
  // The target's path, still percent-encoded ("/a%2Fb/c").
  std::string_view RawPath() const;
  // The decoded path ("/a/b/c"); the raw path when it does not decode.
  const std::string& Path() const;
  // The target's query without "?" (empty when there is none).
  std::string_view RawQuery() const;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int Version() const { return version_; }

  const HeaderMap& Headers() const { return headers_; }
  // The first value of the header, or the empty text.
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  // The "Host" header.
  std::string_view Host() const { return headers_.Get("Host"); }
  // The declared "Content-Length", or -1 when the request declares none.
  std::int64_t ContentLength() const { return content_length_; }

  // The query, parsed on first use.
  const QueryValues& Query() const;
  // The first value of a query key, or nullopt.
  std::optional<std::string_view> QueryValue(std::string_view key) const;

  // The decoded value of a route parameter (":id", "*path"), or the empty text.
  std::string_view Param(std::string_view name) const;
  const std::vector<RouteParam>& Params() const { return params_; }
  // The pattern of the matched route ("/api/v1/packages/:id"), empty when none matched.
  std::string_view FullPath() const { return full_path_; }

  // The whole body (read before the handler runs).
  const std::string& Body() const { return body_; }

  // The client's address: the first entry of "X-Forwarded-For" when it is an IP
  // address, else "X-Real-IP" when it is one, else the peer's IP.
  std::string ClientIP() const;
  // The peer's IP address and port.
  std::string_view RemoteIP() const { return remote_ip_; }
  std::uint16_t RemotePort() const { return remote_port_; }

  // The request's Context: cancelled when the client goes away, when the server stops
  // hard, or when the request ends.
  const Context& context() const { return ctx_; }
  // Replaces the request's Context (a middleware adding values derives from context()).
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  // Key store: stores `value` under `key`, replacing an earlier value.
  void Set(std::string_view key, std::any value);
  // The value under `key` in the key store only; an empty std::any when absent.
  std::any Get(std::string_view key) const;
  // The value under `key` when the store holds a T there.
  template <typename T>
  std::optional<T> GetAs(std::string_view key) const {
    std::any v = Get(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }
  // The key store's value, else (with context fallback on) the Context's value under
  // the text key; an empty std::any when neither has one.
  std::any Value(std::string_view key) const;
  template <typename T>
  std::optional<T> ValueAs(std::string_view key) const {
    std::any v = Value(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }

  // --- Filled by the server and the router (and by tests that build requests). ---

  // Empties the request for reuse, keeping buffer capacity.
  void Reset();
  void SetMethod(std::string_view method) { method_.assign(method); }
  void SetTarget(std::string_view target);
  void SetVersion(int version) { version_ = version; }
  HeaderMap& mutable_headers() { return headers_; }
  std::string& mutable_body() { return body_; }
  void SetContentLength(std::int64_t n) { content_length_ = n; }
  void SetRemote(std::string_view ip, std::uint16_t port);
  void SetContextFallback(bool on) { context_fallback_ = on; }
  // Route parameters and pattern, set by the router.
  void ClearParams() { params_.clear(); }
  void AddParam(std::string_view name, std::string value);
  void SetFullPath(std::string_view pattern) { full_path_ = pattern; }

 private:
  std::string method_;
  std::string target_;
  std::size_t path_end_ = 0;  // end of the raw path in target_
  int version_ = 11;
  HeaderMap headers_;
  std::string body_;
  std::int64_t content_length_ = -1;
  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;
  std::vector<RouteParam> params_;
  std::string_view full_path_;
  Context ctx_;
  bool context_fallback_ = false;

  mutable std::optional<std::string> path_;
  mutable std::optional<QueryValues> query_;

  mutable std::mutex keys_mu_;
  std::vector<std::pair<std::string, std::any>> keys_;
};

}  // namespace ov::web
