// HTTP/1.1 entry points: accepting, request parsing (Beast's parser with our own field
// storage, so a connection reuses its buffers), bodies that stream from the socket and
// response writers that batch small answers into one write.

#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <condition_variable>
#include <future>
#include <list>
#include <mutex>

#include "proxyengine/internal/h2.h"
#include "proxyengine/internal/inplace_body_parser.h"

namespace ov::proxyengine::internal {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadMax = 64 * 1024;
// rbuf starts at this size and shrinks back to it between requests when empty, so idle keep-alive
// connections hold little memory.
constexpr std::size_t kIdleBuffer = 4 * 1024;
constexpr std::size_t kPendingBody = 16 * 1024;   // small answers are sent in one write
constexpr std::size_t kWriteThreshold = 64 * 1024;
constexpr std::size_t kDirectWrite = 16 * 1024;   // larger pieces are written in place
// Also the most of a request body the connection will still read after the handler to keep the
// connection; above it the connection closes.
constexpr std::size_t kDrainLimit = 256 * 1024;   // unread request body read to keep alive

// Fills the Request in place while parsing; req must be set before the first put, and the raw
// target is kept aside for ParseTarget.
class RequestParser final : public InPlaceBodyParser<true> {
 public:
  Request* req = nullptr;
  std::string target;

 private:
  // Beast gives the version as major times ten plus minor: 11 for HTTP/1.1, 10 for HTTP/1.0.
  void on_request_impl(http::verb, beast_sv method, beast_sv tgt, int version,
                       error_code&) override {
    req->method.assign(method.data(), method.size());
    target.assign(tgt.data(), tgt.size());
    req->version = version;
  }
  void on_field_impl(http::field, beast_sv name, beast_sv value, error_code&) override {
    // Fields after the head are the trailer section of a chunked body.
    (is_header_done() ? req->trailers : req->headers).Add(SV(name), SV(value));
  }
};

class ListenerImpl;

// Owned by the Serve task; its deadline is registered with the thread's sweep, which closes the
// socket when the deadline passes, and self lets Closed unlink it from its thread's list without a
// search.
struct ServerConn {
  ServerConn(ListenerImpl* l, ThreadState* state, std::size_t index, tcp::socket s)
      : listener(l), ts(state), thread_index(index), socket(std::move(s)), rbuf(kIdleBuffer) {
    deadline.socket = &socket;
    ts->Register(&deadline);
  }
  ~ServerConn() { ts->Unregister(&deadline); }

  ListenerImpl* listener;
  ThreadState* ts;
  std::size_t thread_index;
  tcp::socket socket;
  Stream stream{socket};
  FlatBuffer rbuf;
  std::string wbuf;
  Deadline deadline;
  // True while waiting for the first byte of a request; Drain closes only connections that are
  // idle and hold no buffered bytes.
  bool idle = true;
  H2ServerControl* h2 = nullptr;  // set while the connection speaks HTTP/2
  std::list<ServerConn*>::iterator self;
  std::string remote;
};

// ---- request body

class ConnBody final : public Body {
 public:
  ConnBody(ServerConn& c, std::optional<RequestParser>& p) : c_(c), p_(p) {}
  void Reset(bool expect_continue, std::optional<std::uint64_t> length) {
    expect_continue_ = expect_continue;
    length_ = length;
    consumed_ = 0;
    failed_ = false;
  }
  bool failed() const { return failed_; }

  // Feeds buffered bytes to the parser and returns the first body piece it yields; only when the
  // buffer is used up does it read the socket, and the 100 Continue goes out just before that
  // first read, so a handler that never reads never asks the client for the body.
  Task<Result<std::string_view>> Read() override {
    RequestParser& p = *p_;
    while (true) {
      if (p.is_done()) co_return std::string_view();
      if (!c_.rbuf.empty()) {
        p.has_piece = false;
        error_code ec;
        std::size_t n = p.put(asio::buffer(c_.rbuf.data(), c_.rbuf.size()), ec);
        c_.rbuf.Consume(n);
        if (ec && ec != http::error::need_more) {
          failed_ = true;
          co_return Unexpected(Error("malformed request body: " + ec.message(),
                                     ErrorKind::kInvalidArgument));
        }
        if (p.has_piece) {
          consumed_ += p.piece.size();
          co_return p.piece;
        }
        // No error without a piece means the parser stopped early, for example after a chunk-size
        // line, and may take more of the buffer; need_more means the buffer is used up.
        if (!ec) continue;
      }
      if (expect_continue_) {
        expect_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await AsyncWrite(c_.stream, asio::buffer(kContinue));
        if (wec) {
          failed_ = true;
          co_return Unexpected(Error("client connection: " + wec.message(), ErrorKind::kCanceled));
        }
      }
      auto [ec, n] = co_await AsyncReadSome(c_.stream, c_.rbuf.Prepare(kReadMax));
      if (ec || n == 0) {
        failed_ = true;
        co_return Unexpected(Error("client went away while sending the body",
                                   ErrorKind::kCanceled));
      }
      c_.rbuf.Commit(n);
    }
  }
  std::optional<std::uint64_t> Length() const override { return length_; }
  std::uint64_t Consumed() const override { return consumed_; }
  // Cancelling the socket fails any pending read, and failed_ makes the connection loop close
  // instead of draining the body.
  void Cancel() override {
    // The rest of the body is not wanted: stop waiting for it; the connection closes.
    failed_ = true;
    error_code ignored;
    c_.socket.cancel(ignored);
  }

