/*
 * Maps a product home H and a service name S to fixed paths: per-service ones as H/var/<kind>/S
 * through Own, and shared ones under H/var/etc and H/var/log. ServiceHomeAt only computes paths.
 * Create also reads the product home from the environment, checks that it is a directory and
 * creates every directory the home names. EnsureDirExists creates a path and its parents
 * recursively and counts an existing path as success.
 */
#include "commons/pkg/sysenv/home/home.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "commons/pkg/utils/osutil.h"
#include "commons/pkg/utils/panicutil.h"

namespace ov::home {
namespace {

using osutil::JoinPath;

class ServiceHome final : public OrvexServiceHome {
 public:
  // Paths are fixed at construction; for example, home "/opt/x" and service "svc" give DataDir
  // "/opt/x/var/data/svc" and SecurityDir "/opt/x/var/etc/security".
  ServiceHome(std::string_view product_home, std::string_view service_name)
      : home_(osutil::CleanPath(product_home)),
        var_(JoinPath(home_, "var")),
        root_etc_(JoinPath(var_, "etc")),
        service_(service_name) {}

  std::string ArchivedLogDir() const override { return JoinPath(LogDir(), "archived"); }
  std::string ArchivedUsageDir() const override { return JoinPath(UsageDir(), "archived"); }
  std::string BackupDir() const override { return Own("backup"); }
  std::string BootstrapDir() const override { return Own("bootstrap"); }
  std::string CustomKeysDir() const override { return JoinPath(SecurityDir(), "keys"); }
  std::string CustomTrustedCertsDir() const override {
    return JoinPath(CustomKeysDir(), "trusted");
  }
  std::string DataDir() const override { return Own("data"); }
  std::string EtcDir() const override { return Own("etc"); }
  std::string LogDir() const override { return JoinPath(var_, "log"); }
  std::string ProductHomeDir() const override { return home_; }
  std::string ProductVarDir() const override { return var_; }
  std::string SecurityDir() const override { return JoinPath(root_etc_, "security"); }
  std::string SystemConfigFile() const override { return JoinPath(root_etc_, "system.yaml"); }
  // Usage lives under this service's data directory, so it is per-service too, for example
  // /opt/x/var/data/svc/usage.
  std::string UsageDir() const override { return JoinPath(DataDir(), "usage"); }
  std::string WorkDir() const override { return Own("work"); }

 private:
  // H/var/<kind>/S
  std::string Own(std::string_view kind) const { return JoinPath(JoinPath(var_, kind), service_); }

  std::string home_;
  std::string var_;
  std::string root_etc_;
  std::string service_;
};

// The cleaned product home from the environment, checked to be a directory.
Result<std::string> ResolveProductHome() {
  const char* value = ::getenv(kProductHomeEnvVar);
  // An empty value is treated the same as an unset one.
  if (value == nullptr || *value == '\0') {
    return Unexpected(
        std::string(
            "could not resolve Orvex product home directory, environment variable not set: ") +
        kProductHomeEnvVar);
  }
  std::string home = osutil::CleanPath(value);
  struct stat st {};
  // stat follows symlinks, so a link to a directory is accepted as the home.
  if (::stat(home.c_str(), &st) != 0) return Unexpected(osutil::PathError("stat", home, errno));
  if (!S_ISDIR(st.st_mode)) {
    return Unexpected(std::string("the resolved Orvex product home (using ") + kProductHomeEnvVar +
                      ") is not a directory: " + home);
  }
  return home;
}

}  // namespace

std::shared_ptr<const OrvexServiceHome> ServiceHomeAt(std::string_view product_home,
                                                      std::string_view service_name) {
  return std::make_shared<const ServiceHome>(product_home, service_name);
}

Result<std::shared_ptr<const OrvexServiceHome>> Create(std::string_view service_name) {
  // An empty name is a programming error and panics instead of returning an error.
  if (service_name.empty()) panicutil::Panic("serviceName is required!");
  OV_ASSIGN_OR_RETURN(std::string product_home, ResolveProductHome());
  auto home = ServiceHomeAt(product_home, service_name);
  // The first directory that cannot be made stops the loop and its error is returned; directories
  // made before it stay in place.
  for (const std::string& dir :
       {home->BackupDir(), home->BootstrapDir(), home->DataDir(), home->EtcDir(),
        home->SecurityDir(), home->CustomKeysDir(), home->CustomTrustedCertsDir(), home->LogDir(),
        home->ArchivedLogDir(), home->UsageDir(), home->ArchivedUsageDir(), home->WorkDir()}) {
    OV_RETURN_IF_ERROR(EnsureDirExists(dir, 0755));
  }
  return home;
}

Result<std::string> ResolveProductVarDir() {
  OV_ASSIGN_OR_RETURN(std::string product_home, ResolveProductHome());
  return JoinPath(product_home, "var");
}

Status EnsureDirExists(const std::string& path, mode_t perm) {
  struct stat st {};
  // Any existing entry returns Ok here, including one that is not a directory.
  if (::stat(path.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return Unexpected(osutil::PathError("stat", path, errno));
  // Parents first; a directory made meanwhile by someone else is fine.
  std::string parent = osutil::DirName(path);
  // Recursion stops at "/", at "." for a relative path, and wherever DirName returns the path
  // unchanged.
  if (parent != path && parent != "." && parent != "/") {
    OV_RETURN_IF_ERROR(EnsureDirExists(parent, perm));
  }
  // The process umask still applies to perm.
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // EEXIST from another creator counts as success only when the path is now a directory.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(osutil::PathError("mkdir", path, err));
  }
  return Ok();
}

}  // namespace ov::home
