// Certificates made at run time for tests of TLS clients and servers: a CA and the leaf
// certificates it signs, as PEM texts and as OpenSSL objects.
//
// Test support only (library ov_commons_crypto_testing); never linked into a program.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace ov::crypto::testing {

// A P-256 key and its certificate, valid from an hour ago for a year.
struct TestCert {
  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  ~TestCert();

  std::string cert_pem;
  std::string key_pem;
  EVP_PKEY* key = nullptr;  // owned
  X509* cert = nullptr;     // owned
};

// A certificate for the common name `cn`, signed by `ca` (self-signed when null): a CA
// certificate when `is_ca`, else a leaf for server and client authentication with the
// subject alternative names `sans` ("DNS:localhost,IP:127.0.0.1" form; none when empty).
// Every certificate gets a serial number of its own.
std::unique_ptr<TestCert> MakeTestCert(const std::string& cn, const TestCert* ca, bool is_ca,
                                       const std::string& sans = "");

}  // namespace ov::crypto::testing
