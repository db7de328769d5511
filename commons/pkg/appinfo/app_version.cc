/*
 * Builds the version line from the three build values and keeps one AppVersion for the build.
 */
#include "commons/pkg/appinfo/app_version.h"

#include "commons/pkg/appinfo/build_info.h"

namespace ov::appinfo {

std::string AppVersion::InfoString() const {
  std::string out;
  // The fixed text adds 27 bytes, so 40 spare bytes give a single allocation.
  out.reserve(name_.size() + revision_.size() + build_date_.size() + 40);
  out.append(name_).append(" (revision: ").append(revision_);
  out.append(", build date: ").append(build_date_).append(")");
  return out;
}

const AppVersion& Version() {
  static const AppVersion version(OV_BUILD_VERSION, OV_BUILD_REVISION, OV_BUILD_DATE);
  return version;
}

}  // namespace ov::appinfo
