// Client over libcurl: request preparation, the calling thread's side of a transfer,
// redirects and the mapping of curl's failures to errors.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/core/strconv.h"
#include "commons/pkg/httpclient/client.h"
#include "commons/pkg/httpclient/text.h"
#include "commons/pkg/httpclient/tls.h"
#include "commons/pkg/httpclient/transfer.h"
#include "commons/pkg/httpclient/worker.h"

namespace ov::httpclient {
namespace {

using internal::ErrnoText;
using internal::LowerFirst;
using internal::TlsMaterial;
using internal::ToLower;
using internal::Transfer;
using internal::Worker;

constexpr int kMaxRedirects = 10;
constexpr std::size_t kEasyPoolSize = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post", ...: the operation word of a request's errors.
std::string ErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = ToLower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// The URL with its password replaced by "***", for error texts.
std::string RedactUrl(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t auth_begin = scheme_end + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "***";
  out += url.substr(auth_begin + at);
  return out;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// A request URL taken apart.
struct Target {
  std::string url;
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;    // explicit or the scheme's default
};

// The scheme of a URL text as a URL parser reads it ("" when there is none).
std::string SchemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':' && i > 0) return ToLower(url.substr(0, i));
    return {};
  }
  return {};
}

Error UrlError(std::string_view op, std::string_view url, const Error& cause) {
  return Wrap(cause, std::string(op) + " " + Quote(RedactUrl(url)));
}