 private:
  ServerConn& c_;
  std::optional<RequestParser>& p_;
  bool expect_continue_ = false;
  bool failed_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t consumed_ = 0;
};

// ---- response writer

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(ServerConn& c, std::optional<RequestParser>& p, ConnBody& body)
      : c_(c), p_(p), body_(body) {}

  // Called once per request, before the handler, so no state from the previous response leaks into
  // the next.
  void Reset(int version, bool head, bool keep_alive, bool has_body) {
    has_body_ = has_body;
    headers_.Clear();
    trailers_.Clear();
    status_ = 0;
    committed_ = false;
    chunked_ = false;
    version_ = version;
    head_ = head;
    close_ = !keep_alive;
    failed_ = false;
    aborted_ = false;
    pending_.clear();
    bytes_ = 0;
    declared_.reset();
  }
  // Any of these ends the connection after the current response.
  bool close() const { return close_ || failed_ || aborted_; }
  bool failed() const { return failed_ || aborted_; }
  void SetClose() { close_ = true; }
  void ClearTrailers() { trailers_.Clear(); }

  Headers& Header() override { return headers_; }
  // Trailer fields travel only after the last chunk of a chunked body: an HTTP/1.1
  // response that is (or can still be) sent chunked carries them; HTTP/1.0, HEAD, a
  // status without a body and a head with a Content-Length do not. Fields set while the
  // response could still take them but that find it sent otherwise are dropped. They go
  // out whenever the body is chunked, whether the head announced them in a "Trailer"
  // field or not: a client that does not want them skips the trailer section.
  Headers* Trailer() override {
    if (version_ < 11 || !BodyAllowed()) return nullptr;
    if (committed_ ? !chunked_ : headers_.Has("Content-Length")) return nullptr;
    return &trailers_;
  }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }
  std::uint64_t bytes_written() const override { return bytes_; }
  bool committed() const override { return committed_; }
  void Abort() override { aborted_ = true; }

  // bytes_ counts everything the handler writes, even when the body is suppressed for HEAD or 204.
  // Small writes collect in pending_ until they pass 16 KiB: writes of 10 KiB and then 10 KiB put
  // the first in pending_, then commit the head with the framing not final and send both as body.
  Task<Status> Write(std::string_view data) override {
    if (failed()) co_return Unexpected(Error("client connection failed", ErrorKind::kCanceled));
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
    if (!BodyAllowed() || data.empty()) co_return Ok();
    if (!committed_) {
      if (pending_.size() + data.size() <= kPendingBody) {
        pending_.append(data);
        co_return Ok();
      }
      Commit(false);
      if (!pending_.empty()) {
        AppendBody(pending_);
        pending_.clear();
      }
    }
    // Pieces of at least 16 KiB go out in one gathered write with the buffered head and chunks,
    // without being copied into wbuf.
    if (data.size() >= kDirectWrite) co_return co_await WriteDirect(data);
    AppendBody(data);
    if (c_.wbuf.size() >= kWriteThreshold) co_return co_await FlushOut();
    co_return Ok();
  }

  Task<Status> Flush() override {
    if (failed()) co_return Unexpected(Error("client connection failed", ErrorKind::kCanceled));
    // Before any status there is no head to commit, so there is nothing to flush.
    if (status_ == 0) co_return Ok();  // nothing to send yet
    if (!committed_) {
      Commit(false);
      if (!pending_.empty()) {
        AppendBody(pending_);
        pending_.clear();
      }
    }
    co_return co_await FlushOut();
  }

  // Ends the response (called by the connection after the handler).
  Task<void> Finish() {
    if (failed()) co_return;
    if (status_ == 0) status_ = 200;
    if (!committed_) {
      Commit(true);
      if (!pending_.empty()) AppendBody(pending_);
      pending_.clear();
    }
    if (chunked_) {
      if (trailers_.empty()) {
        c_.wbuf += "0\r\n\r\n";
      } else {
        c_.wbuf += "0\r\n";  // the last chunk, then the trailer section
        AppendTrailerSection(trailers_, c_.wbuf);
      }
    }
    // With a declared Content-Length of 100 and 60 bytes written, the client would wait for 40
    // more bytes or misread the next response, so the connection closes after this one.
    if (declared_ && BodyAllowed() && *declared_ != bytes_) close_ = true;  // framing broken
    co_await FlushOut();
  }

 private:
  bool BodyAllowed() const {
    return !head_ && status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200);
  }

  // final says the whole body is already in pending_. A request body still unread decides
  // keep-alive first: with Content-Length 1 MiB and 100 KiB consumed, 924 KiB remain, more than
  // the drain limit, so the head says close; a body of unknown length always does.
  void Commit(bool final) {
    committed_ = true;
    // A request body that will not be read to its end ends the connection: say so.
    if (has_body_ && !p_->is_done()) {
      auto length = body_.Length();
      if (!length || *length - std::min(*length, body_.Consumed()) > kDrainLimit) close_ = true;
    }
    std::string& out = c_.wbuf;
    out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += StatusText(status_);
    out += "\r\n";
    bool has_date = false;
    std::optional<std::string_view> length;
    for (const auto& f : headers_) {
      // Framing and connection fields from the handler are dropped because this writer sets
      // framing and Connection itself.
      if (EqualFold(f.name, "Connection") || EqualFold(f.name, "Transfer-Encoding") ||
          EqualFold(f.name, "Keep-Alive") || EqualFold(f.name, "Proxy-Connection")) {
        continue;
      }
      if (EqualFold(f.name, "Content-Length")) {
        if (length) continue;  // one is enough
        length = f.value;
      }
      if (EqualFold(f.name, "Date")) has_date = true;
      out += f.name;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
    if (length) {
      std::uint64_t v = 0;
      bool ok = !length->empty();
      // Only plain digits count as a valid length; any other value keeps no declared length and
      // closes the connection after the response.
      for (char ch : *length) {
        if (ch < '0' || ch > '9') ok = false;
        else v = v * 10 + static_cast<unsigned>(ch - '0');
      }
      if (ok) declared_ = v;
      else close_ = true;
    }
    if (!has_date) {
      out += "Date: ";
      out += c_.ts->Date();
      out += "\r\n";
    }
    // Without a Content-Length: a complete body without trailers gets its exact length, HTTP/1.1
    // otherwise goes chunked, and HTTP/1.0 ends the body by closing.
    if (!length && BodyAllowed()) {
      if (final && trailers_.empty()) {
        out += "Content-Length: ";
        out += std::to_string(pending_.size());
        out += "\r\n";
      } else if (version_ >= 11) {
        chunked_ = true;  // also a complete body with trailers: they need the chunked framing
        out += "Transfer-Encoding: chunked\r\n";
      } else {
        close_ = true;  // HTTP/1.0: the end of the body is the end of the connection
      }
    } else if (!length && !head_ && (status_ == 204 || status_ == 304)) {
      // no body, no length
    } else if (!length && head_ && final && status_ != 204 && status_ != 304) {
      // HEAD without a declared length: nothing to announce
    }
    if (close_) {
      out += "Connection: close\r\n";
    } else if (version_ == 10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
  }

  void AppendBody(std::string_view data) {
    if (chunked_) {
      char size[24];
      // Callers never pass empty data, so a zero-size chunk, which would end the body early, is
      // never produced here; 300 bytes become the size line "12c".
      int n = std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
      c_.wbuf.append(size, static_cast<std::size_t>(n));
      c_.wbuf.append(data);
      c_.wbuf += "\r\n";
    } else {
      c_.wbuf.append(data);
    }
  }

  // The buffered head and chunks, the data and the chunk's closing CRLF go out in one write; wbuf
  // is cleared even on failure, since the connection is then given up.
  Task<Status> WriteDirect(std::string_view data) {
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
      c_.wbuf.append(size, static_cast<std::size_t>(n));
    }
    std::array<asio::const_buffer, 3> bufs{asio::buffer(c_.wbuf), asio::buffer(data.data(), data.size()),
                                           asio::buffer(chunked_ ? "\r\n" : "", chunked_ ? 2 : 0)};
    auto [ec, n] = co_await AsyncWrite(c_.stream, bufs);
    c_.wbuf.clear();
    if (ec) {
      failed_ = true;
      co_return Unexpected(Error("writing to the client: " + ec.message(), ErrorKind::kCanceled));
    }
    co_return Ok();
  }

  Task<Status> FlushOut() {
    if (c_.wbuf.empty()) co_return Ok();
    auto [ec, n] = co_await AsyncWrite(c_.stream, asio::buffer(c_.wbuf));
    c_.wbuf.clear();
    // A buffer that once grew past 256 KiB is given back, so one large response does not pin
    // memory for the rest of the connection.
    if (c_.wbuf.capacity() > 4 * kWriteThreshold) c_.wbuf.shrink_to_fit();
    if (ec) {
      failed_ = true;
      co_return Unexpected(Error("writing to the client: " + ec.message(), ErrorKind::kCanceled));
    }
    co_return Ok();
  }

  ServerConn& c_;
  std::optional<RequestParser>& p_;
  ConnBody& body_;
  bool has_body_ = false;
  Headers headers_;
  Headers trailers_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  int version_ = 11;
  bool head_ = false;
  bool close_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  std::string pending_;
  std::uint64_t bytes_ = 0;
  std::optional<std::uint64_t> declared_;
};

