// HTTP client.
//
// Client sends HTTP/1.1 and HTTP/2 requests and returns the final response after
// following redirects. Do() collects the whole body; Stream() hands the body to a
// ResponseSink piece by piece. Time limits: the connect, TLS-handshake and
// response-header time-outs of the client's options, its overall time-out, and the
// request's Context (cancelling it aborts a transfer in flight).
//
// Errors read like the requests that failed: `Get "https://host/path": <cause>`, with
// the cause in the usual network wording ("context canceled", "context deadline
// exceeded", "net/http: timeout awaiting response headers", "net/http: TLS handshake
// timeout", "dial tcp 127.0.0.1:80: connect: connection refused", ...). Kinds:
// kCanceled for a cancelled context; kDeadlineExceeded for a passed deadline or any
// time-out of the client; kUnavailable when no connection could be made (name not
// resolved, refused, unreachable); kInvalidArgument for a request that cannot be sent
// (bad URL, method or header); kGeneric for everything else. A password in the URL is
// shown as "***".
//
// Thread-safety: a Client may be used by any number of threads at once. Destroying it
// while calls are running fails those calls with "http: client closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/httpclient/header.h"
#include "commons/pkg/core/http_status.h"

namespace ov::httpclient {

// A request body produced while it is sent. Read() runs on the thread that called
// Do()/Stream(); it may block, but should honour the request's context itself, since
// the client cannot interrupt it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Copies up to out.size() bytes of the body into `out`; 0 marks the end of the body.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
  // The body's length when known in advance (sent as Content-Length; the body must then
  // have exactly this length); nullopt sends the body chunked.
  virtual std::optional<std::uint64_t> Size() const { return std::nullopt; }
};

enum class HttpVersion {
  kDefault,                 // HTTP/2 when the server offers it over TLS, else HTTP/1.1
  kHttp1_1,                 // HTTP/1.1 only
  kHttp2PriorKnowledge,     // HTTP/2 without upgrade, also over plain TCP ("h2c")
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body, unless `body_reader` is set. POST, PUT and PATCH always send a body
  // (Content-Length: 0 when empty); other methods send one only when it is not empty.
  std::string body;
  std::unique_ptr<BodyReader> body_reader;
  // Proxy URL for this request ("http://user:pass@proxy:3128"); the empty text goes
  // direct. Unset: the client's proxy.
  std::optional<std::string> proxy;
  // Unset: the client's version.
  std::optional<HttpVersion> http_version;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1", "HTTP/2.0"
  Header header;       // canonical names; without Content-Encoding/-Length once decoded
  std::string body;    // the decoded body (Do only)
  // The Content-Length the server announced, -1 when unknown or when the body was
  // decoded.
  std::int64_t content_length = -1;
  // True when the body arrived gzip-compressed and was decoded.
  bool uncompressed = false;
  // The URL of the final request, after redirects.
  std::string url;
};

// Receives the body of a streamed response. Its methods run on the thread that called
// Stream(); an error returned by either aborts the transfer and becomes Stream()'s error.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once with the final response's status line and header, before any body.
  virtual Status OnHead(const Response& head) {
    (void)head;
    return Ok();
  }
  // Called with consecutive pieces of the decoded body.
  virtual Status OnData(std::string_view data) = 0;
};

struct ClientOptions {
  // Time allowed for resolving the host and opening the TCP connection; 0: no limit.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Time allowed for the TLS handshake once the TCP connection is open; 0: no limit.
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // Time allowed between the request being fully written and the response's header
  // having arrived; 0: no limit.
  std::chrono::milliseconds response_header_timeout{0};
  // Time allowed for the whole exchange, redirects and body included; 0: no limit.
  std::chrono::milliseconds timeout{0};

  // Proxy URL for every request ("http://proxy:3128"); empty: direct. The proxy
  // variables of the environment are not consulted.
  std::string proxy;

  // Server certificates are verified against the system's trusted roots plus the
  // certificates of these PEM files.
  std::vector<std::string> trusted_ca_files;
  // Client certificate and key for mutual TLS, as PEM files or PEM text (text wins).
  std::string client_cert_file;
  std::string client_key_file;
  std::string client_cert_pem;
  std::string client_key_pem;
  // Accept any server certificate and host name. For tests and explicit opt-in only.
  bool insecure_skip_verify = false;

  HttpVersion http_version = HttpVersion::kDefault;
  // Ask for gzip and decode it (not done when the request sets Accept-Encoding or Range).
  bool disable_compression = false;
  // Every request on a new connection that is closed afterwards.
  bool disable_keep_alives = false;
  // Follow up to 10 redirects (301, 302, 303, 307, 308); false returns the 3xx response.
  bool follow_redirects = true;
  // Idle connections kept for reuse, and how long one may stay idle.
  int max_idle_connections = 100;
  std::chrono::seconds idle_connection_timeout{90};
  // Sent as User-Agent unless the request sets one; empty: none.
  std::string user_agent;

  // Called with the IP address of every connection the client opens (the proxy's when
  // a proxy is used); an error refuses the connection and becomes the request's error.
  // Runs on the client's worker thread: it must be quick and must not block.
  std::function<Status(std::string_view ip)> connection_check;

  // Name of the client's worker thread (at most 15 bytes).
  std::string thread_name = "ov-httpclient";
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends the request and returns the final response with its whole body.
  virtual Result<Response> Do(const Context& ctx, Request request) = 0;

  // Sends the request and streams the final response's body into `sink`; the returned
  // response has an empty body. A 3xx response that is followed never reaches the sink.
  virtual Result<Response> Stream(const Context& ctx, Request request, ResponseSink& sink) = 0;
};

// A client over libcurl. Fails when a trusted CA file or the client certificate
// cannot be read.
Result<std::unique_ptr<Client>> NewClient(ClientOptions options = {});

// True when this build can speak HTTP/2, including h2c with prior knowledge.
bool Http2Supported();

// The standard reason phrase of a status ("Not Found"), or "" for an unknown one.
using ::ov::http::StatusText;

}  // namespace ov::httpclient
