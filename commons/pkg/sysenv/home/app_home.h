// The service home of the service template: the product home layout of one service
// plus the service's own key and trusted-certificate directories.
//
// Thread-safety: immutable after NewAppHome(); AllTrustedCertFiles() reads the
// directories on every call and may run in any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/sysenv/home/home.h"

namespace ov::home {

class AppHome : public OrvexServiceHome {
 public:
  // The certificate files (names ending in ".crt", ".pem" or ".cer") of the service's
  // trusted directory H/var/etc/S/keys/trusted, then of the shared one
  // H/var/etc/security/keys/trusted, each sorted by name. Sub-directories are skipped.
  // A directory that cannot be listed (also a missing one) fails the call.
  virtual Result<std::vector<std::string>> AllTrustedCertFiles() const = 0;
};

// The service home over `base`. Creates, in this order, the backup, bootstrap, data,
// etc, log and work directories, H/var/etc/S/keys, its "trusted" sub-directory and the
// shared trusted directory; a directory that cannot be made is a panic
// ("failed to ensure directory '<path>' exists: <cause>").
std::shared_ptr<const AppHome> NewAppHome(std::shared_ptr<const OrvexServiceHome> base);

}  // namespace ov::home
