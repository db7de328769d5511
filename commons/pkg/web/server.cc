// The HTTP/1.1 server on Asio and Beast's parser. This is the only translation unit of
// the package that includes them.
#include "commons/pkg/web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commons/pkg/web/asio_beast_pch.h"
#include "commons/pkg/web/asio_bridge.h"
#include "commons/pkg/web/blocking.h"
#include "commons/pkg/web/failure.h"

namespace ov::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Completion token that makes every awaited operation return its error_code with the result as a
// tuple instead of throwing, so each read and write below checks `ec` itself.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
// Size of one socket read; the read buffer's limit is max_header_bytes plus this, so a header at
// the limit still leaves room for one more read.
constexpr std::size_t kReadChunk = 16 * 1024;
// Once a streaming answer holds this many unsent body bytes, Write flushes them, but only when
// called off the I/O thread.
constexpr std::size_t kStreamFlushBytes = 64 * 1024;
// A body buffer whose capacity grew past this is freed after its request instead of kept, so one
// large request does not pin memory for the connection's whole life.
constexpr std::size_t kKeepBodyCapacity = 256 * 1024;

// Same bytes, no copy: the result is valid only as long as the Beast view it came from.
std::string_view SV(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Thread names are limited to 16 bytes including the terminator, so longer names are cut to 15
// characters.
void NameThread(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

// "Date" header value, formatted once per second per thread.
std::string_view HttpDate() {
  // A per-thread cache keyed on the current second, so no lock is needed and strftime runs at most
  // once a second per thread.
  thread_local time_t last = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  // The view points into this thread's buffer; it stays valid until this thread formats a later
  // second.
  return std::string_view(buf, len);
}

// 1xx, 204 and 304 answers carry no body: for example 101 and 304 give false, while 200 and 404
// give true.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Only the first 512 bytes are checked: a control byte other than tab, LF, CR or FF, or DEL, marks
// the body as binary. Otherwise, and for an empty body, the text type is used.
std::string_view SniffContentType(std::string_view body) {
  for (unsigned char c : body.substr(0, 512)) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return kContentTypeText;
}

// Appends a header name or value; a line break in it (which would let a handler's data
// start a header or a body of its own) becomes a blank, as Go's server writes it.
void AppendFieldText(std::string& out, std::string_view text) {
  // Fast path: text without CR or LF is appended whole, with no per-character copy.
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Digits are written right to left from the buffer's end (a 64-bit value has at most 20), and the
// do-while writes "0" for zero. For example, 413 stores '3', '1', '4' backwards and appends "413".
void AppendDecimal(std::string& out, std::uint64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, std::size_t(end - p));
}

// Same scheme in base 16 with lowercase digits, used for chunk size lines; for example, 70000
// gives "11170".
void AppendHex(std::string& out, std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[20];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = kDigits[v & 15];
    v >>= 4;
  } while (v != 0);
  out.append(p, std::size_t(end - p));
}

// Fills a Request straight from Beast's parser callbacks, without Beast's own message
// containers (so field storage is reused from request to request).
class RequestParser final : public http::basic_parser<true> {
 public:
  // Only a reference is kept: the Request must outlive the parser. ServeOne makes a new parser for
  // each request over the same member Request.
  explicit RequestParser(Request& req) : req_(req) {}

 private:
  // Runs once the request line is parsed; stores method, target and version (10 for HTTP/1.0, 11
  // for HTTP/1.1).
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    req_.SetMethod(SV(method));
    std::string_view t = SV(target);
    // Absolute form ("http://host/path?q"): keep the path and query.
    if (!t.empty() && t.front() != '/' && t != "*") {
      std::size_t scheme = t.find("://");
      if (scheme != std::string_view::npos) {
        std::size_t path = t.find_first_of("/?", scheme + 3);
        t = path == std::string_view::npos ? std::string_view("/") : t.substr(path);
      }
    }
    // A target beginning with "?" gets a leading "/" so that the stored target always starts with
    // a path.
    if (!t.empty() && t.front() == '?') {
      std::string fixed = "/" + std::string(t);
      req_.SetTarget(fixed);
    } else {
      req_.SetTarget(t);
    }
    req_.SetVersion(version);
  }
  // Required by the base class; this parser only parses requests, so the response callback does
  // nothing.
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    // Each header line goes to Add in arrival order, with name and value as the parser delivered
    // them.
    req_.mutable_headers().Add(SV(name), SV(value));
  }
  void on_header_impl(error_code&) override {}
  // A length is given only when the request carries Content-Length; for chunked bodies the string
  // simply grows as chunks arrive.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) {
      req_.SetContentLength(std::int64_t(*length));
      req_.mutable_body().reserve(std::size_t(*length));
    }
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    req_.mutable_body().append(body.data(), body.size());
    // Returning the full size tells the parser that every byte was taken.
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  // Chunk data is appended to the same body, so the handler sees the decoded body without chunk
  // framing; chunk sizes and extensions are dropped.
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    req_.mutable_body().append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
};

}  // namespace

std::string Address::String() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

class Connection;

// One I/O thread with its own event loop. Connections stay on the loop that got them,
// so a connection's state is only ever touched by that thread.
struct IoLoop final : blocking_internal::Loop {
  // The io_context is hinted for a single thread. The work guard keeps run() from returning while
  // no I/O is pending, until the server's destructor resets it.
  explicit IoLoop(WorkerPool* p) : ioc(1), work(asio::make_work_guard(ioc)), pool_(p) {}

  WorkerPool& pool() override { return *pool_; }
  void Resume(std::coroutine_handle<> h) override {
    // Resumption is posted, never run inline, so the coroutine always continues on this loop's
    // thread after the caller returns.
    asio::post(ioc, [h] { h.resume(); });
  }

  // Declared first so that it outlives the event loop, whose destruction may still
  // destroy connections.
  std::list<Connection*> connections;  // touched on the loop's thread only
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Not owned: it points at the ServerCore's shared worker pool.
  WorkerPool* pool_;
  std::thread thread;
  // Parent of the Contexts of this loop's requests: deriving from a per-thread scope
  // keeps request set-up off any lock shared between threads.
  Context ctx;
  // Cancels ctx, and with it the Context of every request on this loop; CloseAll calls it on a
  // hard stop.
  CancelFunc cancel;
};

