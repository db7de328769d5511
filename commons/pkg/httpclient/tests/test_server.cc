/*
 * Implements the loopback test server. An acceptor thread numbers each incoming connection and
 * starts a thread that runs the optional TLS handshake and then hands a Conn to the handler. Conn
 * keeps a byte buffer filled from the socket or the SSL object and parses HTTP/1.1 requests out of
 * it. Each parsed request goes to a recorder that appends it to the server's list under its mutex.
 * Stop sets the stopping flag and shuts the sockets down so blocked accepts and reads return, then
 * joins every thread and closes the descriptors.
 */
#include "commons/pkg/httpclient/tests/test_server.h"

#include "commons/pkg/crypto/testing/certs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace ov::httpclient::testing {
namespace {

// The unsigned char casts keep negative char values away from std::tolower, where they would be
// undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs from both ends and a trailing CR, e.g. "  text/plain\r" becomes
// "text/plain".
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// A linear scan that returns the first match, so a repeated header yields its first value.
std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool ServerRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

Conn::~Conn() {
  // Conn frees only the SSL object; the descriptor stays open until TestServer::Stop closes it.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// One read of up to 16 KiB appended to buf_. It returns false on end of stream, on an error, or
// once Stop has shut the socket down.
bool Conn::Fill() {
  char tmp[16384];
  int n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof(tmp))
                          : static_cast<int>(recv(fd_, tmp, sizeof(tmp), 0));
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::string Conn::ReadSome(std::size_t max) {
  // Buffered bytes are served first, and the socket is read only when the buffer is empty. An
  // empty string therefore means the stream ended.
  if (buf_.empty() && !Fill()) return {};
  std::string out = buf_.substr(0, max);
  buf_.erase(0, out.size());
  return out;
}

void Conn::WaitUntilClosed() {
  while (Fill()) buf_.clear();
}

bool Conn::Write(std::string_view data) {
  // Loops because send and SSL_write may accept only part of the data. MSG_NOSIGNAL turns a write
  // to a closed peer into an error instead of SIGPIPE.
  while (!data.empty()) {
    int n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                            : static_cast<int>(send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<ServerRequest> Conn::ReadRequest() {
  std::size_t end;
  // Bytes past the blank line stay in buf_ for the body or for the next pipelined request.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  ServerRequest r;
  r.connection = number_;
  std::string head = buf_.substr(0, end);
  // Removes the head together with its 4-byte CR LF CR LF terminator.
  buf_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  r.request_line = head.substr(0, line_end);
  std::size_t sp1 = r.request_line.find(' ');
  // Using the last space keeps the target intact: in "GET /path HTTP/1.1", sp1 is 3 and sp2 is 9,
  // so the target is substr(4, 5) = "/path".
  std::size_t sp2 = r.request_line.rfind(' ');
  r.method = r.request_line.substr(0, sp1);
  r.target = r.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // With no CR LF in the head, the request line is all there is and no header lines are parsed.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    // Lines without a colon are dropped. Names keep their case as sent, and values are trimmed.
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    pos = next + 2;
  }
  // Chunked encoding is checked first, so Content-Length is ignored when both are present.
  if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      // The size line is hex, e.g. "1a" gives 26, so the loop below waits for 26 data bytes plus
      // their CR LF.
      std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      buf_.erase(0, le + 2);
      while (buf_.size() < size + 2) {
        if (!Fill()) return std::nullopt;
      }
      r.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      // For the final zero-size chunk, erasing size + 2 bytes consumes the blank line that ends
      // the chunked body.
      if (size == 0) break;  // no trailers from our client
    }
  } else if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
    std::size_t size = std::stoul(cl);
    while (buf_.size() < size) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, size);
    buf_.erase(0, size);
  }
  // The recorder runs before the handler sees the request, so requests() already includes it.
  if (recorder_) recorder_(r);
  return r;
}

