/*
 * Runs one gRPC server over a TCP listener of its own. Listen binds and stores the listener. Serve
 * builds the server with an external fd acceptor and hands it each accepted socket until the loop
 * ends. GracefulStop and Stop share BeginStop, which marks the handler stopping and closes the
 * listener. mu_ guards listener_, server_, stopping_ and graceful_, because stops come from other
 * tasks while Serve blocks outside the lock.
 */
#include "commons/pkg/grpcutil/server_handler.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace ov::grpcutil {

namespace {

// gRPC's transport expects what its own accept gives: a non-blocking socket without
// Nagle's delay.
void PrepareForGrpc(int fd) {
  // A failed F_GETFL leaves the socket's flags unchanged; the TCP_NODELAY result is not checked
  // either.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class ServerHandler final : public Server {
 public:
  ServerHandler(int configured_port, std::shared_ptr<log::Logger> logger)
      : configured_port_(configured_port), logger_(std::move(logger)) {}

  // Stopping here cuts off any calls still running before the members go away.
  ~ServerHandler() override { Stop(); }

  Result<TcpAddress> Listen(const Context& app_ctx) override {
    if (configured_port_ == 0) {
      logger_->Warningfc(app_ctx,
                         "GRPC port is set to 0, an available port will be chosen automatically.");
    }
    OV_ASSIGN_OR_RETURN(auto listener, ListenTcp("localhost", configured_port_));
    TcpAddress address = listener->address();
    logger_->Debugfc(app_ctx, "GRPC server listening on: %s", address.String());
    // Stored under the lock because a concurrent stop reads listener_ to close it.
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
    return address;
  }

  Status Serve(ServeConfig config) override {
    std::shared_ptr<TcpListener> listener;
    {
      std::lock_guard lock(mu_);
      // A copy taken under the lock keeps the listener alive for the accept loop even while a stop
      // closes it.
      listener = listener_;
    }
    if (listener == nullptr) return Unexpected("GRPC server is not listening");

    grpc::ServerBuilder builder;
    // The acceptor must be added to the builder before BuildAndStart; it is how accepted fds reach
    // the server.
    std::shared_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
        builder.experimental().AddExternalConnectionAcceptor(
            grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
            grpc::InsecureServerCredentials());
    if (config.register_services) config.register_services(builder);
    std::shared_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr) return Unexpected("failed to start the GRPC server");
    {
      std::lock_guard lock(mu_);
      // A stop that came between Listen and here has already closed the listener but found no
      // server, so this server is shut down at once instead of being left running.
      if (stopping_) {
        server->Shutdown(std::chrono::system_clock::now());
        return Ok();
      }
      server_ = server;
    }

    // The wait doubles after each failed accept, 5, 10, 20 … 640 ms, then stays at 1000 ms, and
    // goes back to 5 ms after a success.
    auto backoff = std::chrono::milliseconds(5);
    while (true) {
      auto conn = listener->Accept();
      if (!conn) {
        // Only a kCanceled error ends the loop; a stop closes the listener before this point is
        // reached again.
        if (conn.error().Is(ErrorKind::kCanceled)) break;
        // Out of descriptors or memory: wait a little, as the load may pass.
        logger_->Warningfc(Background(), "GRPC server failed accepting a connection: %v",
                           conn.error());
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      backoff = std::chrono::milliseconds(5);
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
      params.listener_fd = listener->fd();
      PrepareForGrpc(conn->get());
      // Non-blocking and no-delay are set first, because once released the fd belongs to gRPC.
      params.fd = conn->Release();  // gRPC owns the connection from here on
      acceptor->HandleNewConnection(&params);
    }
    return Ok();
  }

  void GracefulStop(const Context& ctx, std::latch& done) override {
    // Counts the latch down on every way out, the early return included.
    struct CountDown {
      std::latch& latch;
      ~CountDown() { latch.count_down(); }
    } count_down{done};
    std::shared_ptr<grpc::Server> server = BeginStop(/*graceful=*/true);
    if (server == nullptr) {
      logger_->Debugfc(ctx, "GRPC server was not started");
      return;
    }
    server->Shutdown();  // waits for the calls in progress (Stop cuts this short)
    logger_->Debugfc(ctx, "GRPC server stopped");
  }

  void Stop() override {
    bool graceful_running = false;
    std::shared_ptr<grpc::Server> server;
    {
      std::lock_guard lock(mu_);
      // graceful_ is true only if a GracefulStop found a server, so its Shutdown() may be waiting.
      graceful_running = graceful_;
    }
    server = BeginStop(/*graceful=*/false);
    if (server == nullptr) return;
    // A graceful stop in progress holds the server's shutdown; cancelling the calls
    // lets it end. Otherwise shut down with an immediate deadline, which cancels them.
    if (graceful_running) grpc_server_cancel_all_calls(server->c_server());
    server->Shutdown(std::chrono::system_clock::now());
  }

 private:
  // Marks the handler stopping, closes the listener and returns the server (or null).
  std::shared_ptr<grpc::Server> BeginStop(bool graceful) {
    std::shared_ptr<TcpListener> listener;
    std::shared_ptr<grpc::Server> server;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Only with a server is there a Shutdown() that a later Stop may have to cut short.
      if (graceful && server_ != nullptr) graceful_ = true;
      listener = listener_;
      server = server_;
    }
    if (listener != nullptr) listener->Close();
    return server;
  }

  const int configured_port_;
  std::shared_ptr<log::Logger> logger_;
  std::mutex mu_;
  std::shared_ptr<TcpListener> listener_;
  std::shared_ptr<grpc::Server> server_;
  bool stopping_ = false;
  bool graceful_ = false;
};

}  // namespace

std::unique_ptr<Server> NewServerHandler(int configured_port, std::shared_ptr<log::Logger> logger) {
  return std::make_unique<ServerHandler>(configured_port, std::move(logger));
}

}  // namespace ov::grpcutil
