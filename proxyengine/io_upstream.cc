// The HTTP/1.1 upstream client and the reverse proxy over it: per-thread keep-alive
// pools, request heads written in one piece, streamed bodies both ways.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <mutex>

#include "proxyengine/internal/h2.h"
#include "proxyengine/internal/inplace_body_parser.h"

namespace ov::proxyengine::internal {
namespace {

namespace http = boost::beast::http;

// Size prepared for each upstream read while the response head is parsed; the head itself may
// reach kHeaderLimit, so a large head takes several reads.
constexpr std::size_t kUpstreamBuffer = 64 * 1024;   // response heads
constexpr std::size_t kBodyBuffer = 256 * 1024;      // large bodies move in fewer reads
// Read buffers of parked connections shrink to this size. The same size is also the threshold
// above which a known-length body takes the raw double-buffered copy, and the amount of forwarded
// body after which the read buffer grows to kBodyBuffer.
constexpr std::size_t kIdleUpstreamBuffer = 16 * 1024;
// Passed to the parser as its header limit; a longer response head fails the parse and is reported
// as a malformed response.
constexpr std::size_t kHeaderLimit = 64 * 1024;


// System error texts in the lower-case form of network error messages
// ("connection refused").
std::string ErrorText(const error_code& ec) {
  // Only the first character is lowered. For example, "Connection refused" becomes "connection
  // refused". An empty message is returned unchanged.
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// Parses an upstream response head into the Headers that `headers` points at and records the
// status code. With the trailers pointer set, it also collects the trailer section of a chunked
// body. `headers` must be set before any bytes are put, and ServeHTTP does this right after each
// emplace.
class ResponseParser final : public InPlaceBodyParser<false> {
 public:
  Headers* headers = nullptr;
  Headers* trailers = nullptr;  // null: the answer to the client cannot carry them
  int status = 0;

 private:
  // Only the status code is kept; the reason phrase and version are not used.
  void on_response_impl(int code, beast_sv, int, error_code&) override { status = code; }
  void on_field_impl(http::field, beast_sv name, beast_sv value, error_code&) override {
    // Fields seen before the end of the head belong to the head. Fields seen after it can only be
    // trailer fields, which are kept when a trailers target was set and NotForwardedInTrailers
    // allows the name; otherwise they are dropped.
    if (!is_header_done()) {
      headers->Add(SV(name), SV(value));
    } else if (trailers != nullptr && !NotForwardedInTrailers(SV(name))) {
      trailers->Add(SV(name), SV(value));  // the trailer section of a chunked body
    }
  }
};

// Whether the request body goes chunked: when its length is unknown, and when trailers
// are known as the head is written (a buffered body, or a client that sent everything
// at once) so that they can follow the body. Trailers that come only after a head with
// Content-Length went out cannot be sent in HTTP/1.1 and are dropped.
bool SendsChunked(const Request& r) { return !r.body->Length().has_value() || !r.trailers.empty(); }

// Builds a Transport in layers: static forwarding defaults first, then each positive value of the
// dynamic transport on top. disable_http2, server_name and insecure_skip_verify come from the
// dynamic transport whenever one is given, and root CAs only when its list is non-empty. Zero
// dial, idle and ping timeouts then fall back to 30s, 90s and 15s. A zero response-header timeout
// stays zero, which ServeHTTP treats as no head deadline.
std::shared_ptr<const Transport> MakeTransport(const StaticServersTransport& defaults,
                                               const ServersTransport* dynamic) {
  auto t = std::make_shared<Transport>();
  if (defaults.forwarding_timeouts) {
    t->dial_timeout = defaults.forwarding_timeouts->dial_timeout;
    t->response_header_timeout = defaults.forwarding_timeouts->response_header_timeout;
    t->idle_conn_timeout = defaults.forwarding_timeouts->idle_conn_timeout;
    t->read_idle_timeout = defaults.forwarding_timeouts->read_idle_timeout;
    t->ping_timeout = defaults.forwarding_timeouts->ping_timeout;
  }
  // A non-positive setting leaves the Transport's own max_idle value in place.
  if (defaults.max_idle_conns_per_host > 0) t->max_idle = defaults.max_idle_conns_per_host;
  bool insecure = defaults.insecure_skip_verify;
  // Points into either `defaults` or `*dynamic`, both of which outlive this call.
  const std::vector<std::string>* root_cas = &defaults.root_cas;
  if (dynamic != nullptr) {
    if (dynamic->max_idle_conns_per_host > 0) t->max_idle = dynamic->max_idle_conns_per_host;
    if (dynamic->forwarding_timeouts) {
      const auto& f = *dynamic->forwarding_timeouts;
      if (f.dial_timeout.count() > 0) t->dial_timeout = f.dial_timeout;
      if (f.response_header_timeout.count() > 0) {
        t->response_header_timeout = f.response_header_timeout;
      }
      if (f.idle_conn_timeout.count() > 0) t->idle_conn_timeout = f.idle_conn_timeout;
      if (f.read_idle_timeout.count() > 0) t->read_idle_timeout = f.read_idle_timeout;
      if (f.ping_timeout.count() > 0) t->ping_timeout = f.ping_timeout;
    }
    t->disable_http2 = dynamic->disable_http2;
    t->server_name = dynamic->server_name;
    insecure = dynamic->insecure_skip_verify;
    if (!dynamic->root_cas.empty()) root_cas = &dynamic->root_cas;
  }
  // For example, a dial timeout left at zero by both layers becomes 30 seconds here.
  if (t->dial_timeout.count() == 0) t->dial_timeout = std::chrono::seconds(30);
  if (t->idle_conn_timeout.count() == 0) t->idle_conn_timeout = std::chrono::seconds(90);
  if (t->ping_timeout.count() == 0) t->ping_timeout = std::chrono::seconds(15);
  // A failed TLS context is recorded in tls_error rather than returned, so plain-HTTP targets on
  // this transport still work. DialUpstream reports the stored message only when an https target
  // dials.
  auto tls = NewTlsClientContext(*root_cas, insecure);
  if (tls) {
    t->tls = std::move(*tls);
  } else {
    t->tls_error = tls.error().message();
  }
  return t;
}

// Awaiter that always suspends and resumes the coroutine from the async_resolve completion
// handler, leaving the outcome in ec and results for the caller to read after co_await. The
// awaiter lives in the awaiting coroutine's frame, so `this` stays valid until the handler runs.
struct ResolveAwaiter {
  tcp::resolver& resolver;
  std::string host;
  std::string port;
  error_code ec;
  tcp::resolver::results_type results;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    resolver.async_resolve(host, port, [this, h](error_code e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      h.resume();
    });
  }
  void await_resume() const noexcept {}
};

// Forwards one request over a pooled or newly dialled HTTP/1.1 connection. t_ owns the target, and
// the reference members below bind to its fields. That works because t_ is declared first and is
// therefore constructed before they bind.
class HttpReverseProxy final : public ReverseProxy {
 public:
  explicit HttpReverseProxy(UpstreamTarget t)
      : t_(std::move(t)),
        target_(t_.url),
        host_(t_.host),
        port_(t_.port),
        host_header_(t_.host_header),
        base_path_(t_.base_path),
        pool_key_(t_.pool_key),
        transport_(t_.transport),
        pass_host_header_(t_.pass_host_header),
        flush_interval_(t_.flush_interval) {}

