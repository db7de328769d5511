// Server: an HTTP/1.1 server that hands every request to a Handler (usually a Router).
//
// The server runs a pool of I/O threads (each with its own event loop; a connection
// stays on one thread) and a WorkerPool for blocking handlers. Connections are kept
// alive between requests. Time limits: the request headers must arrive within
// `read_header_timeout` of the first byte (of the connection's start for its first
// request), a kept-alive connection may wait `idle_timeout` for its next request, with
// `read_timeout` set a whole request must arrive within it, and with `write_timeout`
// set a single write to the client must finish within it. A connection over its limit
// is closed.
//
// Each request gets a Context derived from `base_context`; it is cancelled when the
// client goes away while the request runs, when the server is closed hard, and when
// the request ends.
//
// Shutdown(ctx) stops gracefully: no new connections, idle connections are closed at
// once, requests in progress finish (their connections close after the answer), and
// when `ctx` ends first the remaining connections are closed hard. Close() closes
// everything at once. Neither waits for blocking handlers to return; the destructor
// does (their Contexts are cancelled by then).
//
// A handler that throws is answered 500 (or, when its answer has already started, its
// connection is closed) and the exception is reported through `on_panic`, or the
// process-wide failure reporter (failure.h) when that is empty; the server keeps
// serving.
//
// Thread-safety: all methods may be called from any thread except the server's own
// I/O threads (Shutdown and the destructor wait for them).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/web/request.h"
#include "commons/pkg/web/router.h"

namespace ov::web {

// An IP address and port.
struct Address {
  std::string ip;
  std::uint16_t port = 0;
  // "127.0.0.1:8080", "[::1]:8080".
  std::string String() const;
};

struct ServerOptions {
  // Host name or IP address to listen on; empty: every interface.
  std::string host = "localhost";
  // 0: a free port chosen by the system (see Listen).
  std::uint16_t port = 0;
  // Prefix of the thread names ("<name>-io<i>", "<name>-wk<i>"; 15 bytes at most).
  std::string name = "web";
  std::size_t io_threads = 2;
  std::size_t worker_threads = 16;
  // Blocking requests waiting for a worker beyond this many are answered 503.
  std::size_t worker_queue = 4096;

  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // Limit of a whole request (headers and body) from its first byte; 0: no limit.
  std::chrono::nanoseconds read_timeout{0};
  // 0: no limit.
  std::chrono::nanoseconds write_timeout{0};
  // Limit of the request line and headers together; larger requests get 431.
  std::size_t max_header_bytes = 1 << 20;
  // Limit of a request body; larger bodies get 413.
  std::size_t max_body_bytes = 32 << 20;
  // TCP keep-alive period of accepted connections; 0: keep-alive probes off.
  std::chrono::seconds tcp_keepalive_period{180};

  // Parent of every request's Context.
  Context base_context;
  // Called (on the request's thread) when a handler throws; empty: ReportFailure.
  std::function<void(const Request&, std::exception_ptr)> on_panic;
};

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<Handler> handler);
  // Close(), then waits for every thread (and so for running blocking handlers).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket and returns its address (with the chosen port when the
  // port is 0). Fails on a resolution or bind error; calling it again returns the same
  // address.
  Result<Address> Listen();
  // Listens when that has not happened yet, then starts the threads and accepting.
  Status Start();
  // The bound address (empty before Listen).
  Address address() const;

  // Graceful stop (see above); an error when `ctx` ended before every connection had
  // finished. Idempotent.
  Status Shutdown(const Context& ctx);
  // Hard stop: closes the listener and every connection, cancels running requests.
  void Close();
  // Blocks until the server has stopped (Shutdown or Close) and all its connections
  // are gone.
  void Wait();

  // Connections open right now.
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::web
