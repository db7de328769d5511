// TLS for entry points and upstreams on OpenSSL 3 (through Asio's SSL stream): the
// certificate stores and options of the dynamic configuration compiled into server
// contexts (certificate picked per connection from the SNI name, default certificate,
// versions, cipher suites, curves, client authentication, strict SNI, ALPN), swapped in
// whole on every configuration so that open connections keep what they negotiated; and
// the client contexts of the servers transports.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>

#include <fstream>
#include <mutex>
#include <sstream>

#include "proxyengine/internal/h2.h"
#include "proxyengine/internal/snapshot.h"

namespace ov::proxyengine::internal {

namespace ssl = asio::ssl;

// Pairs an SSL stream over a socket owned elsewhere with a type-erased shared reference. The
// server handshake puts its ServerContext in keep, so the context and the certificate table its
// callbacks use stay alive while the connection exists; client connections leave keep null.
struct TlsConn {
  TlsConn(tcp::socket& s, ssl::context& c, std::shared_ptr<const void> k)
      : stream(s, c), keep(std::move(k)) {}
  ssl::stream<tcp::socket&> stream;
  std::shared_ptr<const void> keep;  // the context the session came from
};

// Frees a connection that the handshake functions below allocate with new and hand to stream.tls.
void DeleteTlsConn(TlsConn* t) noexcept { delete t; }

// Completes with whatever decrypted bytes are ready, which may be fewer than the buffer holds. The
// callback gets the error and the byte count.
void TlsReadSome(TlsConn& t, asio::mutable_buffer b, IoCallback cb) {
  t.stream.async_read_some(b, std::move(cb));
}

// asio::async_write keeps writing until every buffer in the span is sent or an error occurs. The
// buffers must stay valid until the callback runs.
void TlsWrite(TlsConn& t, std::span<const asio::const_buffer> b, IoCallback cb) {
  asio::async_write(t.stream, b, std::move(cb));
}

namespace {

// Appends the text of the oldest queued OpenSSL error, for example "unusable cipher suites:
// error:...". It then clears the whole queue, so the next call does not report an error left over
// from an earlier failure.
std::string OpenSslError(std::string_view what) {
  std::string out(what);
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// A certificate with its key and chain, and the names it serves.
struct CertEntry {
  // The leaf certificate; chain holds any further certificates that follow it in the same PEM
  // input.
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<STACK_OF(X509), ChainFree> chain;
  std::vector<std::string> names;  // lower case; "*.example.com" for wildcards
};

// A value that starts with "-----BEGIN" is returned as inline PEM; anything else is opened as a
// file path. Only a failed open sets *error, and *error is never cleared, so each caller passes an
// empty string. An empty file yields an empty result that later PEM parsing rejects.
std::string ReadFileOrPem(const std::string& v, std::string* error) {
  if (v.starts_with("-----BEGIN")) return v;
  std::ifstream in(v, std::ios::binary);
  if (!in) {
    *error = "open " + v + ": no such file or directory";
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each byte is cast to unsigned char so bytes above 0x7F never reach tolower as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses the first PEM certificate as the leaf and the rest as its chain, loads the key, checks
// that the key matches, and collects the names the certificate serves. Any failure returns an
// error and discards the partial entry.
Result<std::shared_ptr<CertEntry>> LoadCert(const std::string& cert_file, const std::string& key_file) {
  std::string err;
  std::string cert_pem = ReadFileOrPem(cert_file, &err);
  if (!err.empty()) return Unexpected(Error("unable to read certificate: " + err));
  std::string key_pem = ReadFileOrPem(key_file, &err);
  if (!err.empty()) return Unexpected(Error("unable to read key: " + err));
  auto e = std::make_shared<CertEntry>();
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                               &BIO_free);
  e->cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!e->cert) return Unexpected(Error(OpenSslError("tls: failed to find any PEM data in certificate input")));
  e->chain.reset(sk_X509_new_null());
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) sk_X509_push(e->chain.get(), extra);
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                               &BIO_free);
  e->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!e->key) return Unexpected(Error(OpenSslError("tls: failed to find any PEM data in key input")));
  // X509_check_private_key returns 1 only when the key belongs to the certificate's public key.
  if (X509_check_private_key(e->cert.get(), e->key.get()) != 1) {
    return Unexpected(Error(OpenSslError("tls: private key does not match public key")));
  }
  // Names: the DNS subject alternative names, else the common name.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(e->cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      if (gn->type == GEN_DNS) {
        const auto* s = gn->d.dNSName;
        e->names.push_back(Lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                                  static_cast<std::size_t>(ASN1_STRING_length(s)))));
      } else if (gn->type == GEN_IPADD) {
        const auto* s = gn->d.iPAddress;
        const unsigned char* p = ASN1_STRING_get0_data(s);
        int len = ASN1_STRING_length(s);
        error_code ec;
        // Only 4-byte (IPv4) and 16-byte (IPv6) addresses are taken; entries of any other length
        // are skipped.
        if (len == 4) {
          e->names.push_back(asio::ip::address_v4({p[0], p[1], p[2], p[3]}).to_string());
        } else if (len == 16) {
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), p, 16);
          e->names.push_back(asio::ip::address_v6(b).to_string());
        }
      }
    }
    GENERAL_NAMES_free(sans);
  }
  // The common name is used only when no DNS or IP entry was found. Text longer than the
  // zero-filled 256-byte buffer is cut to fit.
  if (e->names.empty()) {
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(e->cert.get()), NID_commonName, cn, sizeof(cn)) > 0) {
      e->names.push_back(Lower(cn));
    }
  }
  return e;
}