// Parses an absolute http(s) URL. `base`, when given, resolves a relative reference.
Result<Target> ParseTarget(std::string_view url, std::string_view op, const Target* base = nullptr) {
  UrlPtr u(curl_url());
  std::string text(url);
  if (base != nullptr) {
    curl_url_set(u.get(), CURLUPART_URL, base->url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  } else {
    std::string scheme = SchemeOf(url);
    if (scheme != "http" && scheme != "https") {
      return Unexpected(UrlError(op, url, Error("unsupported protocol scheme " + Quote(scheme),
                                                ErrorKind::kInvalidArgument)));
    }
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc == CURLUE_NO_HOST) {
    return Unexpected(UrlError(op, url, Error("http: no Host in request URL", ErrorKind::kInvalidArgument)));
  }
  if (rc != CURLUE_OK) {
    std::string why = ToLower(curl_url_strerror(rc));
    if (base != nullptr) {
      return Unexpected(UrlError(op, base->url,
                                 Error("failed to parse Location header " + Quote(url) + ": " + why,
                                       ErrorKind::kInvalidArgument)));
    }
    return Unexpected(
        Error("parse " + Quote(RedactUrl(url)) + ": " + why, ErrorKind::kInvalidArgument));
  }
  Target t;
  t.url = UrlPart(u.get(), CURLUPART_URL);
  t.scheme = ToLower(UrlPart(u.get(), CURLUPART_SCHEME));
  if (base != nullptr && t.scheme != "http" && t.scheme != "https") {
    return Unexpected(UrlError(op, t.url, Error("unsupported protocol scheme " + Quote(t.scheme),
                                                ErrorKind::kInvalidArgument)));
  }
  if (base == nullptr) t.url = text;  // keep the caller's spelling
  t.host = UrlPart(u.get(), CURLUPART_HOST);
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (t.host.empty()) {
    return Unexpected(UrlError(op, t.url, Error("http: no Host in request URL",
                                                ErrorKind::kInvalidArgument)));
  }
  return t;
}

std::string HostPort(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

// True when `sub` is `parent` or a subdomain of it (host names without ports).
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  std::string s = ToLower(sub);
  std::string p = ToLower(parent);
  if (s == p) return true;
  if (s.find_first_of(":%") != std::string::npos) return false;  // IPv6 literal
  return s.size() > p.size() && s.ends_with(p) && s[s.size() - p.size() - 1] == '.';
}

bool ValidMethod(std::string_view method) { return ValidHeaderName(method); }

bool BodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Redirect handling of one response: whether to follow it and how.
struct RedirectPlan {
  bool follow = false;
  std::string method;
  bool keep_body = false;
};

// One exchange of a request's redirect chain.
struct Hop {
  std::string method;
  Target target;
  Header header;
  const std::string* body = nullptr;  // fixed body, or nullptr
  BodyReader* reader = nullptr;       // streamed body, or nullptr
  std::string proxy;                  // "" : direct
  HttpVersion version = HttpVersion::kDefault;
};

RedirectPlan PlanRedirect(int status, const Header& header, const Hop& hop) {
  RedirectPlan plan;
  switch (status) {
    case 301:
    case 302:
    case 303:
      plan.follow = true;
      plan.method = (hop.method == "GET" || hop.method == "HEAD") ? hop.method : "GET";
      plan.keep_body = false;
      break;
    case 307:
    case 308:
      plan.follow = true;
      plan.method = hop.method;
      plan.keep_body = true;
      // A streamed body cannot be sent a second time: the 3xx is the answer.
      if (hop.reader != nullptr && hop.reader->Size().value_or(1) != 0) plan.follow = false;
      break;
    default:
      break;
  }
  // A 3xx without Location is an answer of its own.
  if (plan.follow && header.Get("Location").empty()) plan.follow = false;
  return plan;
}

class ClientImpl {
 public:
  ClientImpl(ClientOptions options, std::shared_ptr<const TlsMaterial> tls)
      : options_(std::move(options)),
        tls_(std::move(tls)),
        worker_(Worker::Settings{options_.thread_name, options_.max_idle_connections}) {}

  ~ClientImpl() {
    worker_.Stop();
    for (CURL* e : pool_) curl_easy_cleanup(e);
  }

  void Close() { worker_.Stop(); }

  Result<Response> Execute(const Context& ctx, Request req, ResponseSink* sink);

 private:
  Result<Response> RunHop(const Context& ctx, const Context& run_ctx, const Hop& hop,
                          const std::string& op, ResponseSink* sink);
  Status Configure(Transfer& t, const Hop& hop, const std::string& op);
  Error TransportError(const Transfer& t, const Hop& hop, const std::string& op) const;

  CURL* AcquireEasy() {
    {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        CURL* e = pool_.back();
        pool_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void ReleaseEasy(CURL* e) {
    curl_easy_reset(e);
    std::lock_guard lock(pool_mu_);
    if (pool_.size() < kEasyPoolSize) {
      pool_.push_back(e);
      return;
    }
    curl_easy_cleanup(e);
  }

  const ClientOptions options_;
  const std::shared_ptr<const TlsMaterial> tls_;
  std::mutex pool_mu_;
  std::vector<CURL*> pool_;  // reset easy handles, guarded by pool_mu_
  Worker worker_;
};

CURLcode SslContextCallback(CURL*, void* ssl_ctx, void* userdata) {
  static_cast<const TlsMaterial*>(userdata)->AddRootsTo(ssl_ctx);
  return CURLE_OK;
}

Status ClientImpl::Configure(Transfer& t, const Hop& hop, const std::string& op) {
  CURL* e = t.easy;
  const std::string& method = hop.method;
  curl_easy_setopt(e, CURLOPT_URL, hop.target.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Cancelling during a name lookup must not wait for the resolver thread.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_connection_timeout.count()));
  if (options_.disable_keep_alives) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }

  t.limits.connect = options_.connect_timeout;
  t.limits.tls = options_.tls_handshake_timeout;
  t.limits.response_header = options_.response_header_timeout;
  t.limits.tls_connection = hop.target.scheme == "https";
  if (options_.connect_timeout.count() > 0) {
    // curl's own limit covers connect and handshake together; ours end each phase
    // first, this one only backs them up.
    auto backstop = options_.connect_timeout + std::chrono::seconds(1);
    if (t.limits.tls_connection) backstop += options_.tls_handshake_timeout;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(backstop.count()));
  }

  // Method and body.
  const bool has_body = hop.reader != nullptr ||
                        (hop.body != nullptr && (!hop.body->empty() || BodyMethod(method)));
  if (has_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_off_t size = -1;  // chunked
    if (hop.reader != nullptr) {
      t.has_reader = true;
      t.up_eof = false;
      if (auto n = hop.reader->Size()) size = static_cast<curl_off_t>(*n);
    } else {
      t.fixed_body = hop.body;
      size = static_cast<curl_off_t>(hop.body->size());
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Header. curl adds some of its own unless told to leave them out ("Name:").
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, values] : hop.header) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;  // ours to set
    for (const std::string& v : values) append(v.empty() ? name + ";" : name + ": " + v);
  }
  if (!hop.header.Has("Accept")) append("Accept:");
  if (has_body && !hop.header.Has("Expect")) append("Expect:");
  if (has_body && !hop.header.Has("Content-Type")) append("Content-Type:");
  if (!hop.header.Has("User-Agent") && !options_.user_agent.empty()) {
    append("User-Agent: " + options_.user_agent);
  }
  t.headers.reset(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  t.auto_gzip = !options_.disable_compression && !hop.header.Has("Accept-Encoding") &&
                !hop.header.Has("Range") && method != "HEAD";
  if (t.auto_gzip) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }

  switch (hop.version) {
    case HttpVersion::kDefault:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
    case HttpVersion::kHttp1_1:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    case HttpVersion::kHttp2PriorKnowledge:
      if (!Http2Supported()) {
        return Unexpected(UrlError(op, hop.target.url,
                                   Error("http2: HTTP/2 is not supported by this build",
                                         ErrorKind::kInvalidArgument)));
      }
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                       static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      // libcurl 7.88 fails the second request on a reused prior-knowledge connection
      // ("error in the HTTP2 framing layer", whatever the server): h2c probes take a
      // connection of their own.
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      break;
  }

  // The empty text also keeps curl from reading proxies from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, hop.proxy.c_str());

  const long verify = options_.insecure_skip_verify ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (tls_->has_extra_roots()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &SslContextCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TlsMaterial*>(tls_.get()));
  }
  if (tls_->has_client_cert()) {
    // The material outlives every transfer of the client: no copy needed.
    curl_blob cert{const_cast<char*>(tls_->cert_pem().data()), tls_->cert_pem().size(),
                   CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(tls_->key_pem().data()), tls_->key_pem().size(),
                  CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (options_.connection_check) t.connection_check = &options_.connection_check;
  return Ok();
}



Error ClientImpl::TransportError(const Transfer& t, const Hop& hop, const std::string& op) const {
  const std::string& url = hop.target.url;
  const std::string& proxy = hop.proxy;
  const bool via_proxy = !proxy.empty();
  std::string dial_target = HostPort(hop.target.host, hop.target.port);
  if (via_proxy) {
    if (auto p = ParseTarget(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy,
                             op)) {
      dial_target = HostPort(p->host, p->port);
    }
  }
  const std::string proxy_prefix = via_proxy ? "proxyconnect tcp: " : "";
  auto make = [&](std::string text, ErrorKind kind) {
    return UrlError(op, url, Error(std::move(text), kind));
  };

  switch (t.failure) {
    case Transfer::Failure::kDialTimeout:
      return make(proxy_prefix + "dial tcp " + dial_target + ": i/o timeout",
                  ErrorKind::kDeadlineExceeded);
    case Transfer::Failure::kTlsTimeout:
      return make("net/http: TLS handshake timeout", ErrorKind::kDeadlineExceeded);
    case Transfer::Failure::kHeaderTimeout:
      return make("net/http: timeout awaiting response headers", ErrorKind::kDeadlineExceeded);
    case Transfer::Failure::kClosed:
      return make("http: client closed", ErrorKind::kUnavailable);
    case Transfer::Failure::kNone:
      break;
  }

  const std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(t.code);
  switch (t.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return make("dial tcp: lookup " + hop.target.host + ": no such host", ErrorKind::kUnavailable);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make(proxy_prefix + "dial tcp: lookup " + dial_target + ": no such host",
                  ErrorKind::kUnavailable);
    case CURLE_COULDNT_CONNECT: {
      if (t.check_error) {
        return UrlError(op, url, Wrap(*t.check_error, proxy_prefix + "dial tcp " + t.refused_address));
      }
      char* ip = nullptr;
      long port = 0;
      long os_errno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
      curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &port);
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
      std::string where = (ip != nullptr && *ip != '\0' && port != 0)
                              ? HostPort(ip, std::to_string(port))
                              : dial_target;
      std::string why = os_errno != 0 ? "connect: " + ErrnoText(static_cast<int>(os_errno))
                                      : LowerFirst(detail);
      return make(proxy_prefix + "dial tcp " + where + ": " + why, ErrorKind::kUnavailable);
    }
    case CURLE_OPERATION_TIMEDOUT:
      // curl's backstop ended the connect phase.
      return make(proxy_prefix + "dial tcp " + dial_target + ": i/o timeout",
                  ErrorKind::kDeadlineExceeded);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return make("tls: " + LowerFirst(detail), ErrorKind::kGeneric);
    case CURLE_GOT_NOTHING:
      return make("EOF", ErrorKind::kGeneric);
    case CURLE_PARTIAL_FILE:
      return make("unexpected EOF", ErrorKind::kGeneric);
    case CURLE_BAD_CONTENT_ENCODING:
      return make("gzip: invalid data: " + LowerFirst(detail), ErrorKind::kGeneric);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return make("unsupported protocol scheme " + Quote(hop.target.scheme), ErrorKind::kInvalidArgument);
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return make("http2: " + LowerFirst(detail), ErrorKind::kGeneric);
    case CURLE_WEIRD_SERVER_REPLY:
      return make("malformed HTTP response: " + LowerFirst(detail), ErrorKind::kGeneric);
    case CURLE_SEND_FAIL_REWIND:
      return make("net/http: cannot rewind body after connection loss", ErrorKind::kGeneric);
    case CURLE_PROXY:
      return make(proxy_prefix + LowerFirst(detail), ErrorKind::kUnavailable);
    default:
      return make(proxy_prefix.empty() ? LowerFirst(detail) : proxy_prefix + LowerFirst(detail),
                  ErrorKind::kGeneric);
  }
}