  const std::string& target() const override { return target_; }
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  void BuildHead(const Request& r, std::string& head) const;
  Task<Result<std::unique_ptr<UpstreamConn>>> Dial(ThreadState* ts);
  Task<Status> SendRequest(UpstreamConn& c, Request& r, const std::string& head, bool& body_started);
  // copied counts the body bytes handed to the client writer. ok is true only when the whole
  // length arrived and every write succeeded.
  struct CopyResult {
    std::uint64_t copied = 0;
    bool ok = false;
  };
  Task<CopyResult> CopyKnownLength(UpstreamConn& c, ResponseWriter& w, std::uint64_t length);
  // Pool lookup in the calling thread's state by pool_key_. It is last in, first out, so the most
  // recently parked connection is reused first. Returns null when none is parked for this key.
  std::unique_ptr<UpstreamConn> TakeIdle(ThreadState* ts) {
    auto it = ts->idle.find(pool_key_);
    if (it == ts->idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }
  // Parks a finished connection. When the thread is stopping, or the list already holds max_idle
  // connections, the unique_ptr is simply released here instead. For example, with max_idle 2 and
  // two parked, a third is not kept. A parked connection records when and for how long it may
  // idle, and keeps a small read buffer.
  void PutIdle(ThreadState* ts, std::unique_ptr<UpstreamConn> c) {
    if (ts->stopping) return;
    auto& list = ts->idle[pool_key_];
    if (list.size() >= transport_->max_idle) return;
    c->idle_since = std::chrono::steady_clock::now();
    c->idle_timeout = transport_->idle_conn_timeout;
    c->rbuf.Clear();
    c->rbuf.Shrink(kIdleUpstreamBuffer);
    list.push_back(std::move(c));
  }

  UpstreamTarget t_;
  const std::string& target_;
  const std::string& host_;
  int port_;
  const std::string& host_header_;
  const std::string& base_path_;
  const std::string& pool_key_;
  const std::shared_ptr<const Transport>& transport_;
  bool pass_host_header_;
  Duration flush_interval_;
};


// Writes the whole request head into `head`. The request line is base_path + raw_path + query; for
// example, base "/api", path "/v1" and query "a=1" give "GET /api/v1?a=1 HTTP/1.1". An empty
// raw_path becomes "/", and with a base path the result is "/api/". When has_query is set, "?" is
// written even if the query is empty.
void HttpReverseProxy::BuildHead(const Request& r, std::string& head) const {
  head.clear();
  head += r.method;
  head += ' ';
  if (!base_path_.empty()) head += base_path_;
  if (r.raw_path.empty()) head += '/';
  else head += r.raw_path;
  if (r.has_query) {
    head += '?';
    head += r.query;
  }
  head += " HTTP/1.1\r\nHost: ";
  // The client's Host is used only when passing is enabled and the client sent one; otherwise the
  // target's host_header, such as "example:8080", is used.
  head += pass_host_header_ && !r.host.empty() ? std::string_view(r.host) : std::string_view(host_header_);
  head += "\r\n";
  // Looked up once; any field whose name is listed in the client's Connection field is dropped for
  // this hop.
  std::string_view connection_tokens = r.headers.Get("Connection");
  for (const auto& f : r.headers) {
    // Host and framing are rewritten by this function, so the client's values are skipped. Expect
    // is not forwarded because SendRequest sends the body right after the head without waiting.
    if (EqualFold(f.name, "Host") || EqualFold(f.name, "Content-Length") ||
        EqualFold(f.name, "Expect") || IsHopByHop(f.name)) {
      continue;
    }
    if (ListedInConnection(connection_tokens, f.name)) continue;
    head += f.name;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  // A request without a body gets no framing field. Otherwise framing follows SendsChunked, and
  // the Content-Length branch runs only when SendsChunked found a known length.
  if (r.body != nullptr) {
    if (SendsChunked(r)) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: ";
      head += std::to_string(*r.body->Length());
      head += "\r\n";
    }
  }
  head += "\r\n";
}

// Opens a fresh connection on this thread's io context, tagged with the pool key for later
// parking. For TLS it offers only "http/1.1" through ALPN, and the negotiated protocol is not
// requested.
Task<Result<std::unique_ptr<UpstreamConn>>> HttpReverseProxy::Dial(ThreadState* ts) {
  auto c = std::make_unique<UpstreamConn>(ts->ctx, ts);
  c->key = pool_key_;
  Status st = co_await DialUpstream(t_, c->socket, c->stream, c->deadline, t_.tls ? "http/1.1" : "",
                                    nullptr);
  if (!st) co_return Unexpected(st.error());
  co_return std::move(c);
}

}  // namespace

// Connects to the target: it uses the endpoint pre-resolved by the builder, or otherwise resolves
// the host and takes its first address. One deadline set before the connect covers both the
// connect and the TLS handshake. deadline.fired is checked to tell a timeout from other failures.
// The deadline is cleared on every path out.
Task<Status> DialUpstream(const UpstreamTarget& t, tcp::socket& socket, Stream& stream,
                          Deadline& deadline, std::string_view alpn, std::string* negotiated) {
  ThreadState* ts = CurrentThreadState();
  tcp::endpoint ep;
  if (t.endpoint) {
    ep = *t.endpoint;
  } else {
    tcp::resolver resolver(ts->ctx);
    ResolveAwaiter ra{resolver, t.host, std::to_string(t.port), {}, {}};
    co_await ra;
    // A successful lookup that yields no addresses is reported as "no such host".
    if (ra.ec || ra.results.empty()) {
      co_return Unexpected(Error("dial tcp: lookup " + t.host + ": " +
                                     (ra.ec ? ra.ec.message() : std::string("no such host")),
                                 ErrorKind::kUnavailable));
    }
    // Only the first resolved address is tried.
    ep = ra.results.begin()->endpoint();
  }
  deadline.at = std::chrono::steady_clock::now() + t.transport->dial_timeout;
  auto [ec, n] = co_await AsyncConnect(socket, ep);
  if (ec) {
    deadline.at = {};
    if (deadline.fired) {
      co_return Unexpected(Error("dial tcp " + t.host_header + ": i/o timeout",
                                 ErrorKind::kDeadlineExceeded));
    }
    co_return Unexpected(Error("dial tcp " + t.host_header + ": connect: " + ErrorText(ec),
                               ErrorKind::kUnavailable));
  }
  error_code ignored;
  // Disables Nagle so small request heads and chunk frames go out without delay; a failure to set
  // it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  if (t.tls) {
    // TLS context creation failed in MakeTransport; its message is reported on each https dial.
    if (!t.transport->tls) {
      deadline.at = {};
      co_return Unexpected(Error("tls: " + t.transport->tls_error, ErrorKind::kUnavailable));
    }
    // The name sent for SNI and checked against the certificate: the transport's server_name
    // override, else the target host.
    std::string server_name = t.transport->server_name.empty() ? t.host : t.transport->server_name;
    Status hs = co_await TlsClientHandshake(*t.transport->tls, socket, stream, server_name, alpn,
                                            negotiated);
    if (!hs) {
      deadline.at = {};
      if (deadline.fired) {
        co_return Unexpected(Error("net/http: TLS handshake timeout", ErrorKind::kDeadlineExceeded));
      }
      co_return Unexpected(hs.error());
    }
  }
  deadline.at = {};
  co_return Ok();
}

namespace {

// An upstream read started now and awaited later (the read overlaps a client write).
// It must be awaited before its buffer or the coroutine goes away.
class PendingRead {
 public:
  // Starts one read and returns at once. The completion handler stores the result and resumes a
  // waiter only if the coroutine has already suspended on this object. If the read finishes first,
  // await_ready is true and there is no suspension. At most one read may be outstanding per
  // object.
  void Start(Stream& s, asio::mutable_buffer b) {
    done_ = false;
    auto done = [this](error_code ec, std::size_t n) {
      ec_ = ec;
      n_ = n;
      done_ = true;
      // The waiter is cleared before resuming, so a later completion cannot resume the same handle
      // twice.
      if (waiter_) std::exchange(waiter_, {}).resume();
    };
    if (s.tls) {
      TlsReadSome(*s.tls, b, std::move(done));
    } else {
      s.socket.async_read_some(b, std::move(done));
    }
  }
  bool await_ready() const noexcept { return done_; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter_ = h; }
  std::pair<error_code, std::size_t> await_resume() const noexcept { return {ec_, n_}; }