// The self-signed certificate served when a store has no default certificate.
std::shared_ptr<CertEntry> GeneratedDefaultCert() {
  // Built once per process under call_once and shared by every table. If key generation fails,
  // entry stays null and every later call returns null, because call_once does not run again after
  // the lambda returns normally. SelectCert then aborts handshakes that match no name.
  static std::once_flag once;
  static std::shared_ptr<CertEntry> entry;
  std::call_once(once, [] {
    auto e = std::make_shared<CertEntry>();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return;
    e->key.reset(key);
    X509* x = X509_new();
    e->cert.reset(x);
    // Version value 2 means X.509 v3. The serial is the current time in seconds, and the
    // certificate is valid from now for 365 days.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("PROXY ENGINE DEFAULT CERT"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    // An empty chain, not a null one, so it can be passed to SSL_use_cert_and_key like any loaded
    // entry.
    e->chain.reset(sk_X509_new_null());
    entry = std::move(e);
  });
  return entry;
}

// Certificates by the names they serve.
struct CertTable {
  std::map<std::string, std::shared_ptr<CertEntry>, std::less<>> exact;
  std::shared_ptr<CertEntry> fallback;  // the store's default certificate
  bool generated_fallback = false;

  void Add(const std::shared_ptr<CertEntry>& e) {
    // A certificate with several names gets one map entry per name, and every entry points at the
    // same shared CertEntry.
    for (const auto& n : e->names) exact.emplace(n, e);  // the first one for a name wins
  }
  // Tries the lower-cased name exactly, then a wildcard over its first label only. For
  // "api.example.com" it looks up "*.example.com"; for "a.b.example.com" it looks up
  // "*.b.example.com", so a wildcard never covers two labels. An empty name returns null and
  // leaves the default certificate to the caller.
  const CertEntry* Find(std::string_view sni) const {
    if (sni.empty()) return nullptr;
    std::string name = Lower(sni);
    if (auto it = exact.find(name); it != exact.end()) return it->second.get();
    auto dot = name.find('.');
    if (dot != std::string::npos) {
      if (auto it = exact.find("*" + name.substr(dot)); it != exact.end()) return it->second.get();
    }
    return nullptr;
  }
};

// Maps the configuration's version names to OpenSSL protocol versions. It returns -1 for any other
// name, and BuildServerContext rejects that value.
int VersionOf(std::string_view v) {
  if (v == "VersionTLS10") return TLS1_VERSION;
  if (v == "VersionTLS11") return TLS1_1_VERSION;
  if (v == "VersionTLS12") return TLS1_2_VERSION;
  if (v == "VersionTLS13") return TLS1_3_VERSION;
  return -1;
}