// ---- listener

class ListenerImpl final : public EntryPointListener {
 public:
  // tls_ stays null when the entry point has no TLS config; the acceptor lives on the first
  // context, and conns_ holds one list per pool thread.
  ListenerImpl(IoPool& pool, std::string name, const EntryPoint& config, RequestHandler* handler,
               TlsManager* tls)
      : pool_(pool.impl()),
        name_(std::move(name)),
        config_(config),
        handler_(handler),
        tls_(config.http.tls ? tls : nullptr),
        acceptor_(*pool_.contexts[0]),
        conns_(pool_.contexts.size()) {}

  // The port follows the last colon, so "[::1]:8080" gives host "::1". An empty host listens on
  // every IPv6 and IPv4 address, falling back to IPv4 only when that bind fails; "localhost" binds
  // IPv4 loopback only; other names resolve synchronously and the first result is used. Port 0
  // lets the system choose, and port_ reads back the bound port.
  Status Bind() {
    std::string_view addr = config_.address;
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Unexpected(Error("listen tcp " + config_.address + ": missing port in address"));
    }
    std::string host(addr.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    int port = 0;
    try {
      port = std::stoi(std::string(addr.substr(colon + 1)));
    } catch (...) {
      return Unexpected(Error("listen tcp " + config_.address + ": invalid port"));
    }
    error_code ec;
    tcp::endpoint ep;
    bool dual_stack = false;
    if (host.empty()) {
      ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
      dual_stack = true;
    } else if (host == "localhost") {
      ep = tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    } else {
      auto a = asio::ip::make_address(host, ec);
      if (ec) {
        tcp::resolver resolver(*pool_.contexts[0]);
        auto results = resolver.resolve(host, "", ec);
        if (ec || results.empty()) {
          return Unexpected(Error("listen tcp " + config_.address + ": lookup " + host + ": " +
                                  (ec ? ec.message() : "no address")));
        }
        a = results.begin()->endpoint().address();
      }
      ep = tcp::endpoint(a, static_cast<unsigned short>(port));
    }
    auto open_bind = [&](const tcp::endpoint& e) -> error_code {
      error_code err;
      acceptor_.open(e.protocol(), err);
      if (err) return err;
      acceptor_.set_option(asio::socket_base::reuse_address(true), err);
      if (e.address().is_v6() && dual_stack) acceptor_.set_option(asio::ip::v6_only(false), err);
      acceptor_.bind(e, err);
      if (err) {
        error_code ignored;
        acceptor_.close(ignored);
        return err;
      }
      acceptor_.listen(asio::socket_base::max_listen_connections, err);
      return err;
    };
    ec = open_bind(ep);
    if (ec && dual_stack) {
      ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
      ec = open_bind(ep);
    }
    if (ec) return Unexpected(Error("listen tcp " + config_.address + ": " + ec.message()));
    port_ = acceptor_.local_endpoint().port();
    return Ok();
  }