 private:
  // Starts true, so awaiting a PendingRead that was never started returns immediately with an
  // empty error and 0 bytes.
  bool done_ = true;
  error_code ec_;
  std::size_t n_ = 0;
  std::coroutine_handle<> waiter_;
};

// Spare bulk buffers of the I/O thread, so that long bodies do not allocate.
thread_local std::vector<std::unique_ptr<char[]>> t_spare_buffers;

// Copies a body of known length with two buffers: `a` holds bytes to write to the client while a
// read into `b` runs, then the two swap. For example, with length 600000 and 10000 bytes already
// in rbuf, the first pass writes 10000 while up to 262144 are read, and it ends when `left`
// reaches 0.
Task<HttpReverseProxy::CopyResult> HttpReverseProxy::CopyKnownLength(UpstreamConn& c,
                                                                      ResponseWriter& w,
                                                                      std::uint64_t length) {
  CopyResult result;
  std::unique_ptr<char[]> a, b;
  for (auto* slot : {&a, &b}) {
    if (!t_spare_buffers.empty()) {
      *slot = std::move(t_spare_buffers.back());
      t_spare_buffers.pop_back();
    } else {
      *slot = std::make_unique_for_overwrite<char[]>(kBodyBuffer);
    }
  }
  // What already arrived with the head.
  std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(length, c.rbuf.size()));
  std::memcpy(a.get(), c.rbuf.data(), have);
  c.rbuf.Consume(have);
  std::uint64_t left = length - have;
  PendingRead pending;
  bool ok = true;
  while (true) {
    bool reading = left > 0;
    if (reading) {
      // Each read asks for at most `left` bytes, so the body's end is never read past.
      pending.Start(c.stream, asio::buffer(b.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kBodyBuffer))));
    }
    if (have > 0) {
      result.copied += have;
      Status ws = co_await w.Write(std::string_view(a.get(), have));
      if (!ws) {
        ok = false;
        error_code ignored;
        c.socket.close(ignored);  // ends the pending read
        if (!reading) break;      // nothing else to wait for (writing again fails again)
      } else if (!reading) {
        break;
      } else if (left > 0) {
        // The client has what was read so far; nothing waits in our buffers.
        Status fs = co_await w.Flush();
        // The flush ensures the client has the data written so far before the next read finishes.
        if (!fs) {
          ok = false;
          error_code ignored;
          c.socket.close(ignored);
        }
      }
    } else if (!reading) {
      break;
    }
    if (reading) {
      // The read is awaited even after a failed write, because its handler refers to `pending` and
      // the buffer in this frame; the closed socket makes it finish.
      auto [ec, n] = co_await pending;
      // After a failed write the read result is discarded.
      if (!ok) break;
      // An error or end-of-stream before `left` reaches 0 means the upstream body was cut short.
      if (ec || n == 0) {
        ok = false;
        break;
      }
      left -= n;
      have = n;
      // The just-filled read buffer becomes the one written next, and the old write buffer
      // receives the next read.
      std::swap(a, b);
    }
  }
  // Both buffers return to the thread's spares, which are trimmed to four.
  t_spare_buffers.push_back(std::move(a));
  t_spare_buffers.push_back(std::move(b));
  while (t_spare_buffers.size() > 4) t_spare_buffers.pop_back();
  // Success requires every announced byte to have arrived as well as every write to have
  // succeeded.
  result.ok = ok && left == 0;
  co_return result;
}