struct ServerCore {
  ServerCore(ServerOptions o, std::shared_ptr<Handler> h)
      : options(std::move(o)),
        handler(std::move(h)),
        pool(options.name, options.worker_threads, options.worker_queue) {
    // At least one loop exists even when io_threads is 0. The acceptor lives on the first loop, so
    // every accept runs on that loop's thread.
    std::size_t n = std::max<std::size_t>(options.io_threads, 1);
    for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<IoLoop>(&pool));
    acceptor.emplace(loops[0]->ioc);
  }

  asio::awaitable<void> AcceptLoop();
  void Accepted(IoLoop& loop, tcp::socket socket);
  // Posts fn to each loop so it runs on that loop's own thread, where it may touch the connections
  // list; returns without waiting.
  void ForEachLoop(std::function<void(IoLoop&)> fn);
  void CloseAll();
  void ConnectionGone();

  ServerOptions options;
  std::shared_ptr<Handler> handler;
  WorkerPool pool;
  std::vector<std::unique_ptr<IoLoop>> loops;
  std::optional<tcp::acceptor> acceptor;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  // Set by the first successful Listen; later Listen calls return it unchanged.
  std::optional<Address> address;
  bool started = false;
  bool stopping = false;  // graceful or hard stop begun
  bool closed = false;    // hard stop begun
  bool joined = false;
  // Raised by AcceptLoop before a socket is handed to its loop and lowered in each Connection's
  // destructor; Shutdown, Wait and the destructor wait for it to reach zero.
  std::size_t open = 0;   // connections alive
  // Set by Start and cleared under mu when AcceptLoop exits, with a notify, so that waiters also
  // wait for the accept loop.
  bool accepting = false;  // the accept loop runs
  // A copy of the stop state that loop threads read in AcceptLoop and Accepted without taking mu.
  std::atomic<bool> stopping_flag{false};
};