  const std::string& name() const override { return name_; }
  int port() const override { return port_; }

  // Accepting runs on the acceptor's context; this returns at once.
  void StartAccepting() override {
    asio::post(acceptor_.get_executor(), [this] { Accept(); });
  }

  // Blocks until the close has run on the acceptor's context, so it must not be called from that
  // context's thread, which would never run the posted close.
  void StopAccepting() override {
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(acceptor_.get_executor(), [this, &done] {
      error_code ignored;
      acceptor_.close(ignored);
      done.set_value();
    });
    f.wait();
  }

  // HTTP/2 connections get a GOAWAY, and idle HTTP/1 connections close at once; busy ones finish
  // their request, answer with Connection: close, and the loop ends before the next one.
  void Drain() override {
    draining_.store(true);
    ForEachThread([](ServerConn* c) {
      if (c->h2 != nullptr) {
        c->h2->GoAway();
      } else if (c->idle && c->rbuf.empty()) {
        error_code ignored;
        c->socket.close(ignored);
      }
    });
  }

  void CloseAll() override {
    draining_.store(true);
    ForEachThread([](ServerConn* c) {
      error_code ignored;
      c->socket.close(ignored);
    });
  }

  std::size_t open_connections() const override { return open_.load(); }

  // True when the count reached zero before until; Closed notifies under mu_ so the wakeup cannot
  // be missed.
  bool WaitIdle(std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_until(lock, until, [this] { return open_.load() == 0; });
  }

  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  const EntryPoint& config() const { return config_; }