// Writes the request. Without a body, the head goes alone. Otherwise each piece read from the body
// is written in one gather, with the head prefixed on the first write. In chunked mode a piece of
// 4096 bytes goes as "1000\r\n", the data, then "\r\n". An empty piece ends the body; in chunked
// mode it becomes "0\r\n" plus the trailer section.
Task<Status> HttpReverseProxy::SendRequest(UpstreamConn& c, Request& r, const std::string& head,
                                           bool& body_started) {
  auto write_error = [&](const error_code& ec) {
    return Unexpected(Error("writing to upstream " + host_header_ + ": " + ErrorText(ec),
                            ErrorKind::kUnavailable));
  };
  if (r.body == nullptr) {
    auto [ec, n] = co_await AsyncWrite(c.stream, asio::buffer(head));
    if (ec) co_return write_error(ec);
    co_return Ok();
  }
  bool chunked = SendsChunked(r);
  bool first = true;
  std::string frame;
  while (true) {
    auto piece = co_await r.body->Read();
    // This is set as soon as Read was called, even if it failed, because body data may now be
    // consumed; a retry then needs Rewind.
    body_started = true;
    if (!piece) co_return Unexpected(piece.error());
    frame.clear();
    if (chunked) {
      char size[24];
      // The chunk size is written in lowercase hex, as HTTP/1.1 chunked framing requires.
      int n = std::snprintf(size, sizeof(size), "%zx\r\n", piece->size());
      frame.assign(size, static_cast<std::size_t>(n));
      if (piece->empty()) {
        // The last chunk, then the trailer section (complete now that the body ended).
        AppendTrailerSection(r.trailers, frame);
      }
    }
    // Unused slots are empty buffers. Without chunking the frame is empty, so an empty first piece
    // writes just the head.
    std::array<asio::const_buffer, 4> bufs{
        asio::buffer(first ? std::string_view(head) : std::string_view()),
        asio::buffer(frame), asio::buffer(piece->data(), piece->empty() ? 0 : piece->size()),
        asio::buffer(chunked && !piece->empty() ? std::string_view("\r\n") : std::string_view())};
    first = false;
    auto [ec, n] = co_await AsyncWrite(c.stream, bufs);
    if (ec) co_return write_error(ec);
    // An empty piece ends the body under both framings.
    if (piece->empty()) co_return Ok();
  }
}