// The configuration's cipher-suite names and their OpenSSL names; TLS 1.3 suites carry
// the same names in both.
std::string_view OpenSslCipher(std::string_view name, bool* tls13) {
  static constexpr std::pair<std::string_view, std::string_view> kSuites[] = {
      {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  // Linear scan. It sets *tls13 because OpenSSL takes TLS 1.3 suites in a separate list, and it
  // returns an empty view for unknown names. Names with and without the _SHA256 suffix map to the
  // same ChaCha20 suite.
  for (const auto& [go, ossl] : kSuites) {
    if (go == name) {
      *tls13 = go.starts_with("TLS_AES_") || go.starts_with("TLS_CHACHA20_");
      return ossl;
    }
  }
  return {};
}

// Accepts both spellings of each NIST curve and returns the OpenSSL group name, so "secp384r1" and
// "CurveP384" both give "P-384". Any other name gives an empty view.
std::string_view OpenSslCurve(std::string_view name) {
  if (name == "CurveP256" || name == "secp256r1") return "P-256";
  if (name == "CurveP384" || name == "secp384r1") return "P-384";
  if (name == "CurveP521" || name == "secp521r1") return "P-521";
  if (name == "X25519") return "X25519";
  return {};
}

// One compiled TLS options entry.
struct ServerContext {
  ssl::context ctx{ssl::context::tls_server};
  std::shared_ptr<const CertTable> certs;
  bool sni_strict = false;
  std::string alpn;  // wire format
};

// The OpenSSL certificate callback runs during each handshake after the ClientHello is parsed, so
// the SNI name is available. It returns 1 to continue and 0 to abort. With sni_strict set, a
// missing or unknown name aborts the handshake; otherwise the store's default certificate is
// served. The final argument 1 replaces any certificate already set on the connection.
int SelectCert(SSL* s, void* arg) {
  auto* sc = static_cast<ServerContext*>(arg);
  const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
  const CertEntry* e = sc->certs->Find(sni != nullptr ? sni : "");
  if (e == nullptr) {
    if (sc->sni_strict) return 0;
    e = sc->certs->fallback.get();
    if (e == nullptr) return 0;
  }
  return SSL_use_cert_and_key(s, e->cert.get(), e->key.get(), e->chain.get(), 1) == 1 ? 1 : 0;
}

// SSL_select_next_proto picks the first protocol in the server's list that the client also
// offered, so the server's order decides. When there is no overlap, NOACK lets the handshake go on
// without ALPN, and TlsServerHandshake then returns an empty string.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* sc = static_cast<ServerContext*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(sc->alpn.data()),
                            static_cast<unsigned>(sc->alpn.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A verify callback that returns 1 for every certificate, so chain errors are ignored. It serves
// the modes that ask for a client certificate without checking it.
int AcceptAnyClientCert(int, X509_STORE_CTX*) { return 1; }

// Puts a length byte before each protocol. Empty names and names over 255 bytes are dropped
// because the length must be nonzero and fit in one byte. Example: {"h2","http/1.1"} becomes
// "\x02h2\x08http/1.1", 12 bytes.
std::string AlpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// Any invalid option returns an error, and the half-built context is discarded with the shared
// pointer. The minimum version defaults to TLS 1.2; a maximum is set only when one is configured.
Result<std::shared_ptr<ServerContext>> BuildServerContext(const TlsOptions& o,
                                                          std::shared_ptr<const CertTable> certs) {
  auto sc = std::make_shared<ServerContext>();
  SSL_CTX* ctx = sc->ctx.native_handle();
  sc->certs = std::move(certs);
  sc->sni_strict = o.sni_strict;
  // Turns off renegotiation and makes the server's cipher order win over the client's.
  // RELEASE_BUFFERS frees a connection's read and write buffers while it is idle.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  int min = TLS1_2_VERSION;
  if (!o.min_version.empty()) {
    min = VersionOf(o.min_version);
    if (min < 0) return Unexpected(Error("invalid TLS minimum version: " + o.min_version));
  }
  SSL_CTX_set_min_proto_version(ctx, min);
  if (!o.max_version.empty()) {
    int max = VersionOf(o.max_version);
    if (max < 0) return Unexpected(Error("invalid TLS maximum version: " + o.max_version));
    SSL_CTX_set_max_proto_version(ctx, max);
  }
  // OpenSSL configures TLS 1.2-and-earlier ciphers and TLS 1.3 suites through separate calls, so
  // the names are split into two lists. A list left empty keeps OpenSSL's defaults for its
  // versions. Example: TLS_AES_128_GCM_SHA256 goes to list13, and
  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 goes to list12 as ECDHE-RSA-AES128-GCM-SHA256.
  if (!o.cipher_suites.empty()) {
    std::string list12, list13;
    for (const auto& name : o.cipher_suites) {
      bool tls13 = false;
      auto ossl = OpenSslCipher(name, &tls13);
      if (ossl.empty()) return Unexpected(Error("invalid CipherSuite: " + name));
      std::string& list = tls13 ? list13 : list12;
      if (!list.empty()) list += ':';
      list += ossl;
    }
    if (!list12.empty() && SSL_CTX_set_cipher_list(ctx, list12.c_str()) != 1) {
      return Unexpected(Error(OpenSslError("unusable cipher suites")));
    }
    if (!list13.empty() && SSL_CTX_set_ciphersuites(ctx, list13.c_str()) != 1) {
      return Unexpected(Error(OpenSslError("unusable TLS 1.3 cipher suites")));
    }
  }
  // The groups are joined with colons in the configured order; ["X25519","CurveP256"] gives
  // "X25519:P-256".
  if (!o.curve_preferences.empty()) {
    std::string groups;
    for (const auto& c : o.curve_preferences) {
      auto g = OpenSslCurve(c);
      if (g.empty()) return Unexpected(Error("invalid CurveID in curvePreferences: " + c));
      if (!groups.empty()) groups += ':';
      groups += g;
    }
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
      return Unexpected(Error(OpenSslError("unusable curve preferences")));
    }
  }
  if (o.client_auth) {
    const auto& ca = *o.client_auth;
    // Each CA certificate goes into the verify store, and its subject name goes into the list sent
    // to clients in the certificate request. names is freed on every error return; on success
    // SSL_CTX_set_client_CA_list takes it.
    if (!ca.ca_files.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (const auto& f : ca.ca_files) {
        std::string err;
        std::string pem = ReadFileOrPem(f, &err);
        if (!err.empty()) {
          sk_X509_NAME_pop_free(names, X509_NAME_free);
          return Unexpected(Error("invalid clientAuth.caFiles: " + err));
        }
        std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &BIO_free);
        int n = 0;
        while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
          // X509_STORE_add_cert takes its own reference, so x is freed right after.
          X509_STORE_add_cert(store, x);
          sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
          X509_free(x);
          ++n;
        }
        ERR_clear_error();
        // A file that parses to no certificate at all is rejected, after the end-of-input error
        // has been cleared.
        if (n == 0) {
          sk_X509_NAME_pop_free(names, X509_NAME_free);
          return Unexpected(Error("invalid clientAuth.caFiles: no certificate in " + f));
        }
      }
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    // An empty type or "NoClientCert" leaves verification unset, so no client certificate is
    // requested. The two Verify modes rely on OpenSSL's default chain check against the store
    // filled above.
    const std::string& type = ca.client_auth_type;
    if (type == "RequestClientCert") {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &AcceptAnyClientCert);
    } else if (type == "RequireAnyClientCert") {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &AcceptAnyClientCert);
    } else if (type == "VerifyClientCertIfGiven") {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else if (type == "RequireAndVerifyClientCert") {
      if (ca.ca_files.empty()) return Unexpected(Error("RequireAndVerifyClientCert needs clientAuth.caFiles"));
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else if (!type.empty() && type != "NoClientCert") {
      return Unexpected(Error("unknown client auth type: " + type));
    }
  }
  // With no protocols configured, the server offers h2 first, then http/1.1.
  sc->alpn = AlpnWire(o.alpn_protocols.empty() ? std::vector<std::string>{"h2", "http/1.1"} : o.alpn_protocols);
  // Both callbacks get sc.get() as a raw pointer. It stays valid because each server connection
  // holds sc in TlsConn::keep.
  SSL_CTX_set_cert_cb(ctx, &SelectCert, sc.get());
  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, sc.get());
  return sc;
}

