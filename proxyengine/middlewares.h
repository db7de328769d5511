// The engine's middlewares and the plugin builder through which the embedder adds its
// own.
//
// Built-in kinds (dynamic configuration, Middleware):
//   addPrefix         puts the prefix in front of the path;
//   stripPrefix       removes the first matching prefix and sets X-Forwarded-Prefix
//                     (an emptied path becomes "/" with forceSlash, the default);
//   replacePathRegex  replaces the path by the expansion of the replacement ($1,
//                     ${name}) when the regex matches, and sets X-Replaced-Path to the
//                     original path;
//   headers           sets request headers (an empty value removes the header), response
//                     headers, and Strict-Transport-Security on TLS requests (or always,
//                     with forceSTSHeader) when stsSeconds > 0;
//   rateLimit         a token bucket per source (a request header, the host, or the client
//                     IP): `average` requests per `period` (1 s) with bursts of `burst`
//                     (1); over the limit: 429 "Too Many Requests" with Retry-After;
//   retry             repeats a request whose upstream could not be reached, up to
//                     `attempts` times in all; only requests whose body is absent or fits in
//                     256 KiB are repeated (the body is held in memory for it), never a
//                     half-sent one; each repeat counts in ServiceRetriesCounter;
//   plugin            {kind: settings}: the embedder's PluginBuilder makes it.
//
// Thread-safety: constructors run on the configuration thread; the handlers they make
// serve requests from every I/O thread.
#pragma once

#include <memory>
#include <string_view>

#include "commons/pkg/core/clock.h"
#include "proxyengine/dynamic_config.h"
#include "proxyengine/http.h"
#include "proxyengine/metrics.h"

namespace ov::proxyengine {

// The embedder's plugin builder: Build(kind, settings, middleware name) returns the
// middleware constructor, called with (context, next) on every rebuild of the routers
// that use the middleware. A failed build disables those routers.
class PluginBuilder {
 public:
  virtual ~PluginBuilder() = default;
  virtual Result<MiddlewareConstructor> Build(std::string_view kind,
                                              const PluginSettings& settings,
                                              std::string_view middleware_name) = 0;
};

struct MiddlewareDeps {
  std::shared_ptr<PluginBuilder> plugins;
  std::shared_ptr<metrics::Registry> metrics;  // may be null
  const Clock* clock = &SystemClock();
};

// The constructor of a configured middleware; errors for an invalid configuration
// (none or several kinds set, a bad regex, an unknown plugin).
Result<MiddlewareConstructor> NewMiddleware(std::string_view name, const Middleware& config,
                                            const MiddlewareDeps& deps);

// A ResponseWriter that forwards everything to another one; middlewares derive from it
// to change one aspect.
class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  Headers* Trailer() override { return inner_.Trailer(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  Task<Status> Write(std::string_view data) override { return inner_.Write(data); }
  Task<Status> Flush() override { return inner_.Flush(); }
  int status() const override { return inner_.status(); }
  std::uint64_t bytes_written() const override { return inner_.bytes_written(); }
  bool committed() const override { return inner_.committed(); }
  void Abort() override { inner_.Abort(); }

 protected:
  ResponseWriter& inner_;
};

}  // namespace ov::proxyengine