namespace {
// The client went away: closing the upstream connection ends the pending read or write
// on it (its handlers run later, from the event loop), so the upstream stops working on
// the request and the connection is not reused.
void CloseUpstreamOnClientGone(void* arg) {
  // arg is ServeHTTP's `conn`, so this closes whichever connection is current at that moment;
  // between attempts it is null and nothing happens.
  auto& conn = *static_cast<std::unique_ptr<UpstreamConn>*>(arg);
  if (conn) {
    error_code ignored;
    conn->socket.close(ignored);
  }
}
}  // namespace

// Proxies one request over HTTP/1.1. It takes a parked connection or dials one, sends the head and
// body, and reads the answer head while skipping 1xx answers. A failure on a reused connection
// before any answer is retried once on a fresh connection. It then filters hop-by-hop fields,
// writes the status, streams the body, and parks the connection when it can be reused.
Task<void> HttpReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  ThreadState* ts = CurrentThreadState();
  if (ts == nullptr) {
    co_await WriteTextError(w, 500, "Internal Server Error");
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string head;
  BuildHead(r, head);
  const bool head_request = r.method == "HEAD";

  if (r.client_gone.gone()) co_return;  // nobody to answer
  std::unique_ptr<UpstreamConn> conn = TakeIdle(ts);
  // Declared after `conn`, so it is destroyed before `conn`, and its callback always sees a live
  // pointer.
  ClientGoneWatch gone_watch(r.client_gone, &CloseUpstreamOnClientGone, &conn);
  std::optional<ResponseParser> parser;
  // The upstream's fields are parsed straight into the writer's headers, after what the
  // steps before set; an interim answer's fields are dropped again.
  Headers& resp_headers = w.Header();
  // The number of fields set before the upstream's; truncating to it removes the fields of a
  // failed attempt or an interim answer.
  const std::size_t base = resp_headers.size();
  bool body_started = false;
  // At most two passes: the first, and one retry under the conditions below.
  for (int attempt = 0;; ++attempt) {
    // Recorded before dialling; only a failure on a reused connection qualifies for a retry.
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await Dial(ts);
      if (!dialed) {
        co_await Fail(w, r, dialed.error());
        co_return;
      }
      conn = std::move(*dialed);
      if (r.client_gone.gone()) {  // went away while dialling
        w.Abort();
        co_return;
      }
    }
    Status sent = co_await SendRequest(*conn, r, head, body_started);
    std::optional<Error> failure;
    bool received = false;
    if (!sent) {
      failure = sent.error();
    } else {
      // Read the response head, skipping interim (1xx) answers.
      if (transport_->response_header_timeout.count() > 0) {
        conn->deadline.at = std::chrono::steady_clock::now() + transport_->response_header_timeout;
      }
      while (true) {
        resp_headers.Truncate(base);
        // Each answer, interim or final, gets a fresh parser.
        parser.emplace();
        parser->headers = &resp_headers;
        parser->header_limit(kHeaderLimit);
        // The body size is unlimited. Non-eager parsing makes put stop at the end of the head, so
        // body bytes stay in rbuf for the body phase. HEAD answers are parsed as having no body
        // whatever their framing fields say.
        parser->body_limit(boost::none);
        parser->eager(false);
        parser->skip(head_request);
        bool done = false;
        while (!failure) {
          if (!conn->rbuf.empty()) {
            error_code pec;
            // The parser reports how many bytes it used, and only those are consumed; the rest
            // stays buffered for the next answer or the body.
            std::size_t n = parser->put(asio::buffer(conn->rbuf.data(), conn->rbuf.size()), pec);
            conn->rbuf.Consume(n);
            if (!pec && parser->is_header_done()) {
              done = true;
              break;
            }
            if (pec && pec != http::error::need_more) {
              failure = Error("malformed HTTP response from " + host_header_ + ": " + pec.message(),
                              ErrorKind::kUnavailable);
              break;
            }
            // Bytes were used without finishing the head: feed the remainder before reading again.
            if (!pec) continue;
          }
          auto [ec, n] = co_await AsyncReadSome(conn->stream, conn->rbuf.Prepare(kUpstreamBuffer));
          // A fired deadline turns the failure into a header timeout; a clean close before a
          // complete head reads "EOF".
          if (ec || n == 0) {
            if (conn->deadline.fired) {
              failure = Error("net/http: timeout awaiting response headers",
                              ErrorKind::kDeadlineExceeded);
            } else {
              failure = Error(ec ? "reading from upstream " + host_header_ + ": " + ErrorText(ec)
                                 : std::string("EOF"),
                              ErrorKind::kUnavailable);
            }
            break;
          }
          // Once any byte arrived the upstream may have acted on the request, so the attempt is no
          // longer retried.
          received = true;
          conn->rbuf.Commit(n);
        }
        if (failure || !done) break;
        // Interim answers other than 101 are skipped, and the loop reads the next head; a 101 is
        // handled below.
        if (parser->status >= 100 && parser->status < 200 && parser->status != 101) continue;
        break;
      }
      // The deadline covers only the head; body reads run without it.
      conn->deadline.at = {};
    }
    if (!failure) break;
    resp_headers.Truncate(base);
    // A kept-alive connection that the upstream had closed fails before any answer:
    // try once more on a fresh connection when the request can be sent again.
    bool replayable = !body_started || (r.body != nullptr && r.body->Rewind());
    // A failed connection is never parked. Resetting it also leaves the client-gone callback with
    // nothing to close.
    conn.reset();
    if (r.client_gone.gone()) {
      w.Abort();
      co_return;
    }
    // Retried only on a reused connection, on the first attempt, before any byte of an answer, and
    // not after a timeout or cancellation.
    if (reused && !received && attempt == 0 && replayable &&
        !failure->Is(ErrorKind::kDeadlineExceeded) && !failure->Is(ErrorKind::kCanceled)) {
      body_started = false;
      continue;
    }
    co_await Fail(w, r, *failure);
    co_return;
  }

  // Status and headers.
  int status = parser->status;
  if (status == 101) {
    // Protocol switches (WebSocket) are not proxied by the HTTP/1.1 path yet.
    co_await Fail(w, r, Error("unsupported protocol switch from upstream", ErrorKind::kGeneric));
    co_return;
  }
  // The trailer names that a chunked answer announces are announced to the client again
  // (the upstream's own "Trailer" field is hop-by-hop and stays here).
  const bool chunked = parser->chunked();
  // Read before the hop-by-hop pass below removes the upstream's own Trailer field.
  std::string announced = chunked ? AnnouncedTrailers(resp_headers) : std::string();
  {
    // Hop-by-hop fields, and those the upstream's Connection field names, stay here
    // (the tokens are copied: the pass below moves the Connection field itself).
    std::string tokens(resp_headers.Get("Connection"));
    // Removes standard hop-by-hop fields and any field the upstream named in its Connection field.
    resp_headers.RemoveIf([&tokens](const Headers::Field& f) {
      return IsHopByHop(f.name) || ListedInConnection(tokens, f.name);
    });
  }
  if (!announced.empty()) resp_headers.Add("Trailer", announced);
  // Recorded for the request's data before the status goes to the client.
  r.data->origin_status = status;
  w.WriteHeader(status);
  // The trailer section of a chunked body goes into the client's trailers, where its
  // protocol and this answer can carry them (asked now that the head is known).
  if (chunked && !head_request) parser->trailers = w.Trailer();

  // Body.
  std::uint64_t origin_size = 0;
  bool upstream_ok = true;
  bool complete = false;
  // Headers only have been parsed so far, so the body is untouched, though some of it may already
  // sit in rbuf.
  auto remaining = parser->content_length();
  // A large body of known length is copied raw unless flush_interval is negative (flush after
  // every piece), which the parser loop handles. For example, Content-Length 1048576 is copied
  // raw, and 8192 goes through the parser. HEAD, 204 and zero-length answers are already done.
  if (!parser->is_done() && remaining && *remaining > kIdleUpstreamBuffer &&
      flush_interval_.count() >= 0) {
    // A long body of known length: forward it raw, reading the next piece from the
    // upstream while the previous one is written to the client.
    auto result = co_await CopyKnownLength(*conn, w, *remaining);
    origin_size = result.copied;
    upstream_ok = result.ok;
    // After a raw copy the parser never saw the body, so `complete` is what skips the loop below.
    complete = result.ok;
  }
  // Parses chunked, unknown-length, small or per-piece-flushed bodies, writing each decoded piece
  // to the client.
  while (!complete && upstream_ok && !parser->is_done()) {
    if (!conn->rbuf.empty()) {
      // Reset so that a put which yields no body bytes, such as one over a chunk header alone, is
      // not taken as a piece.
      parser->has_piece = false;
      error_code pec;
      std::size_t n = parser->put(asio::buffer(conn->rbuf.data(), conn->rbuf.size()), pec);
      conn->rbuf.Consume(n);
      if (pec && pec != http::error::need_more) {
        upstream_ok = false;
        break;
      }
      if (parser->has_piece && !parser->piece.empty()) {
        origin_size += parser->piece.size();
        Status ws = co_await w.Write(parser->piece);
        if (!ws) {
          upstream_ok = false;
          break;
        }
        // A negative flush interval pushes each piece to the client at once.
        if (flush_interval_.count() < 0) co_await w.Flush();
        continue;
      }
      if (!pec) continue;
    }
    // About to wait for the upstream: push what the client has not seen yet.
    Status fs = co_await w.Flush();
    if (!fs) {
      upstream_ok = false;
      break;
    }
    // Once 16 KiB of body has passed, the buffer grows so the rest moves in larger reads.
    if (origin_size >= kIdleUpstreamBuffer) conn->rbuf.Reserve(kBodyBuffer);
    auto [ec, n] = co_await AsyncReadSome(conn->stream, conn->rbuf.Prepare(kBodyBuffer));
    if (ec || n == 0) {
      // A body delimited by the connection closing ends normally at end of stream.
      if (parser->need_eof()) {
        error_code eof_ec;
        parser->put_eof(eof_ec);
        if (!eof_ec) break;
      }
      upstream_ok = false;
      break;
    }
    conn->rbuf.Commit(n);
  }
  // Timing and size are recorded even when the body failed.
  r.data->origin_duration = std::chrono::steady_clock::now() - start;
  r.data->origin_content_size = origin_size;
  // The head is already out, so the client's answer is broken off rather than replaced by an error
  // page.
  if (!upstream_ok) {
    w.Abort();
    co_return;
  }
  // Parked only when the answer allows keep-alive, no extra bytes arrived, and the client-gone
  // callback has not closed the socket; otherwise the connection is released when `conn` goes out
  // of scope.
  if (parser->keep_alive() && conn->rbuf.empty() && conn->socket.is_open()) {
    PutIdle(ts, std::move(conn));
  }
}