// The compiled contexts by options name; Update replaces the whole map at once.
struct TlsState {
  std::map<std::string, std::shared_ptr<ServerContext>, std::less<>> options;
};

}  // namespace

struct TlsManager::Impl {
  SnapshotCell<TlsState> state;
  std::shared_ptr<ServerContext> fallback;  // default options, when the configuration has none
};

// Runs Update with no configuration so handshakes find a "default" context, with the generated
// certificate, before any configuration arrives.
TlsManager::TlsManager() : impl_(std::make_unique<Impl>()) { Update(std::nullopt); }
TlsManager::~TlsManager() = default;

// Loads the certificates first, because every context built afterwards shares the one table. It
// then compiles each options entry and publishes the result with a single Store. Bad entries are
// recorded in the returned errors and skipped; they never fail the whole update.
std::vector<std::string> TlsManager::Update(const std::optional<TlsConfiguration>& config) {
  std::vector<std::string> errors;
  auto certs = std::make_shared<CertTable>();
  TlsConfiguration empty;
  const TlsConfiguration& c = config ? *config : empty;
  for (const auto& tc : c.certificates) {
    // A certificate that lists no stores, or lists "default", is loaded; one that names only other
    // stores is skipped.
    bool in_default = tc.stores.empty();
    for (const auto& s : tc.stores) in_default = in_default || s == "default";
    if (!in_default) continue;  // the entry points serve the "default" store
    auto e = LoadCert(tc.cert_file, tc.key_file);
    if (!e) {
      errors.push_back("unable to add a certificate to the TLS store: " + e.error().message());
      continue;
    }
    certs->Add(*e);
  }
  // The "default" store's own default certificate is used when it is set and loads. Otherwise the
  // generated certificate takes its place.
  if (auto it = c.stores.find("default"); it != c.stores.end() && it->second.default_certificate) {
    const auto& d = *it->second.default_certificate;
    auto e = LoadCert(d.cert_file, d.key_file);
    if (e) {
      certs->fallback = *e;
    } else {
      errors.push_back("unable to load the default certificate: " + e.error().message());
    }
  }
  if (!certs->fallback) {
    certs->fallback = GeneratedDefaultCert();
    certs->generated_fallback = true;
  }
  auto state = std::make_shared<TlsState>();
  for (const auto& [name, o] : c.options) {
    auto sc = BuildServerContext(o, certs);
    if (!sc) {
      errors.push_back("TLS options " + name + ": " + sc.error().message());
      continue;
    }
    state->options.emplace(name, std::move(*sc));
  }
  // A "default" context is built from empty options when the configuration has none or its entry
  // failed to compile. For example, a configuration with only "modern" options still gets
  // "default".
  if (!state->options.contains("default")) {
    auto sc = BuildServerContext(TlsOptions{}, certs);
    if (sc) state->options.emplace("default", std::move(*sc));
  }
  // Handshakes that already loaded the previous state keep its context through shared pointers;
  // only new handshakes see this one.
  impl_->state.Store(std::move(state));
  return errors;
}