// One client connection: reads requests, runs the handler, writes answers.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, IoLoop& loop, tcp::socket socket)
      : server_(server),
        options_(server.options),
        loop_(loop),
        socket_(std::move(socket)),
        timer_(loop.ioc),
        buffer_(options_.max_header_bytes + kReadChunk),
        response_(*this) {
    error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      peer_ip_ = peer.address().to_string();
      if (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()) {
        peer_ip_ = peer.address().to_v6().to_v4().to_string();
      }
      peer_port_ = peer.port();
    }
    // Non-blocking mode makes write_some in WriteNow return would_block instead of stalling the
    // loop thread.
    socket_.non_blocking(true, ec);
    loop_.connections.push_front(this);
    // std::list iterators stay valid while other entries come and go, so the destructor can erase
    // this entry directly.
    self_in_list_ = loop_.connections.begin();
  }

  ~Connection() {
    // The destructor runs when the last shared_ptr drops: the one held by Serve's coroutine or one
    // held by a pending timer, wait or write handler. ConnectionGone may wake Shutdown, Wait or
    // the destructor.
    loop_.connections.erase(self_in_list_);
    server_.ConnectionGone();
  }

  // The coroutine holds `self` for its whole run, so the Connection lives at least until Serve
  // returns.
  static asio::awaitable<void> Run(std::shared_ptr<Connection> self) { co_await self->Serve(); }

  // The server stops: an idle connection closes now, a busy one after its answer.
  void OnStopping() {
    // A connection that is reading or running a handler finishes that request; Serve's loop then
    // leaves at its next idle point.
    stop_after_response_ = true;
    keep_alive_ = false;  // an answer not yet started says "Connection: close"
    if (state_ == State::kIdle) Close();
  }

  // Hard stop.
  void Close() {
    // Idempotent. Shutting down and closing the socket fails any pending read, write or wait; the
    // timer is cancelled, and a running handler's context is cancelled too.
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    request_cancel_();
  }

 private:
  friend class ServerResponse;
  // kIdle is waiting for a request's first byte, kReading is a request partly read, and kActive is
  // a handler running or an answer being written. Only kIdle lets OnStopping close at once.
  enum class State { kIdle, kReading, kActive };

  // ---- the response writer ----
  class ServerResponse final : public ResponseWriter {
   public:
    explicit ServerResponse(Connection& c) : c_(c) {}

    HeaderMap& Header() override { return headers_; }
    void WriteHeader(int status) override {
      // Ignored once the head is built; before that, the last call wins.
      if (headers_sent_) return;
      status_ = status;
      status_set_ = true;
    }
    int StatusCode() const override { return status_; }
    ov::Status Write(std::string_view data) override {
      // failed_ is set by a failed flush or a closed connection, and every later write then fails
      // at once.
      if (failed_) return Unexpected(Error("write to a closed connection", ErrorKind::kCanceled));
      // written_ is -1 until the first Write, so BodySize reports -1 when the handler wrote
      // nothing.
      if (written_ < 0) written_ = 0;
      // Counted even when the bytes are dropped below (HEAD or a bodiless status), so BodySize and
      // a HEAD answer's Content-Length reflect what the handler wrote.
      written_ += std::int64_t(data.size());
      if (omit_body_ || !BodyAllowed(status_)) return Ok();
      pending_.append(data);
      // Before the head is sent, the whole body is buffered so that FinishResponse can send one
      // Content-Length. On the loop's own thread, bytes accumulate until FlushAsync or the end of
      // the handler, because Flush would block there.
      if (headers_sent_ && pending_.size() >= kStreamFlushBytes &&
          blocking_internal::CurrentLoop() != &c_.loop_) {
        return Flush();
      }
      return Ok();
    }
    ov::Status Flush() override {
      // A blocking flush on the loop thread would wait for a write that only this same thread can
      // perform, so it is refused.
      if (blocking_internal::CurrentLoop() == &c_.loop_) {
        return Unexpected(Error("Flush called on an I/O thread; await FlushAsync instead",
                                ErrorKind::kInvalidArgument));
      }
      if (failed_) return Unexpected(Error("write to a closed connection", ErrorKind::kCanceled));
      return c_.BlockingFlush();
    }
    Task<ov::Status> FlushAsync() override {
      if (failed_) co_return Unexpected(Error("write to a closed connection", ErrorKind::kCanceled));
      // The non-blocking counterpart of Flush, for handlers running as coroutines on the loop.
      co_return co_await FlushAwaiter{&c_};
    }
    bool HeadersSent() const override { return headers_sent_; }
    std::int64_t BodySize() const override { return written_; }

    // Runs before each handler and before an error answer. pending_ keeps its capacity for reuse
    // unless it exceeded kKeepBodyCapacity; omit_body is true for HEAD.
    void Reset(bool omit_body) {
      headers_.Clear();
      status_ = 200;
      status_set_ = false;
      if (pending_.capacity() > kKeepBodyCapacity) std::string().swap(pending_);
      pending_.clear();
      written_ = -1;
      headers_sent_ = false;
      chunked_ = false;
      close_delimited_ = false;
      failed_ = false;
      omit_body_ = omit_body;
    }

    // Suspends the handler while its bytes are written; when the socket takes them at
    // once the handler does not suspend at all.
    struct FlushAwaiter {
      Connection* c;
      ov::Status result = Ok();
      bool in_suspend = false;
      bool completed = false;
      bool await_ready() const noexcept { return false; }
      // StartFlush may call back before it returns, either when the socket took everything or on
      // failure. in_suspend then makes the callback only record completion, and returning false
      // continues the coroutine without a resume. A later callback resumes h itself.
      bool await_suspend(std::coroutine_handle<> h) {
        in_suspend = true;
        c->StartFlush(false, [this, h](ov::Status s) {
          result = std::move(s);
          if (in_suspend) {
            completed = true;
          } else {
            h.resume();
          }
        });
        in_suspend = false;
        return !completed;
      }
      // The status is moved out, so it can be read only once per await.
      ov::Status await_resume() { return std::move(result); }
    };

    Connection& c_;
    HeaderMap headers_;
    int status_ = 200;
    // The buffers handed to the socket point into this string; it is cleared only in the write's
    // completion callback, after the bytes are gone.
    std::string pending_;  // body bytes not yet sent
    std::int64_t written_ = -1;
    bool headers_sent_ = false;
    // chunked_ and close_delimited_ are chosen by BuildHead when a streaming answer has no
    // Content-Length.
    bool chunked_ = false;
    bool close_delimited_ = false;
    bool failed_ = false;
    bool omit_body_ = false;  // HEAD
  };

  // ---- deadlines: one timer per connection, re-armed only when a deadline moves
  // earlier, so steady keep-alive traffic costs no timer operations. ----
  void SetDeadline(SteadyTime d) {
    // deadline_ always takes the new value, and max means none. A later deadline leaves the timer
    // armed: when it fires, OnTimer sees the deadline has not passed and re-arms for deadline_.
    deadline_ = d;
    if (d == SteadyTime::max() || closed_) return;
    if (!timer_armed_ || d < timer_expiry_) ArmTimer(d);
  }
  void SetTimeout(std::chrono::nanoseconds t) {
    // A zero or negative timeout means no deadline.
    SetDeadline(t.count() > 0 ? std::chrono::steady_clock::now() + t : SteadyTime::max());
  }
  void ArmTimer(SteadyTime d) {
    timer_expiry_ = d;
    timer_armed_ = true;
    timer_.expires_at(d);
    // Each arm bumps the generation, so a callback from an earlier arm (cancelled by expires_at)
    // ignores itself. The callback's shared_ptr keeps the Connection alive until it runs.
    timer_.async_wait([self = shared_from_this(), gen = ++timer_generation_](error_code) {
      self->OnTimer(gen);
    });
  }
  // Example: armed for t+10s, then the deadline moves to t+20s. At t+10s the generation matches,
  // now is before deadline_, so the timer is re-armed for t+20s. Had the deadline become max,
  // nothing is re-armed.
  void OnTimer(std::uint64_t generation) {
    if (generation != timer_generation_) return;  // re-armed since
    timer_armed_ = false;
    if (closed_ || deadline_ == SteadyTime::max()) return;
    if (std::chrono::steady_clock::now() >= deadline_) {
      Close();
      return;
    }
    ArmTimer(deadline_);
  }

  // ---- the connection's loop ----
  asio::awaitable<void> Serve() {
    bool first = true;
    const SteadyTime connected = std::chrono::steady_clock::now();
    // Before the first byte arrives, read_header_timeout and read_timeout count from the accept.
    SetDeadline(ReadDeadline(connected, true));  // a silent new client waits no longer
    while (!closed_) {
      request_.Reset();
      // Leftover bytes mean a pipelined request is already buffered; it is parsed without reading
      // or idling.
      if (buffer_.size() == 0) {
        state_ = State::kIdle;
        if (stop_after_response_) break;
        // From the second request on, the wait for the next first byte is bounded by idle_timeout
        // alone; with idle_timeout 0 it is unbounded.
        if (!first) SetTimeout(options_.idle_timeout);
        if (!co_await ReadSome()) break;
      }
      // The first request's headers count from the connection's start, later ones from
      // their first byte.
      request_start_ = first ? connected : std::chrono::steady_clock::now();
      SetDeadline(ReadDeadline(request_start_, true));
      first = false;
      state_ = State::kReading;
      if (!co_await ServeOne()) break;
    }
    // Every way out of the loop ends here, whether a break, a failed request or an external Close.
    co_await LingeringClose();
  }

  // When the request that began at `start` must have arrived: its header within
  // read_header_timeout, all of it within read_timeout (each when set).
  SteadyTime ReadDeadline(SteadyTime start, bool header) const {
    // Example: with read_header_timeout 5s and read_timeout 30s, the header deadline is start+5s
    // and the body deadline is start+30s. With neither set, the result is max.
    SteadyTime d = SteadyTime::max();
    if (header && options_.read_header_timeout.count() > 0) d = start + options_.read_header_timeout;
    if (options_.read_timeout.count() > 0) d = std::min(d, start + options_.read_timeout);
    return d;
  }

  // Closes our side first and reads what the client still sends for a moment, so that
  // an answer sent just before the close (a 413 while the body is still coming) is not
  // destroyed by a reset from our kernel.
  asio::awaitable<void> LingeringClose() {
    if (!closed_) {
      error_code ec;
      // Only our sending side is shut, so the peer sees end of stream while its remaining bytes
      // can still be read.
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      // The timer closes the socket after 500 ms, which fails the pending read and ends the drain.
      SetTimeout(std::chrono::milliseconds(500));
      std::size_t drained = 0;
      // At most 256 KiB is drained; end of stream, any read error or the timer ends it earlier.
      while (!closed_ && drained < 256 * 1024) {
        buffer_.clear();
        auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kUseAwaitable);
        if (rec) break;
        drained += n;
      }
    }
    Close();
  }

  asio::awaitable<bool> ReadSome() {
    // buffer_.prepare beyond max_size would throw, so a read asks for at most the room left. A
    // full buffer returns false without reading.
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) co_return false;
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                                                    kUseAwaitable);
    // End of stream counts as an error here, so a client that hangs up also ends the connection.
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // Reads, serves and answers one request. False when the connection must close.
  asio::awaitable<bool> ServeOne() {
    RequestParser parser(request_);
    // header_limit takes a 32-bit value, so larger settings are clamped to UINT32_MAX.
    parser.header_limit(std::uint32_t(std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
    parser.body_limit(std::uint64_t(options_.max_body_bytes));
    bool continue_sent = false;
    bool header_seen = false;
    for (;;) {
      error_code ec;
      // put takes what it can from the buffer and the used bytes are consumed. Bytes of a
      // following pipelined request stay for the next ServeOne, which gets a fresh parser.
      std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      // Once the header is complete, the deadline is recomputed without read_header_timeout,
      // leaving read_timeout for the body.
      if (parser.is_header_done() && !header_seen) {
        header_seen = true;
        SetDeadline(ReadDeadline(request_start_, false));  // the body has read_timeout only
      }
      // Either Beast asked for more bytes, or it took all it was given but the body is not
      // complete.
      if (ec == http::error::need_more || (!ec && !parser.is_done())) {
        if (parser.is_header_done() && !continue_sent) {
          continue_sent = true;
          // 100 Continue is sent at most once, only to HTTP/1.1 clients that asked for it, and
          // before their body is read.
          if (request_.Version() >= 11 &&
              EqualsIgnoreCase(request_.Header("Expect"), "100-continue")) {
            if (!co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
          }
        }
        // Progress was made and bytes remain, so the parser is fed again before any new read.
        if (buffer_.size() > 0 && used > 0) continue;
        // An incomplete header is not consumed, so it must fit in the buffer whole; a full buffer
        // with no complete header means it is too large.
        if (buffer_.size() == buffer_.max_size()) {
          // The header does not fit in the buffer: it is over the limit.
          co_await WriteError(431, "431 Request Header Fields Too Large");
          co_return false;
        }
        if (!co_await ReadSome()) co_return false;
        continue;
      }
      if (ec == http::error::header_limit) {
        co_await WriteError(431, "431 Request Header Fields Too Large");
        co_return false;
      }
      if (ec == http::error::body_limit) {
        co_await WriteError(413, "413 Request Entity Too Large");
        co_return false;
      }
      if (ec) {
        co_await WriteError(400, "400 Bad Request");
        co_return false;
      }
      break;  // done
    }
    // keep_alive() follows the request's version and Connection header; a stopping server answers
    // this request and closes.
    keep_alive_ = parser.keep_alive() && !stop_after_response_;
    client_gone_ = false;
    state_ = State::kActive;
    // No read deadline while the handler runs; writes set their own write_timeout.
    SetDeadline(SteadyTime::max());
    request_.SetRemote(peer_ip_, peer_port_);
    // Each request gets a child of the loop's context, cancelled by Close, by the client going
    // away and, below, once its answer is finished.
    auto [ctx, cancel] = WithCancel(loop_.ctx);
    request_.SetContext(std::move(ctx));
    request_cancel_ = std::move(cancel);
    response_.Reset(request_.Method() == "HEAD");

    co_await RunHandler();

    // The context is cancelled only after the answer is written, so the handler's context stays
    // live while its buffered bytes are sent.
    bool ok = co_await FinishResponse();
    request_cancel_();
    request_cancel_ = CancelFunc();
    if (request_.Body().capacity() > kKeepBodyCapacity) std::string().swap(request_.mutable_body());
    // The next request is read only if the answer went out fully, both sides keep the connection,
    // and it is not closed.
    co_return ok && keep_alive_ && !closed_;
  }

  asio::awaitable<void> RunHandler() {
    std::exception_ptr error;
    try {
      // A handler that throws before returning its Task is caught below. The done hook is set
      // before Start, so a handler that finishes during Start is seen through handler_done_ and
      // needs no watch and no wait.
      Task<> task = server_.handler->Serve(request_, response_);
      handler_done_ = false;
      task.SetOnDone(&Connection::OnHandlerDone, this);
      task.Start();
      if (!task.done()) {
        WatchClient();
        // Suspends Serve until the handler ends. If it already ended, the resume is posted at
        // once; otherwise the completion handler is stored for OnHandlerDone.
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
              if (handler_done_) {
                asio::post(loop_.ioc, std::move(handler));
              } else {
                handler_waiter_.emplace(std::move(handler));
              }
            },
            asio::use_awaitable);
        StopWatchingClient();
      }
      // An exception the Task captured is taken here and handled like a thrown one.
      error = task.TakeException();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) HandlerFailed(error);
  }

  // Marks the handler done and, if Serve is waiting, posts its completion so Serve resumes on the
  // loop's thread.
  static void OnHandlerDone(void* self) noexcept {
    auto* c = static_cast<Connection*>(self);
    c->handler_done_ = true;
    if (c->handler_waiter_) {
      auto waiter = std::move(*c->handler_waiter_);
      c->handler_waiter_.reset();
      asio::post(c->loop_.ioc, std::move(waiter));
    }
  }

  void HandlerFailed(std::exception_ptr error) {
    bool overloaded = false;
    try {
      // Rethrown only to classify it: PoolOverloaded means the worker pool refused the work and is
      // answered with 503 without being reported.
      std::rethrow_exception(error);
    } catch (const PoolOverloaded&) {
      overloaded = true;
    } catch (...) {
    }
    if (!overloaded) {
      if (options_.on_panic) {
        try {
          // on_panic replaces the default report; an exception thrown by on_panic itself is
          // reported instead.
          options_.on_panic(request_, error);
        } catch (...) {
          ReportFailure("http panic handler", std::current_exception());
        }
      } else {
        ReportFailure("http handler", error);
      }
    }
    // Once the head is sent, the status can no longer change, so the connection is cut and the
    // client sees a short body.
    if (response_.headers_sent_) {
      keep_alive_ = false;  // the answer is broken off: the client sees a truncated body
      Close();
      return;
    }
    // Otherwise the handler's headers and buffered body are discarded for a plain 500 or 503,
    // still omitting the body for HEAD.
    bool omit = response_.omit_body_;
    response_.Reset(omit);
    if (overloaded) {
      response_.Data(503, "text/plain", "503 service unavailable");
    } else {
      response_.Data(500, "text/plain", "500 internal server error");
    }
  }

  // ---- noticing that the client went away while a handler runs ----
  void WatchClient() {
    // While the handler runs, the socket is watched for readability, which signals either more
    // data or the client leaving.
    if (closed_) return;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->OnClientReadable(ec);
    });
  }
  void OnClientReadable(error_code ec) {
    if (!watching_ || ec) return;
    char c;
    // Peeking one byte leaves it in the socket, so a pipelined request still reaches the parser
    // later.
    ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // Data means the client is still there; the watch is not re-armed for this request.
    if (n > 0) return;  // the next request is already coming: nothing to learn
    // No data yet: the wakeup told nothing, so the watch is re-armed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      WatchClient();
      return;
    }
    // recv returned 0 (end of stream) or a real error, so the answer will not keep the connection
    // and the handler's context is cancelled.
    client_gone_ = true;  // end of stream or a reset
    keep_alive_ = false;
    request_cancel_();
  }
  void StopWatchingClient() {
    if (!watching_) return;
    watching_ = false;
    error_code ec;
    // Cancelling the socket makes the pending wait finish with operation_aborted, which
    // OnClientReadable ignores.
    socket_.cancel(ec);
  }

  // ---- writing ----

  // Appends the status line and headers to out_ and fixes the framing of the body.
  void BuildHead(bool complete) {
    ServerResponse& r = response_;
    int status = r.status_;
    bool body_allowed = BodyAllowed(status);
    // With complete set, pending_ holds the whole body, so the handler's Content-Length is
    // replaced by the real size below.
    if (complete && body_allowed && !r.omit_body_) {
      r.headers_.Del("Content-Length");
    }
    // Content-Type is sniffed from the buffered bytes when the handler set none, for example a
    // binary type for a body holding a NUL byte.
    if (body_allowed && !r.pending_.empty() && !r.headers_.Has("Content-Type")) {
      r.headers_.Set("Content-Type", SniffContentType(r.pending_));
    }
    // A streaming answer without Content-Length is chunked for HTTP/1.1. For HTTP/1.0 the body
    // ends when the connection closes, so keep-alive is switched off.
    if (!complete && body_allowed && !r.omit_body_ && !r.headers_.Has("Content-Length")) {
      if (request_.Version() >= 11) {
        r.chunked_ = true;
      } else {
        r.close_delimited_ = true;
        keep_alive_ = false;
      }
    }
    out_.clear();
    out_.append(request_.Version() >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    // The status line always gets a number from 0 to 999; StatusText still gets the unclamped
    // status.
    AppendDecimal(out_, std::uint64_t(std::clamp(status, 0, 999)));
    out_.push_back(' ');
    out_.append(StatusText(status));
    out_.append("\r\n");
    r.headers_.ForEach([this](std::string_view name, std::string_view value) {
      if (EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Transfer-Encoding")) {
        return;  // framing is the server's business
      }
      AppendFieldText(out_, name);
      out_.append(": ");
      AppendFieldText(out_, value);
      out_.append("\r\n");
    });
    if (!r.headers_.Has("Date")) {
      out_.append("Date: ");
      out_.append(HttpDate());
      out_.append("\r\n");
    }
    // Examples: GET with a 5-byte body sends "Content-Length: 5". HEAD whose handler wrote 1200
    // bytes and set no length sends "Content-Length: 1200", while HEAD keeps a length the handler
    // set. A 204 gets no Content-Length.
    if (complete && body_allowed && !(r.omit_body_ && r.headers_.Has("Content-Length"))) {
      out_.append("Content-Length: ");
      AppendDecimal(out_, r.omit_body_ ? std::uint64_t(std::max<std::int64_t>(r.written_, 0))
                                       : r.pending_.size());
      out_.append("\r\n");
    }
    if (r.chunked_) out_.append("Transfer-Encoding: chunked\r\n");
    // HTTP/1.1 keeps the connection by default, so only "close" is stated; an HTTP/1.0 client
    // needs "keep-alive" spelled out.
    if (!keep_alive_) {
      out_.append("Connection: close\r\n");
    } else if (request_.Version() < 11) {
      out_.append("Connection: keep-alive\r\n");
    }
    out_.append("\r\n");
    // From here on WriteHeader is ignored and Write may flush on its own.
    r.headers_sent_ = true;
  }

  // Frames the pending body for sending (after BuildHead for the first piece).
  void FramePending(std::vector<asio::const_buffer>& bufs, bool last) {
    // The buffers point into chunk_head_ and pending_, which must stay unchanged until the write
    // completes.
    ServerResponse& r = response_;
    chunk_head_.clear();
    if (r.chunked_) {
      // An empty pending_ makes no chunk, because a zero-size chunk would end the body; for
      // example, 70000 pending bytes are framed as "11170\r\n", the data, then "\r\n".
      if (!r.pending_.empty()) {
        AppendHex(chunk_head_, r.pending_.size());
        chunk_head_.append("\r\n");
        bufs.emplace_back(asio::buffer(chunk_head_));
        bufs.emplace_back(asio::buffer(r.pending_));
        bufs.emplace_back(asio::buffer("\r\n", 2));
      }
      // The terminating zero chunk is added only on the final flush.
      if (last) bufs.emplace_back(asio::buffer("0\r\n\r\n", 5));
    } else if (!r.pending_.empty()) {
      bufs.emplace_back(asio::buffer(r.pending_));
    }
  }

  enum class Sent { kAll, kPart, kFailed };

  // Writes what the socket takes right now; what is left goes to `rest`.
  Sent WriteNow(const std::vector<asio::const_buffer>& bufs, std::vector<asio::const_buffer>& rest) {
    error_code ec;
    // With a non-blocking socket, write_some writes what fits now; would_block and try_again count
    // as zero bytes written, not as failure.
    std::size_t n = socket_.write_some(bufs, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Sent::kFailed;
    if (n == asio::buffer_size(bufs)) return Sent::kAll;
    rest.clear();
    // Example: buffers of 100, 50 and 30 bytes with n=120 leave the second buffer from offset 20
    // (30 bytes) and the third whole.
    for (const auto& b : bufs) {
      if (n >= b.size()) {
        n -= b.size();
        continue;
      }
      rest.emplace_back(static_cast<const char*>(b.data()) + n, b.size() - n);
      n = 0;
    }
    return Sent::kPart;
  }

  // Writes `bufs` completely: first straight away, then, for what the socket did not
  // take, asynchronously. Calls done(ok) on the loop's thread.
  template <typename Done>
  void WriteAll(const std::vector<asio::const_buffer>& bufs, Done done) {
    std::vector<asio::const_buffer> rest;
    Sent sent = WriteNow(bufs, rest);
    if (sent != Sent::kPart) {
      done(sent == Sent::kAll);
      return;
    }
    // Only the asynchronous remainder is bounded by write_timeout; the deadline is cleared once it
    // completes.
    SetTimeout(options_.write_timeout);
    asio::async_write(socket_, rest,
                      [this, self = shared_from_this(), done = std::move(done)](
                          error_code wec, std::size_t) mutable {
                        SetDeadline(SteadyTime::max());
                        done(!wec);
                      });
  }

  // Sends the headers (first time) and the pending body; cb(Status) on the loop.
  void StartFlush(bool last, std::function<void(ov::Status)> cb) {
    ServerResponse& r = response_;
    // After a close or an earlier failure, the flush fails at once and the response stays failed.
    if (closed_ || r.failed_) {
      r.failed_ = true;
      cb(Unexpected(Error("write to a closed connection", ErrorKind::kCanceled)));
      return;
    }
    std::vector<asio::const_buffer> bufs;
    if (!r.headers_sent_) {
      // The first flush builds a streaming head (complete=false), which fixes chunked or
      // close-delimited framing if no Content-Length was set.
      BuildHead(false);
      bufs.emplace_back(asio::buffer(out_));
    }
    FramePending(bufs, last);
    // Nothing to send: the head is out, nothing is pending, and no terminating chunk is due.
    if (bufs.empty()) {
      cb(Ok());
      return;
    }
    WriteAll(bufs, [this, cb = std::move(cb)](bool ok) {
      ServerResponse& resp = response_;
      // Cleared after the write either way, so failed bytes are not sent again.
      resp.pending_.clear();
      if (!ok) {
        resp.failed_ = true;
        keep_alive_ = false;
        cb(Unexpected(Error("write to a closed connection", ErrorKind::kCanceled)));
        return;
      }
      cb(Ok());
    });
  }

  // Flush from a worker thread: hands the write to the loop and waits for it.
  ov::Status BlockingFlush() {
    // The Wait lives on the worker's stack; that stays valid because this thread blocks until the
    // callback has stored a result.
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<ov::Status> result;
    } wait;
    // StartFlush must run on the loop's thread, which owns the socket and response state, so the
    // call is posted there.
    asio::post(loop_.ioc, [this, &wait] {
      StartFlush(false, [&wait](ov::Status s) {
        std::lock_guard lock(wait.mu);
        wait.result = std::move(s);
        wait.cv.notify_all();
      });
    });
    std::unique_lock lock(wait.mu);
    wait.cv.wait(lock, [&] { return wait.result.has_value(); });
    return std::move(*wait.result);
  }

  asio::awaitable<bool> Flush(bool last) {
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, last](auto handler) {
          // The completion handler is move-only while std::function needs a copyable callable,
          // hence the shared_ptr. Posting the result resumes the coroutine from the loop, not from
          // inside StartFlush.
          StartFlush(last, [this, h = std::make_shared<decltype(handler)>(std::move(handler))](
                               ov::Status s) mutable {
            asio::post(loop_.ioc, [h, ok = s.has_value()]() mutable { (*h)(ok); });
          });
        },
        asio::use_awaitable);
    co_return result;
  }

  // Sends the rest of the answer. False when the connection must close.
  asio::awaitable<bool> FinishResponse() {
    ServerResponse& r = response_;
    if (closed_ || r.failed_) co_return false;
    // A head not yet sent means the handler never flushed: the whole answer goes in one write with
    // an exact Content-Length, often without suspending.
    if (!r.headers_sent_) {
      // The common case: the whole answer in one write, usually without suspending.
      BuildHead(true);
      // bufs_ is a member, so its storage is reused from answer to answer.
      bufs_.clear();
      bufs_.emplace_back(asio::buffer(out_));
      if (!r.pending_.empty()) bufs_.emplace_back(asio::buffer(r.pending_));
      std::vector<asio::const_buffer> rest;
      Sent sent = WriteNow(bufs_, rest);
      if (sent != Sent::kPart) co_return sent == Sent::kAll;
      SetTimeout(options_.write_timeout);
      auto [wec, written] = co_await asio::async_write(socket_, rest, kUseAwaitable);
      SetDeadline(SteadyTime::max());
      co_return !wec;
    }
    // A streamed answer ends with a final flush that sends the rest and, when chunked, the zero
    // chunk.
    bool ok = co_await Flush(true);
    // A close-delimited body ends only when the connection closes, so false is returned to close
    // it.
    if (r.close_delimited_) co_return false;
    co_return ok;
  }

  asio::awaitable<bool> WriteRaw(std::string_view text) {
    // The text is written asynchronously and must outlive the write; the one caller passes a
    // string literal.
    SetTimeout(options_.write_timeout);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text), kUseAwaitable);
    SetDeadline(SteadyTime::max());
    co_return !ec;
  }

  asio::awaitable<void> WriteError(int status, std::string_view body) {
    // Used for parse errors, before any handler runs; the connection always closes afterwards.
    keep_alive_ = false;
    response_.Reset(false);
    response_.Data(status, "text/plain; charset=utf-8", body);
    // Any version below 10 becomes 10, so the status line is always HTTP/1.0 or HTTP/1.1.
    request_.SetVersion(std::max(request_.Version(), 10));
    co_await FinishResponse();
  }

  ServerCore& server_;
  const ServerOptions& options_;
  IoLoop& loop_;
  std::list<Connection*>::iterator self_in_list_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  SteadyTime deadline_ = SteadyTime::max();
  SteadyTime request_start_;
  SteadyTime timer_expiry_ = SteadyTime::max();
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;

  // Holds received bytes not yet parsed, including the start of a pipelined next request, across
  // ServeOne calls.
  beast::flat_buffer buffer_;
  std::string peer_ip_;
  std::uint16_t peer_port_ = 0;
  Request request_;
  ServerResponse response_;
  std::string out_;         // status line and headers
  std::string chunk_head_;  // size line of the current chunk
  std::vector<asio::const_buffer> bufs_;
  // Cancels the current request's context. Close and OnClientReadable call it as well as ServeOne.
  CancelFunc request_cancel_;

  State state_ = State::kIdle;
  bool closed_ = false;
  bool keep_alive_ = true;
  bool stop_after_response_ = false;
  bool watching_ = false;
  bool client_gone_ = false;
  bool handler_done_ = false;
  // The parked resume of Serve while a handler runs; OnHandlerDone posts it.
  std::optional<asio::any_completion_handler<void()>> handler_waiter_;
};

