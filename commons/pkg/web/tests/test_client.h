// A small blocking HTTP/1.1 client over a plain socket, for the server tests: it sends
// exactly the bytes a test gives it (half a header, pipelined requests) and reads
// answers piece by piece (a streamed answer chunk by chunk).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/web/server.h"

namespace ov::web::testing {

// Server options for tests: loopback, a free port, small pools.
inline ServerOptions LoopbackOptions() {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.io_threads = 2;
  o.worker_threads = 4;
  return o;
}

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return true;
    }
    return false;
  }
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // Guards the tests against hanging forever on a server fault.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }

  // Sends a request with "Host" and, for a body, "Content-Length".
  bool SendRequest(std::string_view method, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string_view body = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req.append(body);
    return Send(req);
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads the status line and headers of the next answer.
  std::optional<HttpResponse> ReadHead() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    HttpResponse r;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
    return r;
  }

  // Reads the next chunk of a chunked body; an empty text at the last chunk, nullopt on
  // a broken stream.
  std::optional<std::string> ReadChunk() {
    std::size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
    buf_.erase(0, e + 2);
    if (!ReadExactly(size + 2)) return std::nullopt;
    std::string chunk = buf_.substr(0, size);
    buf_.erase(0, size + 2);
    return chunk;
  }

  // Reads a whole answer (Content-Length, chunked, or up to the close).
  std::optional<HttpResponse> ReadResponse(bool head_request = false) {
    auto r = ReadHead();
    if (!r) return std::nullopt;
    if (head_request || r->status == 204 || r->status == 304 || r->status < 200) return r;
    if (r->Header("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto chunk = ReadChunk();
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;
        r->body += *chunk;
      }
      return r;
    }
    std::string cl = r->Header("Content-Length");
    if (!cl.empty()) {
      std::size_t n = std::stoul(cl);
      if (!ReadExactly(n)) return std::nullopt;
      r->body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    while (Fill()) {
    }
    r->body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Blocks until the server closes the connection (true) or the receive time-out
  // passes (false). Bytes that still arrive are kept.
  bool WaitClosed() {
    for (;;) {
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      buf_.append(tmp, std::size_t(n));
    }
  }

  const std::string& buffered() const { return buf_; }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, std::size_t(n));
    return true;
  }
  bool ReadExactly(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<HttpResponse> Fetch(std::uint16_t port, std::string_view method,
                                         std::string_view target,
                                         std::vector<std::pair<std::string, std::string>> headers = {},
                                         std::string_view body = {}) {
  TestClient c(port);
  if (!c.connected() || !c.SendRequest(method, target, std::move(headers), body)) return std::nullopt;
  return c.ReadResponse(method == "HEAD");
}

}  // namespace ov::web::testing
