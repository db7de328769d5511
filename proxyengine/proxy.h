// Reverse proxies and the builder that makes them.
//
// The engine builds one reverse proxy per server of every load-balanced service,
// through a ProxyBuilder. The embedder may wrap the engine's builder (EngineOptions::
// wrap_proxy_builder) to reach each built proxy: the handler that Build returns is a
// ReverseProxy, whose error handler can be read and replaced before the handler serves
// requests.
//
// A ReverseProxy forwards the request over a pooled keep-alive connection of its
// servers transport ("http": HTTP/1.1; "h2c": HTTP/2 with prior knowledge; "https": h2 or
// HTTP/1.1 as TLS ALPN negotiates, unless the transport disables HTTP/2), with the
// hop-by-hop headers removed and the forwarded headers the entry point set. The
// response streams back: a body is never held whole; it is pushed to the client when
// the flush interval says so and whenever the upstream pauses. Upstream failures before
// anything reached the client go to the error handler; the default one answers 502
// ("Bad Gateway"), 504 for a time-out and 499 when the client went away.
//
// Thread-safety: Build and Update run on the configuration thread. A built proxy serves
// requests from every I/O thread; its error handler must not be replaced once it serves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "proxyengine/dynamic_config.h"
#include "proxyengine/http.h"

namespace ov::proxyengine {

using ProxyErrorHandler =
    std::function<Task<void>(ResponseWriter& w, Request& r, const Error& error)>;

// Error kinds the proxy reports: kDeadlineExceeded (time-out), kCanceled (the client
// went away), kUnavailable (connection refused, reset, closed early), kGeneric. An HTTP/2
// server that sent GOAWAY ("http2: server sent GOAWAY and closed the connection; ...") or
// refused the stream (REFUSED_STREAM) did not process the request: such errors carry the
// code 503 (the proxy already sent the request once more on a new connection when it
// could replay it).
class ReverseProxy : public Handler {
 public:
  const ProxyErrorHandler& error_handler() const { return error_handler_; }
  void set_error_handler(ProxyErrorHandler handler) { error_handler_ = std::move(handler); }
  // The server URL this proxy forwards to.
  virtual const std::string& target() const = 0;

  // The engine's own answer to an upstream failure.
  static Task<void> DefaultErrorHandler(ResponseWriter& w, Request& r, const Error& error);

 protected:
  // Ends a request whose upstream failed: cuts a response already under way; leaves the
  // answer to the retry middleware when it will try again (marking the failure); else
  // lets the error handler answer.
  Task<void> Fail(ResponseWriter& w, Request& r, const Error& e);

  ProxyErrorHandler error_handler_ = &ReverseProxy::DefaultErrorHandler;
};

class ProxyBuilder {
 public:
  virtual ~ProxyBuilder() = default;
  // A proxy to `target_url` over the servers transport named `transport_name` (""
  // for the default one). `pass_host_header` sends the client's Host header instead of
  // the target's; `preserve_path` keeps the target URL's path in front of the request
  // path; a negative `flush_interval` flushes after every piece of the response.
  virtual Result<HandlerPtr> Build(std::string_view transport_name, const std::string& target_url,
                                   bool pass_host_header, bool preserve_path,
                                   Duration flush_interval) = 0;
  // The servers transports of a new configuration (qualified names).
  virtual void Update(const std::map<std::string, ServersTransport>& transports) = 0;
};

// Wraps the engine's builder; returns the builder the engine uses.
using ProxyBuilderWrapper =
    std::function<std::shared_ptr<ProxyBuilder>(std::shared_ptr<ProxyBuilder> engine_builder)>;

}  // namespace ov::proxyengine
