// The part of an HTTP/2 connection that the server and the client share: an nghttp2
// session fed by a read loop, a write loop that batches what nghttp2 queues, and the
// waiters through which streams pause (io_h2_server.cc and io_h2_client.cc only).
//
// Rules that keep nghttp2 re-entrancy out: its callbacks never resume a coroutine
// directly; they queue waiters that run once the nghttp2 call has returned (RunReady).
// Handlers never call nghttp2_session_mem_send/recv; they queue frames and Kick the
// writer, which runs on its own task.
#pragma once

#include <nghttp2/nghttp2.h>

#include <coroutine>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxyengine/internal/h2.h"

namespace ov::proxyengine::internal {

// One suspended coroutine waiting for an event.
struct Waiter {
  std::coroutine_handle<> h;
  bool waiting() const { return static_cast<bool>(h); }
};

struct WaitFor {
  Waiter& w;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { w.h = h; }
  void await_resume() const noexcept {}
};

// Header name/value pairs for nghttp2, names lower-cased, pointing into storage that
// lives as long as the list.
class NvList {
 public:
  void Clear() {
    nv_.clear();
    refs_.clear();
    store_.clear();
  }
  void Add(std::string_view name, std::string_view value, bool lower = true) {
    std::size_t at = store_.size();
    store_.append(name);
    if (lower) {
      for (std::size_t i = at; i < store_.size(); ++i) {
        char c = store_[i];
        if (c >= 'A' && c <= 'Z') store_[i] = static_cast<char>(c - 'A' + 'a');
      }
    }
    store_.append(value);
    refs_.push_back({at, name.size(), value.size()});
  }
  // Adds a field whose value is the concatenation of `parts` (names given lower-case).
  void AddJoined(std::string_view name, std::initializer_list<std::string_view> parts) {
    std::size_t at = store_.size();
    store_.append(name);
    std::size_t len = 0;
    for (auto p : parts) {
      store_.append(p);
      len += p.size();
    }
    refs_.push_back({at, name.size(), len});
  }
  // The nghttp2 array (valid until the next Add or Clear).
  const nghttp2_nv* data() {
    nv_.clear();
    for (const auto& r : refs_) {
      auto* base = reinterpret_cast<std::uint8_t*>(store_.data());
      nv_.push_back({base + r.at, base + r.at + r.name, r.name, r.value, NGHTTP2_NV_FLAG_NONE});
    }
    return nv_.data();
  }
  std::size_t size() const { return refs_.size(); }

 private:
  struct Ref {
    std::size_t at, name, value;
  };
  std::string store_;
  std::vector<Ref> refs_;
  std::vector<nghttp2_nv> nv_;
};

// Connection-specific fields that HTTP/2 forbids.
inline bool IsConnectionSpecific(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
         EqualFold(name, "Proxy-Connection") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Upgrade") || EqualFold(name, "Host");
}

// Copies up to `length` buffered bytes of `out` (from `off`) into an nghttp2 DATA frame
// buffer; the buffer is emptied once all of it went out. Returns the count copied.
inline std::size_t TakeBuffered(std::string& out, std::size_t& off, std::uint8_t* buf, std::size_t length) {
  std::size_t n = std::min(out.size() - off, length);
  if (n > 0) {
    std::memcpy(buf, out.data() + off, n);
    off += n;
    if (off == out.size()) {
      out.clear();
      off = 0;
    }
  }
  return n;
}

// The streams in use on a connection, each holding its index in the list (`live_at`):
// added and removed in O(1) without allocating per stream; the order is not kept.
template <class T>
class LiveList {
 public:
  void Add(T* p) {
    p->live_at = items_.size();
    items_.push_back(p);
  }
  // Takes p out; nothing when it is not in the list (removed before).
  void Remove(T* p) {
    if (p->live_at >= items_.size() || items_[p->live_at] != p) return;
    T* last = items_.back();  // the last one takes its slot
    items_[p->live_at] = last;
    last->live_at = p->live_at;
    items_.pop_back();
    p->live_at = static_cast<std::size_t>(-1);
  }
  const std::vector<T*>& items() const { return items_; }

 private:
  std::vector<T*> items_;
};

// The allocator of every nghttp2 session of the engine (per-thread block lists).
nghttp2_mem* H2Memory();

// Marks the last DATA frame of a stream (from inside its data source callback). With
// trailer fields HTTP/2 can carry (connection-specific and framing fields dropped), a
// trailing HEADERS frame ends the stream instead; `nv` is scratch storage.
inline void EndData(nghttp2_session* s, std::int32_t id, const Headers& trailers, NvList& nv,
                    std::uint32_t* flags) {
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (trailers.empty()) return;
  nv.Clear();
  for (const auto& f : trailers) {
    if (!NotForwardedInTrailers(f.name)) nv.Add(f.name, f.value);  // connection-specific ones too
  }
  if (nv.size() > 0 && nghttp2_submit_trailer(s, id, nv.data(), nv.size()) == 0) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  }
}

// The textual name of an HTTP/2 error code ("REFUSED_STREAM").
std::string_view H2ErrorName(std::uint32_t code);

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(Stream* stream, FlatBuffer* rbuf, asio::io_context& ctx)
      : stream_(stream), rbuf_(rbuf), ctx_(&ctx) {}
  virtual ~H2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  nghttp2_session* session() const { return session_; }
  bool dead() const { return dead_; }

  // Queues a waiting coroutine to be resumed after the current nghttp2 call.
  void Wake(Waiter& w) {
    if (w.h) ready_.push_back(std::exchange(w.h, {}));
  }
  // Resumes the queued coroutines (never from inside an nghttp2 callback).
  void RunReady() {
    while (!ready_.empty()) {
      auto list = std::move(ready_);
      ready_.clear();
      for (auto h : list) h.resume();
    }
  }
  // Lets the writer send what nghttp2 has queued, soon, on this thread.
  void Kick();

 protected:
  // Runs the read and write loops until the connection ends. The caller keeps the
  // stream alive until this returns.
  Task<void> Run();
  // Called after each batch of received bytes was processed (outside nghttp2).
  virtual void AfterRecv() {}
  // Called once the connection is dead: fail every stream.
  virtual void OnDead() = 0;
  // Called for every batch of bytes read (liveness bookkeeping).
  virtual void OnBytesRead() {}
  // Closes the socket: both loops end.
  void CloseSocket() {
    error_code ignored;
    stream_->socket.close(ignored);
  }

  nghttp2_session* session_ = nullptr;
  Stream* stream_;
  FlatBuffer* rbuf_;
  asio::io_context* ctx_;
  bool dead_ = false;
  bool closing_ = false;  // flush what is queued, then close

 private:
  Task<void> ReadLoop();
  Task<void> WriteLoop(std::shared_ptr<H2Session> self);
  bool Finished() const {
    return closing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
  }

  Waiter writer_;
  Waiter writer_done_;
  bool writer_running_ = false;
  bool kick_posted_ = false;
  std::string wbuf_;
  std::vector<std::coroutine_handle<>> ready_;
};

}  // namespace ov::proxyengine::internal
