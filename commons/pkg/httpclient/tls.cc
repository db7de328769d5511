/*
 * Loads the client's TLS material from its options into an immutable shared object. Trusted CA
 * certificates are parsed from each listed file, and the client certificate and key come from
 * inline PEM text or from files. Load checks everything up front: each CA file must hold a
 * certificate, the certificate and key must come together, and the key must match the first
 * certificate. Later connections then only call AddRootsTo. OpenSSL's error queue is cleared after
 * expected failures so stale entries do not show up in later error reports.
 */
#include "commons/pkg/httpclient/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commons/pkg/httpclient/text.h"

namespace ov::httpclient::internal {
namespace {

// Deleters that let unique_ptr release OpenSSL objects on every return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads the whole file in binary; an open failure reports the path with the errno text as an
// invalid-argument error.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Unexpected(Error("open " + path + ": " + ErrnoText(errno), ErrorKind::kInvalidArgument));
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

BioPtr MemBio(const std::string& pem) {
  // The memory BIO reads directly from pem's buffer, so pem must outlive the returned BIO.
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// All certificates of a PEM text, in order.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(x);
  }
  ERR_clear_error();  // the loop ends on an expected "no start line"
  return certs;
}

Error TlsError(std::string text) { return Error("tls: " + text, ErrorKind::kInvalidArgument); }

}  // namespace

// Builds into a mutable object and returns it as const, so the material cannot change once shared.
Result<std::shared_ptr<const TlsMaterial>> TlsMaterial::Load(const ClientOptions& options) {
  std::shared_ptr<TlsMaterial> m(new TlsMaterial());
  for (const std::string& path : options.trusted_ca_files) {
    OV_ASSIGN_OR_RETURN(std::string pem, ReadFile(path));
    std::vector<X509Ptr> certs = ParseCertificates(pem);
    // A CA file with no certificate fails the whole load rather than being skipped.
    if (certs.empty()) return Unexpected(TlsError("no certificates found in " + path));
    // Ownership moves from the smart pointers into roots_; the destructor frees each entry.
    for (X509Ptr& c : certs) m->roots_.push_back(c.release());
  }

  std::string cert = options.client_cert_pem;
  std::string key = options.client_key_pem;
  // Inline PEM wins: a file is read only when the matching inline text is empty.
  if (cert.empty() && !options.client_cert_file.empty()) {
    OV_ASSIGN_OR_RETURN(cert, ReadFile(options.client_cert_file));
  }
  if (key.empty() && !options.client_key_file.empty()) {
    OV_ASSIGN_OR_RETURN(key, ReadFile(options.client_key_file));
  }
  // Exactly one of certificate and key being present is an error; both absent means no client
  // certificate.
  if (cert.empty() != key.empty()) {
    return Unexpected(TlsError("client certificate and key must be given together"));
  }
  if (!cert.empty()) {
    std::vector<X509Ptr> chain = ParseCertificates(cert);
    if (chain.empty()) return Unexpected(TlsError("failed to find any PEM data in certificate input"));
    BioPtr bio = MemBio(key);
    PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!pkey) return Unexpected(TlsError("failed to find any PEM data in key input"));
    // The key is checked against the first certificate of the parsed chain only.
    if (X509_check_private_key(chain.front().get(), pkey.get()) != 1) {
      ERR_clear_error();
      return Unexpected(TlsError("private key does not match public key"));
    }
    // The PEM texts are kept, not the parsed objects, which are freed on return.
    m->cert_pem_ = std::move(cert);
    m->key_pem_ = std::move(key);
  }
  return std::shared_ptr<const TlsMaterial>(std::move(m));
}

TlsMaterial::~TlsMaterial() {
  for (void* x : roots_) X509_free(static_cast<X509*>(x));
}

// Adds every root to the given context's store. Failures such as an already-present certificate
// only leave entries in the error queue, which is cleared afterwards.
void TlsMaterial::AddRootsTo(void* ssl_ctx) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (void* x : roots_) {
    // A certificate already in the store (curl may reuse a cached store) is not an error.
    X509_STORE_add_cert(store, static_cast<X509*>(x));
  }
  ERR_clear_error();
}

}  // namespace ov::httpclient::internal
