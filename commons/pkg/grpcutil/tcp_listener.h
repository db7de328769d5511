// TCP listeners that accept connections themselves (the gRPC server handler hands each
// accepted connection to gRPC; code that serves raw connections uses them directly).
//
// TcpListener binds and listens on "host:port" (port 0: the system chooses) and accepts
// until it is closed; Close from another thread wakes a waiting Accept, which then fails
// with kCanceled. TcpKeepAliveListener wraps one and switches TCP keep-alive on for every
// accepted connection, with a 3-minute period; a failure of any step is returned
// instead of the connection. (The HTTP servers of commons/pkg/web do the same for their
// own connections through ServerOptions::tcp_keepalive_period.)
//
// Thread-safety: Accept from one thread at a time; Close and address from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"
#include "commons/rollwright/file_system.h"

namespace ov::grpcutil {

struct TcpAddress {
  std::string ip;
  std::uint16_t port = 0;
  // "127.0.0.1:8080", "[::1]:8080".
  std::string String() const;
};

using rollwright::UniqueFd;

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // Waits for the next connection.
  virtual Result<UniqueFd> Accept() = 0;
  // The bound address (with the port chosen for 0).
  virtual TcpAddress address() const = 0;
  // Stops listening; a waiting Accept returns. Idempotent.
  virtual void Close() = 0;
  // The listening socket (for gRPC's connection hand-over).
  virtual int fd() const = 0;
};

// Listens on host:port ("localhost", "127.0.0.1", "::1", "" for every interface).
Result<std::unique_ptr<TcpListener>> ListenTcp(std::string_view host, int port);

// The keep-alive period of accepted connections.
inline constexpr std::chrono::seconds kTcpKeepAlivePeriod{180};

// Switches keep-alive on for the connection `fd` with the given period (idle time and
// probe interval).
Status EnableTcpKeepAlive(int fd, std::chrono::seconds period);

// A listener whose accepted connections have keep-alive on (kTcpKeepAlivePeriod).
class TcpKeepAliveListener final : public TcpListener {
 public:
  explicit TcpKeepAliveListener(std::unique_ptr<TcpListener> inner) : inner_(std::move(inner)) {}
  Result<UniqueFd> Accept() override;
  TcpAddress address() const override { return inner_->address(); }
  void Close() override { inner_->Close(); }
  int fd() const override { return inner_->fd(); }

 private:
  std::unique_ptr<TcpListener> inner_;
};

}  // namespace ov::grpcutil
