// TLS material of a client (internal): extra trusted roots and the client certificate.
//
// Loaded once when the client is built; immutable afterwards and shared by every
// connection the client opens, so it may be used from the worker thread freely.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/httpclient/client.h"

namespace ov::httpclient::internal {

class TlsMaterial {
 public:
  // Reads the trusted CA files and the client certificate and key of the options.
  static Result<std::shared_ptr<const TlsMaterial>> Load(const ClientOptions& options);
  ~TlsMaterial();

  bool has_extra_roots() const { return !roots_.empty(); }
  bool has_client_cert() const { return !cert_pem_.empty(); }
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // Adds the extra roots to the certificate store of an OpenSSL SSL_CTX; the curl
  // SSL-context callback calls it for every new TLS connection.
  void AddRootsTo(void* ssl_ctx) const;

 private:
  TlsMaterial() = default;
  std::vector<void*> roots_;  // X509*, owned
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace ov::httpclient::internal
