// Shared pieces of the I/O units (io_*.cc only): Asio awaiters for Task coroutines, the
// per-thread state, read buffers and deadlines.
#pragma once

#include <array>
#include <chrono>
#include <coroutine>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "proxyengine/internal/io.h"

namespace ov::proxyengine::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

// ---- awaiters: resume the coroutine from the operation's completion handler

template <class Op>
struct IoAwaiter {
  explicit IoAwaiter(Op o) : op(std::move(o)) {}
  Op op;
  error_code ec;
  std::size_t n = 0;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    op([this, h](error_code e, std::size_t bytes) {
      ec = e;
      n = bytes;
      h.resume();
    });
  }
  std::pair<error_code, std::size_t> await_resume() const noexcept { return {ec, n}; }
};
template <class Op>
IoAwaiter(Op) -> IoAwaiter<Op>;

// ---- streams: a connection's socket, with TLS on top when it is encrypted

struct TlsConn;  // io_tls.cc
void DeleteTlsConn(TlsConn* t) noexcept;
struct TlsConnDeleter {
  void operator()(TlsConn* t) const noexcept { DeleteTlsConn(t); }
};
using IoCallback = std::function<void(error_code, std::size_t)>;
void TlsReadSome(TlsConn& t, asio::mutable_buffer b, IoCallback cb);
void TlsWrite(TlsConn& t, std::span<const asio::const_buffer> b, IoCallback cb);

// The byte stream of a connection: plain reads and writes go to the socket, encrypted
// ones through the TLS layer (kept out of this header).
struct Stream {
  explicit Stream(tcp::socket& s) : socket(s) {}
  tcp::socket& socket;
  std::unique_ptr<TlsConn, TlsConnDeleter> tls;
};

inline auto AsyncReadSome(Stream& s, asio::mutable_buffer b) {
  return IoAwaiter{[&s, b](auto h) {
    if (s.tls) {
      TlsReadSome(*s.tls, b, std::move(h));
    } else {
      s.socket.async_read_some(b, std::move(h));
    }
  }};
}

// Writes every byte of a sequence of at most four buffers.
template <class Buffers>
struct WriteAwaiter {
  Stream& s;
  Buffers b;
  error_code ec;
  std::size_t n = 0;
  std::array<asio::const_buffer, 4> flat;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto done = [this, h](error_code e, std::size_t bytes) {
      ec = e;
      n = bytes;
      h.resume();
    };
    if (!s.tls) {
      asio::async_write(s.socket, b, std::move(done));
      return;
    }
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer piece(*it);
      if (piece.size() > 0 && count < flat.size()) flat[count++] = piece;
    }
    TlsWrite(*s.tls, std::span<const asio::const_buffer>(flat.data(), count), std::move(done));
  }
  std::pair<error_code, std::size_t> await_resume() const noexcept { return {ec, n}; }
};

template <class Buffers>
auto AsyncWrite(Stream& s, const Buffers& b) {
  return WriteAwaiter<Buffers>{s, b, {}, 0, {}};
}

// Resumes when the socket has bytes to read (or failed).
inline auto AsyncWaitReadable(tcp::socket& s) {
  return IoAwaiter{[&s](auto h) {
    s.async_wait(tcp::socket::wait_read, [h = std::move(h)](error_code e) mutable { h(e, 0); });
  }};
}

inline auto AsyncConnect(tcp::socket& s, tcp::endpoint ep) {
  return IoAwaiter{[&s, ep](auto h) {
    s.async_connect(ep, [h = std::move(h)](error_code e) mutable { h(e, 0); });
  }};
}

// ---- read buffer: [begin, end) holds unread bytes

