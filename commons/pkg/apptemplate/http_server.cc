/*
 * Owns a web server that Listen creates lazily from the options and handler, plus a list of
 * closers run on graceful stop. Listen builds the server once under the mutex and puts its closer
 * first in the list. Serve listens, then starts the server and waits on it unless a stop came
 * first. GracefulStop marks the handler stopped, shuts the server down with the caller's context,
 * runs each closer while logging its failures, and counts the latch down on every path.
 */
#include "commons/pkg/apptemplate/http_server.h"

#include <chrono>

namespace ov::apptemplate {

HttpServerHandler::HttpServerHandler(web::ServerOptions options,
                                     std::shared_ptr<web::Handler> handler,
                                     std::shared_ptr<log::Logger> logger)
    : options_(std::move(options)), handler_(std::move(handler)), logger_(std::move(logger)) {
  // This overrides any keep-alive period the caller set in the options.
  options_.tcp_keepalive_period = std::chrono::seconds(180);
}

// The server is copied under the lock and closed outside it.
HttpServerHandler::~HttpServerHandler() {
  std::shared_ptr<web::Server> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (server != nullptr) server->Close();
}

Result<web::Address> HttpServerHandler::Listen() {
  std::lock_guard lock(mu_);
  if (server_ == nullptr) {
    auto server = std::make_shared<web::Server>(options_, handler_);
    OV_ASSIGN_OR_RETURN(web::Address address, server->Listen());
    server_ = server;
    // Inserted at the front, so the server's closer runs before every closer added through
    // AddCloser.
    closers_.insert(closers_.begin(), [server] {
      server->Close();
      return Ok();
    });
    return address;
  }
  return server_->Listen();
}

Status HttpServerHandler::Serve() {
  OV_RETURN_IF_ERROR(Listen());
  std::shared_ptr<web::Server> server;
  {
    std::lock_guard lock(mu_);
    // A stop before Serve returns Ok without starting the server.
    if (stopped_) return Ok();
    server = server_;
  }
  if (Status st = server->Start(); !st) {
    std::lock_guard lock(mu_);
    if (stopped_) return Ok();  // a stop that came first is no failure to serve
    return st;
  }
  server->Wait();
  return Ok();
}

void HttpServerHandler::AddCloser(Closer closer) {
  std::lock_guard lock(mu_);
  closers_.push_back(std::move(closer));
}

void HttpServerHandler::GracefulStop(const Context& ctx, std::latch& done) {
  // Counts the latch down when the function ends, including on the early return below and on
  // exceptions.
  struct CountDown {
    std::latch& latch;
    ~CountDown() { latch.count_down(); }
  } count_down{done};
  std::shared_ptr<web::Server> server;
  std::vector<Closer> closers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    server = server_;
    // The closers are copied so they run without holding the lock.
    closers = closers_;
  }
  if (server == nullptr) return;
  if (Status st = server->Shutdown(ctx); !st) {
    logger_->Warningfc(ctx, "Failed shutting down http server: %v", st.error());
  }
  for (const Closer& closer : closers) {
    Status st = Ok();
    try {
      // A closer that throws is logged like one that returns an error, and the remaining closers
      // still run.
      st = closer();
    } catch (const std::exception& e) {
      st = Unexpected(e.what());
    }
    if (!st) logger_->Warningfc(ctx, "Failed when shutting down http route handler: %v", st.error());
  }
}

}  // namespace ov::apptemplate