// ---- ServerCore ----

void ServerCore::ConnectionGone() {
  // The decrement happens under mu so that a waiter checking `open` cannot miss the notification.
  std::lock_guard lock(mu);
  --open;
  cv.notify_all();
}

void ServerCore::Accepted(IoLoop& loop, tcp::socket socket) {
  // Runs on the target loop's thread, so the Connection registers in that loop's list without
  // locking.
  auto c = std::make_shared<Connection>(*this, loop, std::move(socket));
  // A connection accepted after a stop began is idle, so OnStopping closes it at once and Serve
  // goes straight to LingeringClose.
  if (stopping_flag.load()) c->OnStopping();
  asio::co_spawn(loop.ioc, Connection::Run(std::move(c)), SpawnCompletion{"http connection"});
}

asio::awaitable<void> ServerCore::AcceptLoop() {
  std::size_t next = 0;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(loops[0]->ioc);
  for (;;) {
    // Connections are spread round-robin over the loops. Accepting onto the target's io_context
    // ties the socket's I/O to that loop.
    IoLoop& target = *loops[next++ % loops.size()];
    auto [ec, socket] = co_await acceptor->async_accept(target.ioc, kUseAwaitable);
    if (ec) {
      if (stopping_flag.load() || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor) {
        // Closing the acceptor in CloseAll or Shutdown ends the loop through these errors.
        break;
      }
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      pause.expires_after(backoff);
      co_await pause.async_wait(kUseAwaitable);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (options.tcp_keepalive_period.count() > 0) {
      socket.set_option(asio::socket_base::keep_alive(true), ignored);
      // The keep-alive period in seconds is used both as the idle time before the first probe and
      // as the interval between probes.
      int secs = int(options.tcp_keepalive_period.count());
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    {
      std::lock_guard lock(mu);
      ++open;  // counted from here, so that a stop waits for the hand-over below
    }
    // The socket is moved into the posted handler; the target loop builds the Connection on its
    // own thread.
    asio::post(target.ioc, [this, &target, s = std::move(socket)]() mutable {
      Accepted(target, std::move(s));
    });
  }
  {
    std::lock_guard lock(mu);
    accepting = false;
    cv.notify_all();
  }
}

void ServerCore::ForEachLoop(std::function<void(IoLoop&)> fn) {
  for (auto& loop : loops) {
    // fn is copied into each post and runs later on each loop's thread.
    asio::post(loop->ioc, [fn, l = loop.get()] { fn(*l); });
  }
}

void ServerCore::CloseAll() {
  // Set before anything is posted, so a connection accepted during the close is stopped by
  // Accepted.
  stopping_flag.store(true);
  asio::post(loops[0]->ioc, [this] {
    error_code ec;
    // The acceptor belongs to loop 0's io_context, so it is closed on that loop's thread.
    acceptor->close(ec);
  });
  ForEachLoop([](IoLoop& loop) {
    std::vector<Connection*> all(loop.connections.begin(), loop.connections.end());
    for (Connection* c : all) c->Close();
    // Cancels the loop's context and every request context derived from it.
    loop.cancel();
  });
}

// ---- Server ----

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(ServerOptions options, std::shared_ptr<Handler> handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  // Close begins the hard stop; waiting for every connection and the accept loop follows, because
  // their destructors and handlers still touch the loops, the pool and the server's counters.
  Close();
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->started) {
      impl_->cv.wait(lock, [this] { return impl_->open == 0 && !impl_->accepting; });
    }
  }
  impl_->pool.Stop();
  for (auto& loop : impl_->loops) {
    // Releasing the guard and stopping the io_context make run() return, so each thread can be
    // joined.
    loop->work.reset();
    loop->ioc.stop();
  }
  for (auto& loop : impl_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

Result<Address> Server::Listen() {
  // Holding mu makes Listen idempotent: a second call returns the first bound address.
  std::lock_guard lock(impl_->mu);
  if (impl_->address) return *impl_->address;
  const ServerOptions& o = impl_->options;
  std::string where = o.host + ":" + std::to_string(o.port);
  auto fail = [&](std::string what) {
    // System error texts in lower case, as "listen tcp ...: bind: address already in use".
    if (!what.empty()) what[0] = char(std::tolower(what[0]));
    // Example message: "listen tcp :8080: bind: address already in use".
    return Unexpected(Error("listen tcp " + where + ": " + what));
  };
  std::vector<tcp::endpoint> candidates;
  error_code ec;
  // An empty host tries the IPv6 wildcard first (made dual-stack below) and falls back to IPv4; a
  // literal address is used as is.
  if (o.host.empty()) {
    candidates.emplace_back(tcp::v6(), o.port);
    candidates.emplace_back(tcp::v4(), o.port);
  } else {
    auto ip = asio::ip::make_address(o.host, ec);
    if (!ec) {
      candidates.emplace_back(ip, o.port);
    } else {
      tcp::resolver resolver(impl_->loops[0]->ioc);
      auto results = resolver.resolve(o.host, std::to_string(o.port), ec);
      if (ec) return fail(ec.message());
      // Resolved names are tried with IPv4 results before IPv6 ones.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }
  std::string last_error = "no address";
  // The first candidate that opens, binds and listens wins; otherwise the last error is reported,
  // or "no address" when there were no candidates.
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor& a = *impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      a.set_option(asio::ip::v6_only(false), ec);
    }
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      if (!last_error.empty()) last_error[0] = char(std::tolower(last_error[0]));
      last_error = "bind: " + last_error;
      error_code ignored;
      a.close(ignored);
      continue;
    }
    // The port is read back from the socket, so port 0 yields the port the system chose.
    tcp::endpoint bound = a.local_endpoint(ec);
    Address addr{bound.address().to_string(), bound.port()};
    impl_->address = addr;
    return addr;
  }
  return fail(last_error);
}

Status Server::Start() {
  // Start binds first if Listen was not called. A server that was stopped before starting refuses
  // to start, and a second Start does nothing.
  OV_RETURN_IF_ERROR(Listen());
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return Ok();
  if (impl_->stopping) return Unexpected(Error("server stopped", ErrorKind::kCanceled));
  impl_->started = true;
  impl_->accepting = true;
  for (std::size_t i = 0; i < impl_->loops.size(); ++i) {
    IoLoop& loop = *impl_->loops[i];
    // Each loop's context derives from base_context, so cancelling it cancels that loop's
    // requests.
    std::tie(loop.ctx, loop.cancel) = WithCancel(impl_->options.base_context);
    loop.thread = std::thread([this, &loop, i] {
      NameThread(impl_->options.name + "-io" + std::to_string(i));
      blocking_internal::SetCurrentLoop(&loop);
      // An exception escaping a handler is reported and run() resumes; the thread ends only when
      // run() returns normally, after the destructor stops the io_context.
      for (;;) {
        try {
          loop.ioc.run();
          break;
        } catch (...) {
          ReportFailure("http i/o loop", std::current_exception());
        }
      }
      blocking_internal::SetCurrentLoop(nullptr);
    });
  }
  // The accept loop runs on loop 0, the io_context that owns the acceptor.
  asio::co_spawn(impl_->loops[0]->ioc, impl_->AcceptLoop(), SpawnCompletion{"http accept loop"});
  return Ok();
}

Address Server::address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->address.value_or(Address{});
}