 private:
  // Each thread runs fn on its own list only, since a list is touched only by its thread.
  void ForEachThread(std::function<void(ServerConn*)> fn) {
    for (std::size_t i = 0; i < pool_.contexts.size(); ++i) {
      asio::post(*pool_.contexts[i], [this, i, fn] {
        // Copy: closing a socket does not end the connection synchronously, but be safe.
        std::vector<ServerConn*> list(conns_[i].begin(), conns_[i].end());
        for (ServerConn* c : list) fn(c);
      });
    }
  }

  // Connections go round-robin over the pool threads. open_ is counted at accept time, before the
  // post, so WaitIdle cannot see zero while an accepted socket is still on its way to its thread;
  // the accept is re-armed after every result except an abort or a closed acceptor.
  void Accept() {
    std::size_t index = pool_.next.fetch_add(1) % pool_.contexts.size();
    acceptor_.async_accept(*pool_.contexts[index], [this, index](error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        open_.fetch_add(1);
        handler_->ConnectionDelta(1);
        asio::post(*pool_.contexts[index], [this, index, sock = std::move(s)]() mutable {
          auto* c = new ServerConn(this, pool_.states[index].get(), index, std::move(sock));
          Start(Serve(c), "entry point connection");
        });
      }
      Accept();
    });
  }

  // Runs on the connection's own thread, from the guard in Serve, so its list is not touched
  // concurrently.
  void Closed(ServerConn* c) {
    conns_[c->thread_index].erase(c->self);
    handler_->ConnectionDelta(-1);
    if (open_.fetch_sub(1) == 1) {
      std::lock_guard lock(mu_);
      idle_cv_.notify_all();
    }
  }

  Task<void> Serve(ServerConn* raw);
  Task<void> ServeH2Conn(ServerConn* c);
  // Handshakes TLS; true when the connection goes on (`h2` tells that ALPN chose HTTP/2).
  Task<bool> StartTls(ServerConn* c, bool* h2);
  Task<void> WriteSimple(ServerConn* c, int status, std::string_view text);
  Task<void> LingeringClose(ServerConn* c);

  IoPool::Impl& pool_;
  std::string name_;
  EntryPoint config_;
  RequestHandler* handler_;
  TlsManager* tls_;  // set when the entry point serves TLS
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::list<ServerConn*>> conns_;  // per thread, touched only by that thread
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> draining_{false};
  std::mutex mu_;
  std::condition_variable idle_cv_;
};

}  // namespace

bool ParseTarget(std::string_view target, Request& r) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto scheme_end = target.find("://") + 3;
    auto slash = target.find_first_of("/?", scheme_end);
    if (r.host.empty()) r.host = std::string(target.substr(scheme_end, slash - scheme_end));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || (target.front() != '/' && target != "*")) return false;
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) {
    r.has_query = true;
    r.query.assign(target.substr(q + 1));
  } else {
    r.has_query = false;
    r.query.clear();
  }
  r.raw_path.assign(raw);
  if (raw.find('%') == std::string_view::npos) {
    r.path.assign(raw);
    return true;
  }
  auto decoded = UnescapePath(raw);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

