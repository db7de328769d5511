#include "commons/pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "commons/pkg/core/format.h"

namespace ov::netutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A public DNS resolver's address: any routable public address would do.
constexpr char kExternalIp[] = "8.8.8.8";
constexpr int kExternalPort = 80;
constexpr milliseconds kPortPollInterval{100};

// "Connection refused" -> "connection refused", the way network errors read elsewhere.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // Closes now; the error text of a failed close, else empty.
  std::string Close() {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 && close(fd) != 0 ? ErrnoText(errno) : std::string();
  }

 private:
  int fd_;
};

enum class DialResult { kConnected, kFailed, kContextEnded };

// One TCP connection attempt to 127.0.0.1:port that gives up when the context ends.
DialResult DialLoopback(const Context& ctx, int port) {
  if (ctx.IsDone()) return DialResult::kContextEnded;
  if (port <= 0 || port > 65535) return DialResult::kFailed;  // nothing can listen there
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return DialResult::kFailed;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    return DialResult::kConnected;
  }
  if (errno != EINPROGRESS) return DialResult::kFailed;
  // A loopback connect settles at once; wait in short slices so the context is heard.
  for (;;) {
    pollfd p{s.fd(), POLLOUT, 0};
    int n = poll(&p, 1, 10);
    if (n > 0) {
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      return err == 0 ? DialResult::kConnected : DialResult::kFailed;
    }
    if (n < 0 && errno != EINTR) return DialResult::kFailed;
    if (ctx.IsDone()) return DialResult::kContextEnded;
  }
}

}  // namespace

Result<std::string> DetectLocalIpAddressUsingExternalIP(const Context& ctx, const log::Logger& logger) {
  return DetectLocalIpAddressTowards(ctx, logger, kExternalIp, kExternalPort);
}

Result<std::string> DetectLocalIpAddressTowards(const Context& ctx, const log::Logger& logger,
                                                std::string_view remote_ip, int port) {
  const std::string remote = std::string(remote_ip) + ":" + std::to_string(port);
  auto fail = [](std::string cause) {
    return Unexpected(Error("Could not detect local IP address: " + cause, ErrorKind::kUnavailable));
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, std::string(remote_ip).c_str(), &to.sin_addr) != 1) {
    return fail("dial udp " + remote + ": invalid IPv4 address");
  }
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return fail("dial udp " + remote + ": socket: " + ErrnoText(errno));
  Result<std::string> result;
  // Connecting a UDP socket sends nothing: it only makes the kernel pick the route.
  if (connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    result = fail("dial udp " + remote + ": connect: " + ErrnoText(errno));
  } else {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) == nullptr) {
      result = fail("dial udp " + remote + ": getsockname: " + ErrnoText(errno));
    } else {
      result = std::string(text);
    }
  }
  if (std::string why = s.Close(); !why.empty()) {
    logger.Warningfc(ctx, "Could not close UDP connection while attempting to detect local IP: %s", why);
  }
  return result;
}

bool WaitForPortReleased(const Context& ctx, int port, const log::Logger& logger) {
  auto timed_out = [&] {
    logger.Warningfc(ctx, "Timeout reached when waiting for port %d to be released", port);
    return false;
  };
  auto next_tick = steady_clock::now() + kPortPollInterval;
  for (;;) {
    switch (DialLoopback(ctx, port)) {
      case DialResult::kContextEnded:
        // Whether the deadline passed or the context was cancelled, the port was not
        // seen released.
        return timed_out();
      case DialResult::kFailed:
        logger.Infofc(ctx, "Port %d is not in use anymore", port);
        return true;
      case DialResult::kConnected:
        logger.Debugfc(ctx, "Port %d is still in use", port);
        break;
    }
    if (ctx.Done().WaitUntil(next_tick)) return timed_out();
    next_tick = std::max(next_tick + kPortPollInterval, steady_clock::now());
  }
}

}  // namespace ov::netutil
