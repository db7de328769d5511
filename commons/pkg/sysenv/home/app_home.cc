/*
 * Wraps an OrvexServiceHome as an AppHome that adds the service's keys directory under its etc
 * directory and a trusted sub-directory of it. NewAppHome builds the wrapper and calls Init, which
 * creates each directory it relies on or panics; every other path getter forwards to the base.
 * AllTrustedCertFiles lists the certificate files of the service's trusted directory and then of
 * the shared custom one, each part sorted by name.
 */
#include "commons/pkg/sysenv/home/app_home.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "commons/pkg/utils/osutil.h"
#include "commons/pkg/utils/panicutil.h"

namespace ov::home {
namespace {

// The suffix match is case-sensitive: "a.PEM" is not taken as a certificate.
bool IsCertName(std::string_view name) {
  return name.ends_with(".crt") || name.ends_with(".pem") || name.ends_with(".cer");
}

// Uses d_type when the filesystem fills it and falls back to lstat otherwise, so in both cases a
// symlink to a directory is not counted as a directory.
bool IsDirEntry(const std::string& dir, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st {};
  return ::lstat(osutil::JoinPath(dir, e.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends dir/name of every certificate file of `dir`, sorted by name.
Status AppendCertFiles(const std::string& dir, std::vector<std::string>& out) {
  // The unique_ptr makes closedir run on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Unexpected(osutil::PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // only a non-zero value afterwards means an error.
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    // The entry's own type, as listing reports it: a link to a directory is not one.
    if (IsCertName(e->d_name) && !IsDirEntry(dir, *e)) names.emplace_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) return Unexpected(osutil::PathError("readdirent", dir, errno));
  // Sorting is by byte value, so "B.crt" comes before "a.crt".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) out.push_back(osutil::JoinPath(dir, name));
  return Ok();
}

class ServiceAppHome final : public AppHome {
 public:
  // The directory fields are built from base_, which works only because members initialise in
  // declaration order (base_, keys_dir_, trusted_certs_dir_); reordering the fields would break
  // this.
  explicit ServiceAppHome(std::shared_ptr<const OrvexServiceHome> base)
      : base_(std::move(base)),
        keys_dir_(osutil::JoinPath(base_->EtcDir(), "keys")),
        trusted_certs_dir_(osutil::JoinPath(keys_dir_, "trusted")) {}

  // The list order is the creation order; EnsureDirExists also makes missing parents, so keys_dir_
  // exists before its trusted sub-directory.
  void Init() const {
    for (const std::string& dir :
         {BackupDir(), BootstrapDir(), DataDir(), EtcDir(), LogDir(), WorkDir(), keys_dir_,
          trusted_certs_dir_, CustomTrustedCertsDir()}) {
      panicutil::DoOrPanicWithMessage("failed to ensure directory '" + dir + "' exists",
                                      [&] { return EnsureDirExists(dir, 0755); });
    }
  }

  Result<std::vector<std::string>> AllTrustedCertFiles() const override {
    std::vector<std::string> files;
    OV_RETURN_IF_ERROR(AppendCertFiles(trusted_certs_dir_, files));
    OV_RETURN_IF_ERROR(AppendCertFiles(CustomTrustedCertsDir(), files));
    return files;
  }

  std::string ArchivedLogDir() const override { return base_->ArchivedLogDir(); }
  std::string ArchivedUsageDir() const override { return base_->ArchivedUsageDir(); }
  std::string BackupDir() const override { return base_->BackupDir(); }
  std::string BootstrapDir() const override { return base_->BootstrapDir(); }
  std::string CustomKeysDir() const override { return base_->CustomKeysDir(); }
  std::string CustomTrustedCertsDir() const override { return base_->CustomTrustedCertsDir(); }
  std::string DataDir() const override { return base_->DataDir(); }
  std::string EtcDir() const override { return base_->EtcDir(); }
  std::string LogDir() const override { return base_->LogDir(); }
  std::string ProductHomeDir() const override { return base_->ProductHomeDir(); }
  std::string ProductVarDir() const override { return base_->ProductVarDir(); }
  std::string SecurityDir() const override { return base_->SecurityDir(); }
  std::string SystemConfigFile() const override { return base_->SystemConfigFile(); }
  std::string UsageDir() const override { return base_->UsageDir(); }
  std::string WorkDir() const override { return base_->WorkDir(); }

 private:
  std::shared_ptr<const OrvexServiceHome> base_;
  std::string keys_dir_;
  std::string trusted_certs_dir_;
};

}  // namespace

std::shared_ptr<const AppHome> NewAppHome(std::shared_ptr<const OrvexServiceHome> base) {
  // Init runs once here, before the object is handed out as const.
  auto home = std::make_shared<const ServiceAppHome>(std::move(base));
  home->Init();
  return home;
}

}  // namespace ov::home