// Checks each '%' followed by at least two characters: %2F, %5C, %00, %3B, %25, %3F and %23 are
// each refused unless their flag allows them, with the last hex digit matched in either case.
bool EncodedCharactersAllowed(std::string_view raw, const EncodedCharacters& ec) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    char a = raw[i + 1];
    char b = static_cast<char>(std::toupper(static_cast<unsigned char>(raw[i + 2])));
    if (a == '2' && b == 'F' && !ec.allow_encoded_slash) return false;
    if (a == '5' && b == 'C' && !ec.allow_encoded_back_slash) return false;
    if (a == '0' && b == '0' && !ec.allow_encoded_null_character) return false;
    if (a == '3' && b == 'B' && !ec.allow_encoded_semicolon) return false;
    if (a == '2' && b == '5' && !ec.allow_encoded_percent) return false;
    if (a == '3' && b == 'F' && !ec.allow_encoded_question_mark) return false;
    if (a == '2' && b == '3' && !ec.allow_encoded_hash) return false;
  }
  return true;
}

// IPv4-mapped IPv6 peers are shown as plain IPv4; other IPv6 addresses get brackets so the port
// suffix stays unambiguous.
std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

namespace {

// Always asks for the connection to close, and the length counts the trailing newline; a write
// error is ignored because every caller ends the connection afterwards.
Task<void> ListenerImpl::WriteSimple(ServerConn* c, int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(text.size() + 1) + "\r\n\r\n" +
                    std::string(text) + "\n";
  co_await AsyncWrite(c->stream, asio::buffer(out));
}

// Closing a connection whose client is still sending would reset it, and the client
// could lose the answer it has not read yet: shut the sending side, then read and drop
// what still comes for a short while before closing.
Task<void> ListenerImpl::LingeringClose(ServerConn* c) {
  // Bounded both ways: the deadline lets the sweep close the socket after one second, and at most
  // 16 reads of up to 64 KiB each, 1 MiB in all, are dropped.
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  c->deadline.at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t total = 0;
  while (total < 16 * kReadMax) {
    c->rbuf.Clear();
    auto [rec, n] = co_await AsyncReadSome(c->stream, c->rbuf.Prepare(kReadMax));
    if (rec || n == 0) break;
    total += n;
  }
  c->rbuf.Clear();
}

// idle is cleared so Drain takes the GOAWAY path through control instead of closing the socket;
// the HTTP/2 session takes over the socket and whatever is already in rbuf.
Task<void> ListenerImpl::ServeH2Conn(ServerConn* c) {
  H2ServerConn h;
  h.stream = &c->stream;
  h.rbuf = &c->rbuf;
  h.ts = c->ts;
  h.deadline = &c->deadline;
  h.handler = handler_;
  h.config = &config_;
  h.entry_point = name_;
  h.remote = c->remote;
  h.tls = c->stream.tls != nullptr;
  h.draining = &draining_;
  h.control = &c->h2;
  c->idle = false;
  co_await ServeH2(std::move(h));
}

// The handshake must finish within the read timeout, 10 s when none is set, and within the idle
// timeout when that is shorter: read 30 s with idle 5 s gives 5 s.
Task<bool> ListenerImpl::StartTls(ServerConn* c, bool* h2) {
  const auto& timeouts = config_.transport.responding_timeouts;
  Duration limit = timeouts.read_timeout.count() > 0 ? timeouts.read_timeout : std::chrono::seconds(10);
  if (timeouts.idle_timeout.count() > 0) limit = std::min(limit, timeouts.idle_timeout);
  c->deadline.at = std::chrono::steady_clock::now() + limit;
  auto [wec, wn] = co_await AsyncWaitReadable(c->socket);
  if (wec) co_return false;
  // A plain HTTP request on a TLS port is answered in plain text, as a hint.
  unsigned char first = 0;
  error_code pec;
  // A peek leaves the byte on the socket for the handshake to read.
  std::size_t got = c->socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, pec);
  if (pec || got == 0) co_return false;
  if (first != 0x16) {
    // Take the request off the socket first, so that closing sends no reset.
    char discard[4096];
    std::size_t avail = c->socket.available(pec);
    while (!pec && avail > 0) {
      std::size_t n = c->socket.receive(asio::buffer(discard, std::min(avail, sizeof(discard))), 0, pec);
      avail = n < avail ? avail - n : 0;
    }
    static constexpr std::string_view kPlain =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    co_await AsyncWrite(c->stream, asio::buffer(kPlain));
    c->socket.shutdown(tcp::socket::shutdown_send, pec);
    co_return false;
  }
  // The handshake deadline is cleared; the request loop sets its own.
  auto alpn = co_await TlsServerHandshake(*tls_, config_.http.tls->options, c->socket, c->stream);
  c->deadline.at = {};
  if (!alpn) co_return false;
  *h2 = *alpn == "h2";
  co_return true;
}