Result<Response> ClientImpl::RunHop(const Context& ctx, const Context& run_ctx, const Hop& hop,
                                    const std::string& op, ResponseSink* sink) {
  auto t = std::make_shared<Transfer>();
  t->easy = AcquireEasy();
  if (t->easy == nullptr) {
    return Unexpected(UrlError(op, hop.target.url, Error("curl: out of memory")));
  }
  struct Release {
    ClientImpl* self;
    CURL* easy;
    ~Release() { self->ReleaseEasy(easy); }
  } release{this, t->easy};

  t->streaming = sink != nullptr;
  OV_RETURN_IF_ERROR(Configure(*t, hop, op));
  internal::InstallCallbacks(t.get());

  if (!worker_.Submit(t)) {
    return Unexpected(UrlError(op, hop.target.url, Error("http: client closed", ErrorKind::kUnavailable)));
  }
  // Runs at once when the context has already ended.
  CancelRegistration on_cancel = run_ctx.OnCancel([this, t] { worker_.Abort(t); });

  // The calling thread's side: feed the upload, hand the body to the sink, wait.
  std::optional<Error> local_error;  // from the reader or the sink; ends the transfer
  bool reader_failed = false;
  bool head_seen = false;
  bool discard = false;  // a redirect that is followed: its body is dropped
  std::uint64_t uploaded = 0;
  const std::optional<std::uint64_t> upload_size =
      hop.reader != nullptr ? hop.reader->Size() : std::nullopt;
  std::string chunk;
  auto fail = [&](Error e, std::unique_lock<std::mutex>& lk) {
    local_error = std::move(e);
    lk.unlock();
    worker_.Abort(t);
    lk.lock();
  };

  std::unique_lock lk(t->mu);
  for (;;) {
    if (t->has_reader && !local_error && !t->up_eof && !t->done &&
        t->up_buf.size() - t->up_off < Transfer::kUploadLowWater) {
      lk.unlock();
      chunk.resize(Transfer::kUploadChunk);
      Result<std::size_t> n = hop.reader->Read(std::span<char>(chunk.data(), chunk.size()));
      lk.lock();
      if (!n) {
        reader_failed = true;
        fail(n.error(), lk);
        continue;
      }
      t->up_buf.erase(0, t->up_off);
      t->up_off = 0;
      t->up_buf.append(chunk.data(), std::min(*n, chunk.size()));
      uploaded += *n;
      if (*n == 0 || (upload_size && uploaded >= *upload_size)) t->up_eof = true;
      if (t->send_paused) {
        lk.unlock();
        worker_.Resume(t);
        lk.lock();
      }
      continue;
    }
    if (sink != nullptr && t->head_ready && !head_seen) {
      head_seen = true;
      // The worker no longer touches `head` once it is published.
      const Response& head = t->head;
      lk.unlock();
      discard = options_.follow_redirects && PlanRedirect(head.status_code, head.header, hop).follow;
      if (!discard && !local_error) {
        Response copy = head;
        copy.url = hop.target.url;
        if (Status s = sink->OnHead(copy); !s) {
          lk.lock();
          fail(s.error(), lk);
          continue;
        }
      }
      lk.lock();
      continue;
    }
    if (sink != nullptr && head_seen && !t->down_buf.empty()) {
      chunk.clear();
      chunk.swap(t->down_buf);
      const bool paused = t->recv_paused;
      lk.unlock();
      if (paused) worker_.Resume(t);
      if (!discard && !local_error) {
        if (Status s = sink->OnData(chunk); !s) {
          lk.lock();
          fail(s.error(), lk);
          continue;
        }
      }
      lk.lock();
      continue;
    }
    if (t->done) break;
    t->cv.wait(lk);
  }
  const bool head_ready = t->head_ready;
  lk.unlock();
  on_cancel.Reset();

  if (local_error) {
    if (reader_failed) return Unexpected(UrlError(op, hop.target.url, *local_error));
    return Unexpected(*local_error);
  }
  if (t->aborted) {
    if (std::optional<Error> err = ctx.Err()) return Unexpected(UrlError(op, hop.target.url, *err));
    // Only the client's own time-out ended the run context.
    std::string text = head_ready
                           ? "context deadline exceeded (Client.Timeout or context cancellation "
                             "while reading body)"
                           : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                             "headers)";
    return Unexpected(UrlError(op, hop.target.url, Error(text, ErrorKind::kDeadlineExceeded)));
  }
  if (t->failure != Transfer::Failure::kNone || t->code != CURLE_OK) {
    return Unexpected(TransportError(*t, hop, op));
  }
  if (!head_ready || t->head.status_code == 0) {
    return Unexpected(UrlError(op, hop.target.url, Error("malformed HTTP response")));
  }
  Response resp = std::move(t->head);
  resp.body = std::move(t->body);
  resp.url = hop.target.url;
  return resp;
}