// An empty or unknown options name falls back to "default", so a request for "missing" handshakes
// with the default context. It returns the ALPN protocol that was chosen, or an empty string when
// none was.
Task<Result<std::string>> TlsServerHandshake(TlsManager& m, std::string_view options, tcp::socket& socket,
                                             Stream& stream) {
  auto state = m.impl().state.Load();
  auto it = state->options.find(options.empty() ? std::string_view("default") : options);
  if (it == state->options.end()) it = state->options.find("default");
  if (it == state->options.end()) co_return Unexpected(Error("tls: no server context"));
  std::shared_ptr<ServerContext> sc = it->second;
  // The new TlsConn holds sc so the context outlives the handshake and any later reads and writes.
  stream.tls.reset(new TlsConn(socket, sc->ctx, sc));
  auto& s = stream.tls->stream;
  // IoAwaiter expects an (error, count) completion, so the handshake's error-only completion is
  // passed on with count 0.
  auto [ec, n] = co_await IoAwaiter{[&s](auto h) {
    s.async_handshake(ssl::stream_base::server, [h = std::move(h)](error_code e) mutable { h(e, 0); });
  }};
  // Every server handshake failure is reported with the kCanceled kind.
  if (ec) co_return Unexpected(Error("tls: handshake: " + ec.message(), ErrorKind::kCanceled));
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  co_return std::string(reinterpret_cast<const char*>(proto), len);
}

