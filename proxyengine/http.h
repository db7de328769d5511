// The engine's HTTP vocabulary: headers, requests, response writers and handlers.
//
// Every step of the request path (entry point, middlewares, load balancers, reverse
// proxies, the API) is a Handler: a coroutine that answers a Request through a
// ResponseWriter. These types are protocol-neutral (HTTP/1.1 and HTTP/2, gRPC included,
// behind the same interfaces) and free of Asio, Beast and nghttp2.
//
// Thread-safety: a Request and its ResponseWriter belong to one request and are used by
// one thread at a time. Handlers are shared by all requests and must be safe for
// concurrent use (they are immutable once built, or guard their own state).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "proxyengine/task.h"
#include "commons/pkg/core/http_status.h"

namespace ov::proxyengine {

// Case-insensitive ASCII comparison of n bytes.
bool EqualFoldSameSize(const char* a, const char* b, std::size_t n);
// Case-insensitive ASCII comparison of header names (inline: most names differ in
// length, and header lists are scanned on every request).
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualFoldSameSize(a.data(), b.data(), a.size());
}
// The canonical form of a header name: first letter and every letter after "-" upper
// case, the rest lower case ("content-type" -> "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);

// An ordered multi-map of header fields with case-insensitive names. Names keep the
// spelling they were added with. Clear() keeps the storage, so a connection reuses one
// Headers for all its requests without allocating.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // First value of the field, "" when absent.
  std::string_view Get(std::string_view name) const;
  // First value, or nullopt when absent (tells an empty value from a missing one).
  std::optional<std::string_view> Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // All values of the field in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces all values of the field by one.
  void Set(std::string_view name, std::string_view value);
  // Appends a value.
  void Add(std::string_view name, std::string_view value);
  // Appends a value under the canonical form of the name (see CanonicalHeaderKey),
  // written straight into the field's storage.
  void AddCanonical(std::string_view name, std::string_view value);
  // Makes room for n fields without reallocating.
  void Reserve(std::size_t n) {
    if (fields_.size() < n) fields_.resize(n);
  }
  // Removes every value of the field.
  void Del(std::string_view name);
  // Removes every field for which pred(field) holds, in one pass; the others keep their
  // order (and the removed ones their storage, for reuse).
  template <class Pred>
  void RemoveIf(Pred pred) {
    std::size_t w = 0;
    for (std::size_t j = 0; j < size_; ++j) {
      if (pred(static_cast<const Field&>(fields_[j]))) continue;
      if (w != j) std::swap(fields_[w], fields_[j]);
      ++w;
    }
    size_ = w;
  }
  void Clear() { size_ = 0; }
  // Drops the fields from position n on (n <= size()).
  void Truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + size_; }
  Field* begin() { return fields_.data(); }
  Field* end() { return fields_.data() + size_; }

  bool operator==(const Headers& o) const;

 private:
  std::vector<Field> fields_;  // [0, size_) in use; the rest kept for reuse
  std::size_t size_ = 0;
};

// The per-request record that the access log, metrics and middlewares share (the
// engine's "access-log data"). The engine fills it as the request travels: the entry
// point first, then the router, the service, the load balancer and the proxy.
struct RequestData {
  std::string_view entry_point;  // entry point name (lives as long as the server)
  std::string router_name;
  std::string service_name;
  std::string service_url;   // URL of the chosen server
  std::string service_addr;  // host:port of the chosen server
  int origin_status = 0;     // status the upstream answered, 0 when none
  std::chrono::steady_clock::duration origin_duration{};
  std::uint64_t origin_content_size = 0;
  int retry_attempts = 0;
  std::string client_username;
  bool observe_metrics = true;  // the router's observability lets metrics be recorded
  // Variables of the API router's matched path template.
  std::vector<std::pair<std::string, std::string>> route_vars;

  // A core field by its access-log name ("entryPointName", "ServiceURL", "ServiceName",
  // "ServiceAddr", "RouterName", "ClientUsername"); nullopt when unset.
  std::optional<std::string> Field(std::string_view name) const;
};

// A request body, read piece by piece. Bodies stream: nothing holds them whole unless
// a step asks for a bounded buffer (Request::BufferBody).
class Body {
 public:
  virtual ~Body() = default;
  // The next piece; an empty view at the end. The view stays valid until the next call.
  virtual Task<Result<std::string_view>> Read() = 0;
  // The total length when the sender declared it.
  virtual std::optional<std::uint64_t> Length() const = 0;
  // Whether Rewind can start the body again.
  virtual bool Replayable() const { return false; }
  // Starts the body again from its first byte; false when not replayable.
  virtual bool Rewind() { return false; }
  // Bytes handed out so far.
  virtual std::uint64_t Consumed() const = 0;
  // Makes a Read that waits for the sender (now or later) end with an error: the answer
  // is complete and the rest of the body is not wanted (a proxy whose upstream finished
  // a bidirectional stream). The connection may be closed for it.
  virtual void Cancel() {}
};

