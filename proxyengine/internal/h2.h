// HTTP/2 and TLS on both sides of the engine (io_h2_server.cc, io_h2_client.cc,
// io_tls.cc), behind plain declarations for the HTTP/1.1 units. Included by io_*.cc only.
//
// Threading: like everything of the I/O layer, an HTTP/2 session (server or client) and
// all its streams live on one I/O thread; nothing here takes a lock on the request path.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "proxyengine/dynamic_config.h"
#include "proxyengine/internal/io_common.h"

namespace ov::proxyengine::internal {

// ---- parsing shared by the HTTP/1.1 and HTTP/2 entry points (io_server.cc)

// Splits a request-target into path and query (an absolute-form target gives its
// authority as host); false when it is malformed.
bool ParseTarget(std::string_view target, Request& r);
// Whether the percent-encoded characters of a raw path are allowed by the settings.
bool EncodedCharactersAllowed(std::string_view raw, const EncodedCharacters& ec);
// "ip:port" ("[ip]:port" for IPv6) of an endpoint, IPv4-mapped addresses unmapped.
std::string EndpointText(const tcp::endpoint& ep);

// ---- the server side

// Lets an entry point shut an HTTP/2 connection down gracefully (from its thread).
class H2ServerControl {
 public:
  virtual ~H2ServerControl() = default;
  // Sends GOAWAY: running streams finish, no new stream is accepted, then the
  // connection closes.
  virtual void GoAway() = 0;
};

// What an HTTP/2 server session needs of its entry-point connection. The pointers stay
// valid until ServeH2 returns.
struct H2ServerConn {
  Stream* stream = nullptr;
  FlatBuffer* rbuf = nullptr;  // bytes already read (the preface, for h2c)
  ThreadState* ts = nullptr;
  Deadline* deadline = nullptr;  // closes the socket when it passes (idle connections)
  RequestHandler* handler = nullptr;
  const EntryPoint* config = nullptr;
  std::string_view entry_point;
  std::string remote;
  bool tls = false;
  const std::atomic<bool>* draining = nullptr;
  // Where the session registers itself while it runs (null afterwards).
  H2ServerControl** control = nullptr;
};

// The client connection preface of HTTP/2 ("PRI * HTTP/2.0...").
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves HTTP/2 on the connection until it ends.
Task<void> ServeH2(H2ServerConn conn);

// ---- the upstream side

struct TlsClientContext;  // io_tls.cc

// The settings of a servers transport as the upstream clients use them.
struct Transport {
  Duration dial_timeout{};
  Duration response_header_timeout{};
  Duration idle_conn_timeout{};
  Duration read_idle_timeout{};  // HTTP/2: ping a connection that was silent so long
  Duration ping_timeout{};       // HTTP/2: close it when the ping is not answered in time
  std::size_t max_idle = 200;
  bool disable_http2 = false;
  // TLS towards "https" servers: verification settings and the client context built
  // from them (null when the transport cannot do TLS; its error then says why).
  std::string server_name;
  std::shared_ptr<const TlsClientContext> tls;
  std::string tls_error;
};

// Where a proxy sends its requests.
struct UpstreamTarget {
  std::string url;
  std::string host;  // without brackets
  int port = 0;
  std::string host_header;  // "host:port" as sent in Host / :authority
  std::string base_path;
  std::string pool_key;
  bool tls = false;  // "https"
  std::optional<tcp::endpoint> endpoint;  // when host is an address
  std::shared_ptr<const Transport> transport;
  bool pass_host_header = false;
  Duration flush_interval{};
};

// A reverse proxy that speaks HTTP/2 to its server: with prior knowledge ("h2c") or, for
// "https", when TLS negotiates "h2" (HTTP/1.1 over TLS otherwise).
HandlerPtr NewH2ReverseProxy(UpstreamTarget target);
// An HTTP/1.1 reverse proxy (io_upstream.cc).
HandlerPtr NewHttp1ReverseProxy(UpstreamTarget target);

// Closes the thread's HTTP/2 upstream connections (when the pool stops).
void CloseH2Clients(ThreadState* ts);

// Dials a TCP connection to the target within the transport's dial timeout; with TLS
// also handshakes, offering `alpn` ("h2,http/1.1" style list, empty: none). The
// negotiated protocol is stored in `negotiated`.
Task<Status> DialUpstream(const UpstreamTarget& t, tcp::socket& socket, Stream& stream,
                          Deadline& deadline, std::string_view alpn, std::string* negotiated);

// ---- TLS (io_tls.cc)

// Handshakes as a server with the named TLS options ("default" when empty or unknown)
// and puts the TLS layer on `stream`; returns the protocol ALPN selected ("" for none).
Task<Result<std::string>> TlsServerHandshake(TlsManager& m, std::string_view options, tcp::socket& socket,
                                             Stream& stream);
// Handshakes as a client on a connected socket and puts the TLS layer on `stream`.
Task<Status> TlsClientHandshake(const TlsClientContext& ctx, tcp::socket& socket, Stream& stream,
                                const std::string& server_name, std::string_view alpn,
                                std::string* negotiated);

// Builds the client context of a servers transport (root CAs, verification off).
Result<std::shared_ptr<const TlsClientContext>> NewTlsClientContext(
    const std::vector<std::string>& root_cas, bool insecure_skip_verify);

}  // namespace ov::proxyengine::internal
