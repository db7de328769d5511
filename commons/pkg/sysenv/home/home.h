// The product home and the layout of one service below it.
//
// All services of a node share one directory tree, named by OV_PRODUCT_HOME (H below).
// Under H/var each service S has its own backup, bootstrap, data, configuration and work
// directories; the log directory, "system.yaml" and the security directory with the key
// files are shared by all services. OrvexServiceHome answers these paths; Create()
// resolves the product home from the environment and makes the service's directories.
//
// Thread-safety: a home is immutable after Create() and may be shared freely.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::home {

inline constexpr char kProductHomeEnvVar[] = "OV_PRODUCT_HOME";

// Paths of one service's directories and files. No file-system access; every path is
// cleaned (no doubled separators, no "." elements, no trailing separator).
class OrvexServiceHome {
 public:
  virtual ~OrvexServiceHome() = default;
  virtual std::string ArchivedLogDir() const = 0;         // H/var/log/archived
  virtual std::string ArchivedUsageDir() const = 0;       // H/var/data/S/usage/archived
  virtual std::string BackupDir() const = 0;              // H/var/backup/S
  virtual std::string BootstrapDir() const = 0;           // H/var/bootstrap/S
  virtual std::string CustomKeysDir() const = 0;          // H/var/etc/security/keys
  virtual std::string CustomTrustedCertsDir() const = 0;  // H/var/etc/security/keys/trusted
  virtual std::string DataDir() const = 0;                // H/var/data/S
  virtual std::string EtcDir() const = 0;                 // H/var/etc/S
  virtual std::string LogDir() const = 0;                 // H/var/log
  virtual std::string ProductHomeDir() const = 0;         // H
  virtual std::string ProductVarDir() const = 0;          // H/var
  virtual std::string SecurityDir() const = 0;            // H/var/etc/security
  virtual std::string SystemConfigFile() const = 0;       // H/var/etc/system.yaml
  virtual std::string UsageDir() const = 0;               // H/var/data/S/usage
  virtual std::string WorkDir() const = 0;                // H/var/work/S
};

// The layout of `service_name` below `product_home` (cleaned), without touching the
// file system. Create() is the start-up path; this one serves tools and tests.
std::shared_ptr<const OrvexServiceHome> ServiceHomeAt(std::string_view product_home,
                                                      std::string_view service_name);

// Resolves the product home from OV_PRODUCT_HOME and creates the service's directories
// (0755, missing parents included). An empty service name is a programming error
// (panic). Errors: "could not resolve Orvex product home directory, environment
// variable not set: OV_PRODUCT_HOME"; the status error of a missing or unreadable home
// ("stat <path>: ..."); "the resolved Orvex product home (using OV_PRODUCT_HOME) is not
// a directory: <path>"; the first directory that cannot be made.
Result<std::shared_ptr<const OrvexServiceHome>> Create(std::string_view service_name);

// H/var, with the errors of Create() about the product home.
Result<std::string> ResolveProductVarDir();

// Makes `path` and its missing parents with `perm` (reduced by the umask) unless the
// path exists; anything that exists, even a plain file, is accepted unchanged. A status
// failure other than "does not exist" is returned.
Status EnsureDirExists(const std::string& path, mode_t perm);

}  // namespace ov::home