// Tells the steps of a request that its client went away while the request runs (an
// HTTP/2 stream reset by the client, or its connection closed), so that a step waiting
// on something else (a proxy waiting for its upstream) can give up at once. One watcher
// at a time. The callback runs on the request's thread, possibly inside the entry
// point's protocol code: it must only record the fact and schedule work, never resume
// a coroutine itself.
class ClientGone {
 public:
  bool gone() const { return gone_; }
  void Watch(void (*fn)(void*), void* arg) {
    fn_ = fn;
    arg_ = arg;
  }
  void Unwatch() { fn_ = nullptr; }
  // Called by the entry point (once; later calls do nothing).
  void Fire() {
    if (gone_) return;
    gone_ = true;
    if (auto* fn = std::exchange(fn_, nullptr)) fn(arg_);
  }

 private:
  bool gone_ = false;
  void (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
};

// Watches a request's ClientGone for the lifetime of the scope.
class ClientGoneWatch {
 public:
  ClientGoneWatch(ClientGone& g, void (*fn)(void*), void* arg) : g_(g) { g_.Watch(fn, arg); }
  ~ClientGoneWatch() { g_.Unwatch(); }
  ClientGoneWatch(const ClientGoneWatch&) = delete;
  ClientGoneWatch& operator=(const ClientGoneWatch&) = delete;

 private:
  ClientGone& g_;
};

struct Request {
  std::string method;
  std::string path;      // percent-decoded path, what rules match
  std::string raw_path;  // path as it goes on the wire (escaped)
  std::string query;     // raw query without "?", may be empty
  bool has_query = false;
  std::string host;      // Host header (or authority), with port when given
  int version = 11;      // 10 or 11 (HTTP/1.x), 20 for HTTP/2
  Headers headers;
  // Trailer fields that followed the body (chunked HTTP/1.1, HTTP/2 trailing HEADERS),
  // filled by the body reader: complete once Body::Read has returned the empty piece.
  Headers trailers;
  std::string remote_addr;  // "ip:port" of the client
  bool tls = false;
  std::string_view entry_point;
  Context ctx;
  RequestData* data = nullptr;  // never null on a request of the engine
  Body* body = nullptr;         // null when the request has no body
  ClientGone client_gone;       // fired by entry points that can tell (HTTP/2)
  std::chrono::steady_clock::time_point start;
  std::chrono::system_clock::time_point start_wall;

  // Path and query as sent upstream: raw_path, then "?" and the query when present.
  std::string RequestURI() const;
  // "http" or "https".
  std::string_view Scheme() const { return tls ? "https" : "http"; }
  // The client's IP without port.
  std::string_view ClientIP() const;

  // Makes the body replayable when it can be held in at most `limit` bytes: reads it
  // whole into memory (a body longer than the limit is left streaming and not
  // replayable; what was read is kept in front of the rest, nothing is lost). True
  // when the body is replayable afterwards (also when there is none).
  Task<Result<bool>> BufferBody(std::size_t limit);

  // Retry protocol between the retry middleware and the reverse proxy: while
  // `retry_pending` is set, a proxy that fails before anything reached the client sets
  // `proxy_failed` and writes nothing, so that the attempt can be repeated.
  bool retry_pending = false;
  bool proxy_failed = false;

  // Storage for a body that a step replaced (BufferBody).
  std::unique_ptr<Body> owned_body;
};

// Writes the answer to one request. WriteHeader may be called once (later calls are
// ignored); Write without WriteHeader sends 200. Header() may be changed until the
// status is written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Trailer fields sent after the body, where the answer can carry them (HTTP/2; a
  // chunked HTTP/1.1 body); null where it cannot. Filled until the handler returns.
  virtual Headers* Trailer() { return nullptr; }
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes (buffered; Flush pushes them to the client).
  virtual Task<Status> Write(std::string_view data) = 0;
  virtual Task<Status> Flush() = 0;
  // Status written so far, 0 before WriteHeader.
  virtual int status() const = 0;
  virtual std::uint64_t bytes_written() const = 0;
  // Whether status and headers have gone to the client (nothing can be taken back).
  virtual bool committed() const = 0;
  // The response cannot be completed (the upstream failed mid-body): the connection is
  // closed without ending the body, so the client sees the failure.
  virtual void Abort() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// A handler from a callable returning Task<void>.
using HandlerFn = std::function<Task<void>(ResponseWriter&, Request&)>;
HandlerPtr MakeHandler(HandlerFn fn);

// The middleware constructor shape: (context, next) -> handler. Called on every rebuild
// of the routers that use the middleware.
using MiddlewareConstructor =
    std::function<Result<HandlerPtr>(const Context& ctx, HandlerPtr next)>;

// Writes a plain-text error answer: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and a line break.
Task<void> WriteTextError(ResponseWriter& w, int status, std::string_view text);
// Writes `body` with the given status and content type.
Task<void> WriteBody(ResponseWriter& w, int status, std::string_view content_type,
                     std::string_view body);

// The standard reason phrase of a status ("Not Found"), or "" for an unknown one.
using ::ov::http::StatusText;

// Percent-decodes a path; nullopt when an escape is malformed.
std::optional<std::string> UnescapePath(std::string_view raw);
// Escapes a decoded path for the wire (keeps "/" and the characters RFC 3986 allows in
// a segment).
std::string EscapePath(std::string_view path);

}  // namespace ov::proxyengine
