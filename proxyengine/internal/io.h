// The engine's I/O layer behind plain interfaces: the thread pool, the entry points
// (HTTP/1.1, HTTP/2, TLS) and the upstream clients. Asio, Beast, nghttp2 and OpenSSL live
// only in io_*.cc.
//
// Threading: an IoPool runs one io_context per thread. An entry point accepts on one
// thread and hands each connection to the pool's threads in turn; a connection and all
// its requests stay on that thread, and so do the upstream connections they use (each
// thread keeps its own keep-alive pools), so the request path takes no locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "commons/pkg/core/error.h"
#include "proxyengine/dynamic_config.h"
#include "proxyengine/http.h"
#include "proxyengine/proxy.h"
#include "proxyengine/static_config.h"

namespace ov::proxyengine::internal {

class IoPool {
 public:
  // `threads` I/O threads named "<name>-io<i>" (at least one).
  IoPool(std::size_t threads, std::string name);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  void Start();
  // Closes the pooled upstream connections, ends the threads' timers and joins them.
  // Connections of entry points must be closed before (EntryPoint::Shutdown).
  void Stop();
  std::size_t size() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Handles the requests of an entry point (implemented by the server: routing, access
// log, metrics).
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Task<void> Serve(ResponseWriter& w, Request& r) = 0;
  // Called with +1 / -1 as connections open and close (any I/O thread).
  virtual void ConnectionDelta(int delta) = 0;
};

// The certificate stores and TLS options of the applied configuration (io_tls.cc).
// Update compiles a configuration and swaps it in whole: new connections use it, open
// ones keep what they negotiated.
//
// Thread-safety: Update from the configuration thread; connections read from any.
class TlsManager {
 public:
  TlsManager();
  ~TlsManager();
  // Errors name what could not be used (a certificate that does not load, options with
  // an unknown cipher suite); everything else applies. Options that fail are left out,
  // and entry points naming them fall back to "default".
  std::vector<std::string> Update(const std::optional<TlsConfiguration>& config);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// An entry point: HTTP/1.1 and h2c (prior knowledge) on one port; with TLS (the entry
// point's http.tls), HTTP/1.1 or h2 as ALPN negotiates.
class EntryPointListener {
 public:
  // Binds the address (errors name it: "listen tcp <address>: <reason>"). `tls` serves
  // the certificates of entry points with TLS.
  static Result<std::unique_ptr<EntryPointListener>> Bind(IoPool& pool, std::string name,
                                                          const EntryPoint& config,
                                                          RequestHandler* handler, TlsManager* tls);
  virtual ~EntryPointListener() = default;

  virtual const std::string& name() const = 0;
  // The bound port (useful with port 0).
  virtual int port() const = 0;
  virtual void StartAccepting() = 0;
  virtual void StopAccepting() = 0;
  // From now on: idle keep-alive connections are closed, running requests finish and
  // their connections close after the response.
  virtual void Drain() = 0;
  // Closes every connection at once.
  virtual void CloseAll() = 0;
  virtual std::size_t open_connections() const = 0;
  // Blocks until no connection is open or `until` passes; true when none is left.
  virtual bool WaitIdle(std::chrono::steady_clock::time_point until) = 0;
};

// The engine's proxy builder over the pool's HTTP/1.1 client. `defaults` is the static
// serversTransport (completed), used for transport "" and as the base of the others.
std::shared_ptr<ProxyBuilder> NewHttpProxyBuilder(IoPool& pool, StaticServersTransport defaults);

}  // namespace ov::proxyengine::internal