// ---- client side

struct TlsClientContext {
  ssl::context ctx{ssl::context::tls_client};
  bool verify = true;
};

// The minimum version is TLS 1.2. An empty root_cas uses the system's default CA locations;
// otherwise only the listed CAs are trusted. An unreadable file or a file with no certificate
// fails the whole call.
Result<std::shared_ptr<const TlsClientContext>> NewTlsClientContext(const std::vector<std::string>& root_cas,
                                                                    bool insecure_skip_verify) {
  auto c = std::make_shared<TlsClientContext>();
  SSL_CTX* ctx = c->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  c->verify = !insecure_skip_verify;
  if (c->verify) {
    if (root_cas.empty()) {
      SSL_CTX_set_default_verify_paths(ctx);
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      for (const auto& f : root_cas) {
        std::string err;
        std::string pem = ReadFileOrPem(f, &err);
        if (!err.empty()) return Unexpected(Error("failed to read root CA: " + err));
        std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &BIO_free);
        int n = 0;
        while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
          X509_STORE_add_cert(store, x);
          X509_free(x);
          ++n;
        }
        ERR_clear_error();
        if (n == 0) return Unexpected(Error("no certificate in root CA " + f));
      }
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    // With insecure_skip_verify set, the server's certificate is not checked at all.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<const TlsClientContext>(std::move(c));
}

Task<Status> TlsClientHandshake(const TlsClientContext& ctx, tcp::socket& socket, Stream& stream,
                                const std::string& server_name, std::string_view alpn,
                                std::string* negotiated) {
  // The ssl::stream constructor takes a non-const context reference. This connection's keep is
  // null, so ctx is not held by the connection.
  auto& mutable_ctx = const_cast<ssl::context&>(ctx.ctx);
  stream.tls.reset(new TlsConn(socket, mutable_ctx, nullptr));
  auto& s = stream.tls->stream;
  SSL* h = s.native_handle();
  error_code ec;
  // server_name is parsed as an address only to choose how it is used. SNI is sent only for host
  // names; an IP literal is instead matched against the certificate's IP entries.
  asio::ip::make_address(server_name, ec);
  bool is_ip = !ec;
  if (!is_ip && !server_name.empty()) SSL_set_tlsext_host_name(h, server_name.c_str());
  if (ctx.verify) {
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), server_name.c_str());
    } else {
      SSL_set1_host(h, server_name.c_str());
    }
  }
  // Splits a comma-separated list, so "h2,http/1.1" becomes two protocols. Empty pieces, as in
  // "h2,,x", are dropped by AlpnWire.
  if (!alpn.empty()) {
    std::vector<std::string> protos;
    std::string_view rest = alpn;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      protos.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::string wire = AlpnWire(protos);
    SSL_set_alpn_protos(h, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  auto [hec, n] = co_await IoAwaiter{[&s](auto handler) {
    s.async_handshake(ssl::stream_base::client,
                      [handler = std::move(handler)](error_code e) mutable { handler(e, 0); });
  }};
  // When certificate verification caused the failure, the x509 reason replaces the generic
  // message. The error kind is kUnavailable.
  if (hec) {
    std::string text = hec.message();
    long vr = SSL_get_verify_result(h);
    if (vr != X509_V_OK) text = std::string("x509: ") + X509_verify_cert_error_string(vr);
    co_return Unexpected(Error("tls: " + text, ErrorKind::kUnavailable));
  }
  // negotiated is optional; it becomes empty when the server chose no protocol.
  if (negotiated != nullptr) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(h, &proto, &len);
    negotiated->assign(reinterpret_cast<const char*>(proto), len);
  }
  co_return Ok();
}

}  // namespace ov::proxyengine::internal
