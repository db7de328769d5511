// The HTTP server handler of the service template: the service's web::Server with the
// things to close when it stops.
//
// Listen makes the server (TCP keep-alive with a 3-minute period on every accepted
// connection) and binds it; from then on the server itself is the first closer, and
// the service adds what its route initializers return (AddCloser). GracefulStop shuts
// the server down within the context (stops accepting, closes idle connections, waits
// for active requests until the context ends), then closes every closer in order, and
// logs each failure as a warning without stopping.
//
// Thread-safety: Listen and Serve from the owning task; AddCloser before GracefulStop;
// GracefulStop from another task, also while Serve is blocked.
#pragma once

#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/web/server.h"

namespace ov::apptemplate {

// Something to release at stop; returns its failure.
using Closer = std::function<Status()>;

class HttpServerHandler {
 public:
  HttpServerHandler(web::ServerOptions options, std::shared_ptr<web::Handler> handler,
                    std::shared_ptr<log::Logger> logger);
  ~HttpServerHandler();

  // Makes and binds the server; returns the bound address.
  Result<web::Address> Listen();
  // Serves until the server stops (Listen first when that has not happened); Ok when
  // serving ended through a stop, also one that came before serving began.
  Status Serve();
  void AddCloser(Closer closer);

  // Shuts down (warning "Failed shutting down http server: %v" on failure), closes the
  // closers (warning "Failed when shutting down http route handler: %v" per failure),
  // and counts `done` down once, also when the server never listened.
  void GracefulStop(const Context& ctx, std::latch& done);

 private:
  web::ServerOptions options_;
  std::shared_ptr<web::Handler> handler_;
  std::shared_ptr<log::Logger> logger_;
  std::mutex mu_;
  std::shared_ptr<web::Server> server_;
  std::vector<Closer> closers_;
  bool stopped_ = false;
};

}  // namespace ov::apptemplate
