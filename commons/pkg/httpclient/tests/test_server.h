// A small HTTP/1.1 server on loopback for the client's tests: plain sockets, one thread
// per connection, optional TLS. Each connection is handed to a handler that reads
// requests and writes raw responses, so tests can misbehave on purpose (never answer,
// stop in the middle of a body, speak HTTP/2 frames by hand).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ov::httpclient::testing {

struct ServerRequest {
  std::string request_line;  // "GET /path HTTP/1.1"
  std::string method;
  std::string target;        // "/path" or, through a proxy, "http://host:port/path"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;          // de-chunked
  bool chunked = false;
  int connection = 0;        // number of the connection it arrived on (1, 2, ...)

  // The first value of a header, matched without regard to case ("" when absent).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Conn {
 public:
  using Recorder = std::function<void(const ServerRequest&)>;
  Conn(int fd, SSL* ssl, int number, Recorder recorder)
      : fd_(fd), ssl_(ssl), number_(number), recorder_(std::move(recorder)) {}
  ~Conn();

  // Reads one request; nullopt when the peer closed or the server stops.
  std::optional<ServerRequest> ReadRequest();
  // Writes all of `data`; false once the connection is gone.
  bool Write(std::string_view data);
  // Reads whatever arrives next (at most `max` bytes); empty at the end.
  std::string ReadSome(std::size_t max = 65536);
  // Blocks until the peer closes or the server stops.
  void WaitUntilClosed();
  int number() const { return number_; }
  int fd() const { return fd_; }

 private:
  bool Fill();  // reads more into buf_
  int fd_;
  SSL* ssl_;
  int number_;
  Recorder recorder_;
  std::string buf_;
};

// A response in HTTP/1.1 form with Content-Length.
std::string HttpResponse(int status, std::string_view reason, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

class TestServer {
 public:
  using ConnHandler = std::function<void(Conn&)>;
  using RequestHandler = std::function<void(const ServerRequest&, Conn&)>;

  // A server whose handler answers each request of a connection in turn.
  explicit TestServer(RequestHandler handler, SSL_CTX* tls = nullptr);
  // A server whose handler gets each connection raw.
  static std::unique_ptr<TestServer> Raw(ConnHandler handler, SSL_CTX* tls = nullptr);
  ~TestServer();  // Stop()

  int port() const { return port_; }
  std::string Url(std::string_view path = "/") const;
  std::string HttpsUrl(std::string_view host, std::string_view path = "/") const;

  int connections() const { return connections_.load(); }
  std::vector<ServerRequest> requests() const;
  // Shuts every connection down and joins all threads.
  void Stop();

 private:
  struct RawTag {};
  TestServer(RawTag, ConnHandler handler, SSL_CTX* tls);
  void Start();
  void AcceptLoop();
  void Serve(int fd, int number);
  void Record(const ServerRequest& r);

  ConnHandler handler_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<ServerRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
int ClosedPort();

// Test PKI: a CA, a server certificate for 127.0.0.1 and localhost, and a client
// certificate, all signed by the CA; PEM texts.
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem, server_key_pem;
  std::string client_cert_pem, client_key_pem;
};
const TestPki& Pki();

// A server TLS context with the server certificate; with `require_client_cert` it asks
// for and verifies a client certificate issued by the test CA.
SSL_CTX* NewServerTlsContext(bool require_client_cert);

// Gzip-compresses `data`.
std::string Gzip(std::string_view data);

}  // namespace ov::httpclient::testing
