/*
 * Builds test certificates with OpenSSL. MakeTestCert generates a P-256 key, gives the X509 a
 * fresh serial, a validity window and subject and issuer names, adds the extensions chosen by
 * is_ca, and signs it with the issuer's key or its own. ToPem then renders the certificate and the
 * private key as PEM through a memory BIO. AddExtension turns OpenSSL config text into an
 * extension under a context that links issuer and subject. The TestCert owns the raw key and
 * certificate and frees both in its destructor.
 */
#include "commons/pkg/crypto/testing/certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace ov::crypto::testing {
namespace {

// The PEM text that `write` puts into a memory BIO.
template <class Write>
std::string ToPem(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The memory BIO's data pointer stays valid only until BIO_free, so the bytes are copied into
  // out first.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Config text OpenSSL cannot parse, such as a malformed sans string, throws rather than yielding
  // a certificate without that extension.
  if (ext == nullptr) throw std::runtime_error(std::string("bad certificate extension: ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert::~TestCert() {
  EVP_PKEY_free(key);
  X509_free(cert);
}

std::unique_ptr<TestCert> MakeTestCert(const std::string& cn, const TestCert* ca, bool is_ca,
                                       const std::string& sans) {
  // One counter serves every call and thread, so each certificate gets a distinct serial; the
  // first one is 1.
  static std::atomic<long> serial{0};
  auto tc = std::make_unique<TestCert>();
  tc->key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  tc->cert = x;
  // Version value 2 denotes X.509 v3, which the extensions added below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, tc->key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // With no ca the certificate names itself as issuer and is signed with its own key below.
  X509* issuer = ca != nullptr ? ca->cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  if (is_ca) {
    AddExtension(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
    if (!sans.empty()) AddExtension(x, issuer, NID_subject_alt_name, sans.c_str());
  }
  X509_sign(x, ca != nullptr ? ca->key : tc->key, EVP_sha256());
  tc->cert_pem = ToPem([x](BIO* b) { PEM_write_bio_X509(b, x); });
  EVP_PKEY* key = tc->key;
  tc->key_pem = ToPem([key](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  return tc;
}

}  // namespace ov::crypto::testing