Result<Response> ClientImpl::Execute(const Context& ctx, Request req, ResponseSink* sink) {
  if (req.method.empty()) req.method = "GET";
  const std::string op = ErrorOp(req.method);
  if (!ValidMethod(req.method)) {
    return Unexpected(Error("net/http: invalid method " + Quote(req.method), ErrorKind::kInvalidArgument));
  }
  OV_ASSIGN_OR_RETURN(Target target, ParseTarget(req.url, op));
  for (const auto& [name, values] : req.header) {
    if (!ValidHeaderName(name)) {
      return Unexpected(UrlError(op, req.url, Error("net/http: invalid header field name " + Quote(name),
                                                    ErrorKind::kInvalidArgument)));
    }
    for (const std::string& v : values) {
      if (!ValidHeaderValue(v)) {
        return Unexpected(UrlError(op, req.url, Error("net/http: invalid header field value for " + Quote(name),
                                                      ErrorKind::kInvalidArgument)));
      }
    }
  }
  if (std::optional<Error> err = ctx.Err()) return Unexpected(UrlError(op, req.url, *err));

  // The client's overall time-out is a deadline on a child of the caller's context.
  Context run_ctx = ctx;
  CancelFunc stop_timer;
  if (options_.timeout.count() > 0) std::tie(run_ctx, stop_timer) = WithTimeout(ctx, options_.timeout);
  struct StopTimer {
    CancelFunc& f;
    ~StopTimer() { f(); }
  } stop_timer_guard{stop_timer};

  Hop hop;
  hop.method = req.method;
  hop.target = std::move(target);
  hop.header = std::move(req.header);
  hop.reader = req.body_reader.get();
  if (hop.reader == nullptr) hop.body = &req.body;
  hop.proxy = req.proxy.value_or(options_.proxy);
  hop.version = req.http_version.value_or(options_.http_version);

  for (int redirects = 0;; ++redirects) {
    OV_ASSIGN_OR_RETURN(Response resp, RunHop(ctx, run_ctx, hop, op, sink));
    if (!options_.follow_redirects) return resp;
    RedirectPlan plan = PlanRedirect(resp.status_code, resp.header, hop);
    if (!plan.follow) {
      // A 3xx answer that is not followed still goes to the sink.
      return resp;
    }
    const std::string location = resp.header.Get("Location");
    OV_ASSIGN_OR_RETURN(Target next, ParseTarget(location, op, &hop.target));
    if (redirects + 1 > kMaxRedirects) {
      return Unexpected(UrlError(op, next.url, Error("stopped after 10 redirects")));
    }
    // Credentials stay with the host they were meant for and its subdomains.
    if (!IsDomainOrSubdomain(next.host, hop.target.host)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        hop.header.Del(name);
      }
    }
    hop.method = plan.method;
    hop.target = std::move(next);
    if (!plan.keep_body) {
      hop.body = nullptr;
      hop.reader = nullptr;
    }
  }
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
  ~CurlClient() override { impl_->Close(); }

  Result<Response> Do(const Context& ctx, Request request) override {
    std::shared_ptr<ClientImpl> impl = impl_;
    return impl->Execute(ctx, std::move(request), nullptr);
  }
  Result<Response> Stream(const Context& ctx, Request request, ResponseSink& sink) override {
    std::shared_ptr<ClientImpl> impl = impl_;
    return impl->Execute(ctx, std::move(request), &sink);
  }

 private:
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace

Result<std::unique_ptr<Client>> NewClient(ClientOptions options) {
  GlobalInit();
  OV_ASSIGN_OR_RETURN(std::shared_ptr<const TlsMaterial> tls, TlsMaterial::Load(options));
  auto impl = std::make_shared<ClientImpl>(std::move(options), std::move(tls));
  return std::unique_ptr<Client>(std::make_unique<CurlClient>(std::move(impl)));
}

bool Http2Supported() {
  GlobalInit();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return (info->features & CURL_VERSION_HTTP2) != 0;
}

}  // namespace ov::httpclient