// Keeps named Transports behind a mutex and turns a server URL into an UpstreamTarget for an h2 or
// HTTP/1.1 proxy. The empty name always maps to the static defaults. Update replaces the whole
// map, while Build reads it under the lock.
class HttpProxyBuilder final : public ProxyBuilder {
 public:
  HttpProxyBuilder(IoPool::Impl& pool, StaticServersTransport defaults)
      : pool_(pool), defaults_(std::move(defaults)) {
    transports_[""] = MakeTransport(defaults_, nullptr);
  }

  Result<HandlerPtr> Build(std::string_view transport_name, const std::string& target_url,
                           bool pass_host_header, bool preserve_path,
                           Duration flush_interval) override {
    std::shared_ptr<const Transport> transport;
    {
      std::lock_guard lock(mu_);
      auto it = transports_.find(std::string(transport_name));
      if (it == transports_.end()) {
        return Unexpected(Error("servers transport \"" + std::string(transport_name) +
                                "\" not found"));
      }
      // The shared_ptr is copied under the lock, so a later Update leaves this handler's Transport
      // alive.
      transport = it->second;
    }
    std::string_view url = target_url;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) {
      return Unexpected(Error("invalid server URL \"" + target_url + "\": missing scheme"));
    }
    std::string scheme(url.substr(0, sep));
    if (scheme != "http" && scheme != "h2c" && scheme != "https") {
      return Unexpected(Error("server URL \"" + target_url + "\": scheme " + scheme +
                              " is not supported by this engine build"));
    }
    std::string_view rest = url.substr(sep + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    std::string host;
    int port = scheme == "https" ? 443 : 80;
    // A bracketed IPv6 authority, such as "[::1]:9000", gives host "::1" and port 9000.
    if (!authority.empty() && authority.front() == '[') {
      auto end = authority.find(']');
      if (end == std::string_view::npos) {
        return Unexpected(Error("invalid server URL \"" + target_url + "\""));
      }
      host = std::string(authority.substr(1, end - 1));
      if (end + 1 < authority.size() && authority[end + 1] == ':') {
        try {
          port = std::stoi(std::string(authority.substr(end + 2)));
        } catch (...) {
          return Unexpected(Error("invalid port in server URL \"" + target_url + "\""));
        }
      }
    } else {
      auto colon = authority.rfind(':');
      host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos) {
        try {
          port = std::stoi(std::string(authority.substr(colon + 1)));
        } catch (...) {
          return Unexpected(Error("invalid port in server URL \"" + target_url + "\""));
        }
      }
    }
    // Ports come from stoi, which throws on text with no number or out of int range; this check
    // then rejects 0, negatives and anything above 65535.
    if (host.empty() || port <= 0 || port > 65535) {
      return Unexpected(Error("invalid server URL \"" + target_url + "\""));
    }
    // Trailing slashes are removed so the base path joins a request path without "//", for example
    // "/api/" joined with "/x" gives "/api/x".
    if (!preserve_path) path.clear();
    while (!path.empty() && path.back() == '/') path.pop_back();
    UpstreamTarget t;
    t.url = target_url;
    t.host = host;
    t.port = port;
    // IPv6 hosts are bracketed again, and the port is always appended, even the scheme's default,
    // for example "[::1]:443".
    t.host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    t.host_header += ":" + std::to_string(port);
    t.base_path = std::move(path);
    // Connections are pooled per scheme, transport name and host:port, so they are never shared
    // across schemes or transports.
    t.pool_key = scheme + "|" + std::string(transport_name) + "|" + t.host_header;
    t.tls = scheme == "https";
    error_code ec;
    // Literal addresses and "localhost" (as IPv4 loopback) are resolved once here; any other name
    // is resolved on each dial.
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      t.endpoint = tcp::endpoint(a, static_cast<unsigned short>(port));
    } else if (host == "localhost") {
      t.endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    }
    t.transport = std::move(transport);
    t.pass_host_header = pass_host_header;
    t.flush_interval = flush_interval;
    // h2c always uses the h2 proxy, and https uses it unless the transport disables HTTP/2; plain
    // http always uses HTTP/1.1.
    if (scheme == "h2c" || (scheme == "https" && !t.transport->disable_http2)) {
      return NewH2ReverseProxy(std::move(t));
    }
    return NewHttp1ReverseProxy(std::move(t));
  }

  // The new map is built outside the lock and swapped in under it. Names missing from the new set
  // are no longer found by Build, while handlers already built keep their Transport.
  void Update(const std::map<std::string, ServersTransport>& transports) override {
    std::map<std::string, std::shared_ptr<const Transport>> next;
    next[""] = MakeTransport(defaults_, nullptr);
    for (const auto& [name, t] : transports) next[name] = MakeTransport(defaults_, &t);
    std::lock_guard lock(mu_);
    transports_ = std::move(next);
  }

 private:
  IoPool::Impl& pool_;
  StaticServersTransport defaults_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Transport>> transports_;
};

}  // namespace

