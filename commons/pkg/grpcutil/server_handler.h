// The gRPC server handler of the service template: listening, serving, the graceful
// stop and the hard stop.
//
// Listen binds "localhost:<configured port>" (0: a free port, after a warning) so that
// the bound address is known before anything is served (services register that port
// with the router). Serve builds the gRPC server, lets the service register its
// services, and hands every connection it accepts on that listener to gRPC; it blocks
// until a stop. GracefulStop refuses new calls and waits for those in progress; Stop
// cancels them. The shell runs GracefulStop on a task of its own, bounds the wait and
// calls Stop when its deadline passes, which also ends a GracefulStop that is waiting.
//
// The stages of the calls (recovery, tracing, tenant, authentication, request log) are
// applied by the services' methods through a ServerChain (chain.h), not by the server.
//
// Thread-safety: Listen, then Serve on one task; GracefulStop and Stop from any other
// task, also while Serve is blocked.
#pragma once

#include <grpcpp/server_builder.h>

#include <functional>
#include <latch>
#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/grpcutil/tcp_listener.h"
#include "commons/pkg/log/logger.h"

namespace ov::grpcutil {

struct ServeConfig {
  // Registers the service's services (and sets builder options) on the server being
  // built; the services must outlive the server.
  std::function<void(grpc::ServerBuilder&)> register_services;
};

class Server {
 public:
  virtual ~Server() = default;
  // Stops gracefully (no new calls; waits for the calls in progress) and logs "GRPC
  // server stopped", or "GRPC server was not started" when Serve never ran; counts
  // `done` down once on the way out. The context only serves the log lines.
  virtual void GracefulStop(const Context& ctx, std::latch& done) = 0;
  // Binds the listener; returns the bound address.
  virtual Result<TcpAddress> Listen(const Context& app_ctx) = 0;
  // Serves until a stop; Ok when serving ended through a stop.
  virtual Status Serve(ServeConfig config) = 0;
  // Stops at once: closes the listener and the connections, cancels the calls in
  // progress. Nothing happens when the server never served.
  virtual void Stop() = 0;
};

std::unique_ptr<Server> NewServerHandler(int configured_port, std::shared_ptr<log::Logger> logger);

}  // namespace ov::grpcutil