// Caller headers come first in their given order; Content-Length is always appended from the body
// size.
std::string HttpResponse(int status, std::string_view reason, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// Delegates to the raw constructor with a connection handler that keeps answering requests until
// ReadRequest yields nullopt.
TestServer::TestServer(RequestHandler handler, SSL_CTX* tls)
    : TestServer(RawTag{},
                 [handler = std::move(handler)](Conn& conn) {
                   while (auto r = conn.ReadRequest()) handler(*r, conn);
                 },
                 tls) {}

TestServer::TestServer(RawTag, ConnHandler handler, SSL_CTX* tls)
    : handler_(std::move(handler)), tls_(tls) {
  // Starting in the constructor means the port is bound and known once construction returns.
  Start();
}

std::unique_ptr<TestServer> TestServer::Raw(ConnHandler handler, SSL_CTX* tls) {
  // Plain new is used because the tagged constructor is private and std::make_unique could not
  // reach it.
  return std::unique_ptr<TestServer>(new TestServer(RawTag{}, std::move(handler), tls));
}

TestServer::~TestServer() {
  Stop();
  // The server owns the TLS context and frees it only after every connection thread has been
  // joined.
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void TestServer::Start() {
  // addr is zeroed below, so the port is 0 and the kernel picks a free one; getsockname then reads
  // it back.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, after port_ and listen_fd_ are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

std::string TestServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string TestServer::HttpsUrl(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void TestServer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // After Stop shuts the listening socket, accept fails and the flag ends the loop. EINTR and
      // ECONNABORTED are retried; any other error ends the loop.
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Stop sets the flag and shuts down every fd in open_fds_ while holding mu_. Checking the flag
    // under the same lock ensures an fd accepted during Stop is closed here, never registered
    // after Stop's pass.
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Connections are numbered from 1 in accept order.
    int number = ++connections_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

void TestServer::Serve(int fd, int number) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    // After a failed handshake the thread returns without running the handler.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;  // the fd is closed by Stop()
    }
  }
  Conn conn(fd, ssl, number, [this](const ServerRequest& r) { Record(r); });
  handler_(conn);
  // Shutdown signals end of stream to the client, while the descriptor stays open, so its number
  // cannot be reused before Stop closes it.
  shutdown(fd, SHUT_RDWR);
}

void TestServer::Record(const ServerRequest& r) {
  std::lock_guard lock(mu_);
  requests_.push_back(r);
}

std::vector<ServerRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::Stop() {
  {
    std::lock_guard lock(mu_);
    // exchange makes Stop run once, so the destructor's call after an explicit Stop returns at
    // once.
    if (stopping_.exchange(true)) return;
    // Shutting the sockets down wakes the blocked accept4 and every blocked read in the connection
    // threads.
    shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Joins happen outside the lock because connection threads take mu_ in Record and would
  // deadlock.
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  // Descriptors are closed only after all joins, so no thread can touch a closed or reused fd.
  for (int fd : open_fds_) close(fd);
  close(listen_fd_);
}

int ClosedPort() {
  // Binding to port 0 and closing at once yields a port the kernel handed out that nothing is
  // listening on.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // A window-bits value of 15 + 16 selects the gzip wrapper. The output is sized from deflateBound
  // plus slack, so one Z_FINISH call compresses everything.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// --- Test PKI.
namespace {

TestPki MakePki() {
  using crypto::testing::MakeTestCert;
  auto ca = MakeTestCert("test ca", nullptr, true);
  auto server = MakeTestCert("localhost", ca.get(), false, "DNS:localhost,IP:127.0.0.1");
  auto client = MakeTestCert("client", ca.get(), false);
  return TestPki{ca->cert_pem, server->cert_pem, server->key_pem, client->cert_pem, client->key_pem};
}

}  // namespace

const TestPki& Pki() {
  // A function-local static is built on the first call, with initialisation the language makes
  // thread-safe, and reused afterwards.
  static const TestPki pki = MakePki();
  return pki;
}

// The caller owns the returned context; handing it to TestServer passes ownership, since the
// server frees it.
SSL_CTX* NewServerTlsContext(bool require_client_cert) {
  const TestPki& pki = Pki();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* b = BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // The context takes its own references, so the local certificate and key are freed right after.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (require_client_cert) {
    b = BIO_new_mem_buf(pki.ca_pem.data(), static_cast<int>(pki.ca_pem.size()));
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    // The test CA goes into the store so client certificates can be verified. FAIL_IF_NO_PEER_CERT
    // makes the handshake fail when the client sends none.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

}  // namespace ov::httpclient::testing