HandlerPtr NewHttp1ReverseProxy(UpstreamTarget target) {
  return std::make_shared<HttpReverseProxy>(std::move(target));
}

std::shared_ptr<ProxyBuilder> NewHttpProxyBuilder(IoPool& pool, StaticServersTransport defaults) {
  return std::make_shared<HttpProxyBuilder>(pool.impl(), std::move(defaults));
}

}  // namespace ov::proxyengine::internal

namespace ov::proxyengine {

// An answer whose head already went out is aborted. When a retry step is pending, only
// proxy_failed is set and nothing is written, so that step can decide. Otherwise the configured
// error handler writes the answer.
Task<void> ReverseProxy::Fail(ResponseWriter& w, Request& r, const Error& e) {
  if (w.committed()) {
    w.Abort();
    co_return;
  }
  if (r.retry_pending) {
    r.proxy_failed = true;
    co_return;
  }
  co_await error_handler_(w, r, e);
}

// Timeouts map to 504, cancellations to 499, and every other error to 502.
Task<void> ReverseProxy::DefaultErrorHandler(ResponseWriter& w, Request&, const Error& error) {
  int status = 502;
  if (error.Is(ErrorKind::kDeadlineExceeded)) status = 504;
  else if (error.Is(ErrorKind::kCanceled)) status = 499;
  co_await WriteTextError(w, status, StatusText(status));
}

}  // namespace ov::proxyengine