Status Server::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    // Before Start nothing runs, so marking the server stopped is enough; a later Start then
    // fails.
    if (!impl_->started) {
      impl_->stopping = true;
      return Ok();
    }
    impl_->stopping = true;
  }
  impl_->stopping_flag.store(true);
  asio::post(impl_->loops[0]->ioc, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor->close(ec);
  });
  // Idle connections close now and busy ones after their current answer.
  impl_->ForEachLoop([](IoLoop& loop) {
    std::vector<Connection*> all(loop.connections.begin(), loop.connections.end());
    for (Connection* c : all) c->OnStopping();
  });
  bool finished;
  {
    // Cancelling ctx notifies cv under mu, so the wait below re-checks ctx.IsDone() instead of
    // sleeping on.
    CancelRegistration wake = ctx.OnCancel([impl = impl_.get()] {
      std::lock_guard lock(impl->mu);
      impl->cv.notify_all();
    });
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] {
      return (impl_->open == 0 && !impl_->accepting) || ctx.IsDone();
    });
    finished = impl_->open == 0 && !impl_->accepting;
  }
  // On success every connection is gone and accepting has stopped; otherwise the rest is cut off
  // by Close and ctx's error is returned.
  if (finished) return Ok();
  Close();
  return Unexpected(Wrap(ctx.Err().value_or(ErrCanceled()), "server shutdown"));
}

void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // A second Close does nothing. Before Start there are no loops running to post to, so only the
    // flags are set.
    if (impl_->closed) return;
    impl_->closed = true;
    if (!impl_->started) return;
  }
  impl_->CloseAll();
}

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  // Returns once a stop has begun and, for a started server, every connection is gone and the
  // accept loop has ended.
  impl_->cv.wait(lock, [this] {
    return impl_->stopping && (!impl_->started || (impl_->open == 0 && !impl_->accepting));
  });
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

}  // namespace ov::web

namespace ov::web {

boost::asio::any_io_executor CurrentExecutor() {
  // Only a server's I/O thread has an IoLoop as its current loop; worker threads and other Loop
  // kinds get the logic_error.
  auto* loop = dynamic_cast<IoLoop*>(blocking_internal::CurrentLoop());
  if (loop == nullptr) throw std::logic_error("not on an I/O thread of a server");
  return loop->ioc.get_executor();
}

}  // namespace ov::web