// The unique_ptr and the guard make every return path free the connection and report it closed.
// TLS comes first, ALPN may hand the connection to HTTP/2, and otherwise requests are served one
// after another until keep-alive ends.
Task<void> ListenerImpl::Serve(ServerConn* raw) {
  std::unique_ptr<ServerConn> c(raw);
  auto& list = conns_[c->thread_index];
  list.push_front(c.get());
  c->self = list.begin();
  struct Guard {
    ListenerImpl* l;
    ServerConn* c;
    ~Guard() { l->Closed(c); }
  } guard{this, c.get()};

  error_code ec;
  auto remote = c->socket.remote_endpoint(ec);
  c->remote = ec ? std::string("-") : EndpointText(remote);
  c->socket.set_option(tcp::no_delay(true), ec);
  if (tls_ != nullptr) {
    bool h2 = false;
    if (!(co_await StartTls(c.get(), &h2))) co_return;
    if (h2) {
      co_await ServeH2Conn(c.get());
      co_return;
    }
  }

  const auto& timeouts = config_.transport.responding_timeouts;
  std::optional<RequestParser> parser;
  Request req;
  RequestData data;
  ConnBody body(*c, parser);
  ConnWriter writer(*c, parser, body);
  std::int64_t served = 0;
  const std::int64_t max_requests = config_.transport.keep_alive_max_requests;
  const auto started = std::chrono::steady_clock::now();

  while (true) {
    // While draining, a connection with no pipelined bytes ends before the next request; one whose
    // next request has already arrived still gets it answered.
    if (draining() && c->rbuf.empty()) co_return;
    // A fresh parser for every request, since one parser handles one message; request fields are
    // cleared but keep their storage.
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    parser->eager(false);
    req.headers.Clear();
    req.trailers.Clear();
    req.method.clear();
    req.host.clear();
    parser->req = &req;
    c->idle = true;
    if (c->rbuf.empty()) c->rbuf.Shrink(kIdleBuffer);
    auto now = std::chrono::steady_clock::now();
    // The idle timeout covers the wait for the first byte, the read timeout the rest of the head,
    // and the write timeout the handling.
    c->deadline.at = timeouts.idle_timeout.count() > 0 ? now + timeouts.idle_timeout : SteadyTime{};

    // Read the request head.
    while (true) {
      // Only the first request on a connection is checked for the HTTP/2 preface, and only when
      // its first byte is 'P'.
      if (served == 0 && !c->rbuf.empty() && c->rbuf.data()[0] == 'P') {
        // HTTP/2 with prior knowledge starts with its preface.
        std::string_view got(c->rbuf.data(), std::min(c->rbuf.size(), kH2Preface.size()));
        // A prefix of the preface means more bytes are needed to decide; anything else falls
        // through to the HTTP/1 parser.
        if (kH2Preface.starts_with(got)) {
          if (got.size() == kH2Preface.size()) {
            co_await ServeH2Conn(c.get());
            co_return;
          }
          auto [rec, n] = co_await AsyncReadSome(c->stream, c->rbuf.Prepare(kHeaderLimit + 1024));
          if (rec || n == 0) co_return;
          c->rbuf.Commit(n);
          continue;
        }
      }
      if (!c->rbuf.empty()) {
        error_code pec;
        std::size_t n = parser->put(asio::buffer(c->rbuf.data(), c->rbuf.size()), pec);
        c->rbuf.Consume(n);
        if (!pec && parser->is_header_done()) break;
        if (pec && pec != http::error::need_more) {
          if (pec == http::error::header_limit) {
            co_await WriteSimple(c.get(), 431, "431 Request Header Fields Too Large");
          } else {
            co_await WriteSimple(c.get(), 400, "400 Bad Request");
          }
          co_return;
        }
        if (!pec) continue;
      }
      auto buf = c->rbuf.Prepare(kHeaderLimit + 1024);
      // An empty buffer is taken as a head larger than rbuf may hold, answered like the parser's
      // header limit.
      if (buf.size() == 0) {
        co_await WriteSimple(c.get(), 431, "431 Request Header Fields Too Large");
        co_return;
      }
      auto [rec, n] = co_await AsyncReadSome(c->stream, buf);
      if (rec || n == 0) co_return;
      c->rbuf.Commit(n);
      if (c->idle) {
        c->idle = false;
        c->deadline.at = timeouts.read_timeout.count() > 0
                             ? std::chrono::steady_clock::now() + timeouts.read_timeout
                             : SteadyTime{};
      }
    }
    c->idle = false;
    c->deadline.at = timeouts.write_timeout.count() > 0
                         ? std::chrono::steady_clock::now() + timeouts.write_timeout
                         : SteadyTime{};

    // Build the request.
    ++served;
    req.start = std::chrono::steady_clock::now();
    req.start_wall = std::chrono::system_clock::now();
    req.host.assign(req.headers.Get("Host"));
    req.remote_addr = c->remote;
    req.tls = c->stream.tls != nullptr;
    req.entry_point = name_;
    req.retry_pending = false;
    req.proxy_failed = false;
    req.owned_body.reset();
    data = RequestData{};
    data.entry_point = name_;
    req.data = &data;
    bool keep_alive = parser->keep_alive();
    // With a limit of 100, the 100th response carries Connection: close.
    if (max_requests > 0 && served >= max_requests) keep_alive = false;
    if (config_.transport.keep_alive_max_time.count() > 0 &&
        req.start - started >= config_.transport.keep_alive_max_time) {
      keep_alive = false;
    }
    if (draining()) keep_alive = false;
    // A body is whatever remains after the head, by Content-Length or chunked encoding.
    bool has_body = !parser->is_done();
    auto length = parser->content_length();
    body.Reset(EqualFold(req.headers.Get("Expect"), "100-continue"),
               length ? std::optional<std::uint64_t>(*length) : std::nullopt);
    req.body = has_body ? &body : nullptr;
    writer.Reset(req.version, req.method == "HEAD", keep_alive, has_body);

    if (!ParseTarget(parser->target, req)) {
      co_await WriteSimple(c.get(), 400, "400 Bad Request");
      co_return;
    }
    if (!EncodedCharactersAllowed(req.raw_path, config_.http.encoded_characters)) {
      co_await WriteSimple(c.get(), 400, "400 Bad Request");
      co_return;
    }
    // req.host came from the Host field and, when that was empty, from an absolute target, so only
    // an HTTP/1.1 request with neither is refused.
    if (req.version == 11 && req.host.empty()) {
      co_await WriteSimple(c.get(), 400, "400 Bad Request: missing required Host header");
      co_return;
    }

    try {
      co_await handler_->Serve(writer, req);
    } catch (...) {
      ReportTaskFailure("request handler", std::current_exception());
      if (!writer.committed()) {
        writer.Header().Clear();
        writer.ClearTrailers();
        writer.WriteHeader(500);
      } else {
        writer.Abort();
      }
    }
    if (writer.failed()) co_return;
    co_await writer.Finish();
    if (writer.failed()) co_return;

    // Read what is left of the request body so that the connection can be reused.
    if (has_body && !parser->is_done() && !body.failed()) {
      std::uint64_t drained = 0;
      bool ok = true;
      while (!parser->is_done()) {
        auto piece = co_await body.Read();
        if (!piece || piece->empty()) {
          ok = piece.has_value() && parser->is_done();
          break;
        }
        drained += piece->size();
        if (drained > kDrainLimit) {
          ok = false;
          break;
        }
      }
      if (!ok) {
        co_await LingeringClose(c.get());
        co_return;
      }
    }
    // A failed body read or a response that announced close ends the connection here.
    if (body.failed() || writer.close()) co_return;
  }
}

}  // namespace

// The listener is returned only once bound; it accepts nothing until StartAccepting.
Result<std::unique_ptr<EntryPointListener>> EntryPointListener::Bind(IoPool& pool, std::string name,
                                                                     const EntryPoint& config,
                                                                     RequestHandler* handler,
                                                                     TlsManager* tls) {
  auto l = std::make_unique<ListenerImpl>(pool, std::move(name), config, handler, tls);
  OV_RETURN_IF_ERROR(l->Bind());
  return std::unique_ptr<EntryPointListener>(std::move(l));
}

}  // namespace ov::proxyengine::internal