class FlatBuffer {
 public:
  explicit FlatBuffer(std::size_t capacity = 16 * 1024) { Allocate(capacity); }
  const char* data() const { return data_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room to read into, after moving the unread bytes to the front when that helps;
  // grows (doubling) up to `max` bytes. Empty when the buffer is full at `max`.
  asio::mutable_buffer Prepare(std::size_t max) {
    if (end_ == capacity_ && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_ && capacity_ < max) Grow(std::min(max, capacity_ * 2));
    return asio::buffer(data_.get() + end_, capacity_ - end_);
  }
  // Makes room for reads of `n` bytes at once (bulk bodies).
  void Reserve(std::size_t n) {
    if (capacity_ < n) Grow(n);
  }
  void Commit(std::size_t n) { end_ += n; }
  void Clear() { begin_ = end_ = 0; }
  // Gives memory back while the connection idles.
  void Shrink(std::size_t capacity) {
    if (empty() && capacity_ > capacity) {
      Allocate(capacity);
      begin_ = end_ = 0;
    }
  }

 private:
  void Allocate(std::size_t n) {
    data_ = std::make_unique_for_overwrite<char[]>(n);
    capacity_ = n;
  }
  void Grow(std::size_t n) {
    auto next = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(next.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(next);
    capacity_ = n;
  }
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// ---- deadlines: the thread's sweeper closes the socket of an expired deadline

struct Deadline {
  SteadyTime at{};  // zero: none
  bool fired = false;
  tcp::socket* socket = nullptr;
  Deadline* prev = nullptr;
  Deadline* next = nullptr;
};

struct ThreadState;
struct H2ClientConn;  // io_h2_client.cc

// A connection to an upstream server, owned by one I/O thread.
struct UpstreamConn {
  UpstreamConn(asio::io_context& c, ThreadState* state);
  ~UpstreamConn();
  tcp::socket socket;
  Stream stream{socket};
  FlatBuffer rbuf;
  std::string key;
  SteadyTime idle_since{};
  Deadline deadline;
  ThreadState* ts;
  std::size_t max_idle = 0;
  std::chrono::nanoseconds idle_timeout{};
};

struct ThreadState {
  explicit ThreadState(asio::io_context& c) : ctx(c), sweep_timer(c) {}

  asio::io_context& ctx;
  asio::steady_timer sweep_timer;
  bool stopping = false;
  Deadline* deadlines = nullptr;  // intrusive list

  // Idle upstream connections by pool key, most recently used last.
  std::unordered_map<std::string, std::vector<std::unique_ptr<UpstreamConn>>> idle;
  // Multiplexed HTTP/2 upstream connections by pool key (io_h2_client.cc).
  std::unordered_map<std::string, std::vector<std::shared_ptr<H2ClientConn>>> h2;

  // The cached "Date" header value, refreshed once a second.
  std::string date;
  std::time_t date_second = 0;

  void Register(Deadline* d) {
    d->prev = nullptr;
    d->next = deadlines;
    if (deadlines) deadlines->prev = d;
    deadlines = d;
  }
  void Unregister(Deadline* d) {
    if (d->prev) d->prev->next = d->next;
    else if (deadlines == d) deadlines = d->next;
    if (d->next) d->next->prev = d->prev;
    d->prev = d->next = nullptr;
  }
  const std::string& Date();
};

// The state of the calling I/O thread (nullptr on other threads).
ThreadState* CurrentThreadState();

struct IoPool::Impl {
  std::string name;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<ThreadState>> states;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  bool started = false;

  asio::io_context& Next() { return *contexts[next.fetch_add(1) % contexts.size()]; }
};

// Hop-by-hop headers (not forwarded by proxies).
bool IsHopByHop(std::string_view name);
// Fields a proxy never passes on in a trailer section: hop-by-hop fields and those that
// frame or route the message (Content-Length, Host), which a peer would reject there.
bool NotForwardedInTrailers(std::string_view name);
// Appends an HTTP/1.1 trailer section to `out` (after the last chunk's size line): the
// fields that may travel as trailers ("Name: value" lines, names as stored), then the
// blank line that ends the message.
void AppendTrailerSection(const Headers& trailers, std::string& out);
// The trailer names that the "Trailer" fields of a response head announce, in canonical
// form, each once, joined by ", " (the value a proxy announces to its client); names
// that never travel as trailers are left out. "" when there are none.
std::string AnnouncedTrailers(const Headers& head);
// Whether `name` is one of the comma-separated tokens of a Connection header value.
bool ListedInConnection(std::string_view tokens, std::string_view name);

}  // namespace ov::proxyengine::internal
