#include "commons/pkg/grpcutil/tcp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "commons/pkg/core/format.h"

namespace ov::grpcutil {

namespace {

Error SysError(std::string_view op, int err) {
  return Error(Sprintf("%s: %s", op, std::strerror(err)));
}

class PosixListener final : public TcpListener {
 public:
  PosixListener(UniqueFd fd, UniqueFd wake, TcpAddress address)
      : fd_(std::move(fd)), wake_(std::move(wake)), address_(std::move(address)) {}
  ~PosixListener() override { Close(); }

  Result<UniqueFd> Accept() override {
    while (true) {
      if (closed_.load()) return Unexpected("accept: listener closed", ErrorKind::kCanceled);
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(SysError("poll", errno));
      }
      if (closed_.load() || (fds[1].revents & POLLIN) != 0) {
        return Unexpected("accept: listener closed", ErrorKind::kCanceled);
      }
      int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) return UniqueFd(conn);
      // Connections that went away before they were taken, and interruptions, are retried.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return Unexpected(SysError("accept", errno));
    }
  }

  TcpAddress address() const override { return address_; }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  int fd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
  UniqueFd wake_;
  TcpAddress address_;
  std::atomic<bool> closed_{false};
};

TcpAddress AddressOf(const sockaddr_storage& ss) {
  TcpAddress out;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    out.port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    out.port = ntohs(a.sin_port);
  }
  out.ip = buf;
  return out;
}

}  // namespace

std::string TcpAddress::String() const {
  if (ip.find(':') != std::string::npos) return Sprintf("[%s]:%d", ip, port);
  return Sprintf("%s:%d", ip, port);
}

Result<std::unique_ptr<TcpListener>> ListenTcp(std::string_view host, int port) {
  std::string address = Sprintf("%s:%d", host, port);
  if (port < 0 || port > 65535) return Unexpected(Sprintf("listen tcp %s: invalid port", address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : std::string(host).c_str(), port_text.c_str(),
                         &hints, &found);
  if (rc != 0) return Unexpected(Sprintf("listen tcp %s: %s", address, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // Prefer IPv4 for "localhost", as most clients try it first.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (pick == nullptr || (ai->ai_family == AF_INET && pick->ai_family != AF_INET)) pick = ai;
  }
  if (pick == nullptr) return Unexpected(Sprintf("listen tcp %s: no address", address));
  UniqueFd fd(::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol));
  if (fd.get() < 0) return Unexpected(Wrap(SysError("socket", errno), "listen tcp " + address));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), pick->ai_addr, pick->ai_addrlen) != 0) {
    return Unexpected(Wrap(SysError("bind", errno), "listen tcp " + address));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Unexpected(Wrap(SysError("listen", errno), "listen tcp " + address));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Unexpected(Wrap(SysError("getsockname", errno), "listen tcp " + address));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Unexpected(Wrap(SysError("eventfd", errno), "listen tcp " + address));
  return std::make_unique<PosixListener>(std::move(fd), std::move(wake), AddressOf(bound));
}

Status EnableTcpKeepAlive(int fd, std::chrono::seconds period) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return Unexpected(SysError("set keep-alive", errno));
  }
  int secs = int(period.count());
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Unexpected(SysError("set keep-alive period", errno));
  }
  return Ok();
}

Result<UniqueFd> TcpKeepAliveListener::Accept() {
  OV_ASSIGN_OR_RETURN(UniqueFd conn, inner_->Accept());
  OV_RETURN_IF_ERROR(EnableTcpKeepAlive(conn.get(), kTcpKeepAlivePeriod));
  return conn;
}

}  // namespace ov::grpcutil
