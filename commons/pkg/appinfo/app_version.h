// The program's version information: product version, source revision and build date.
//
// The values are fixed by the build (git describe, the first 10 hexadecimal digits of
// the revision, the configure time in UTC); a build outside a git checkout reads "dev"
// for the version and the revision. Values are immutable; everything is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ov::appinfo {

class AppVersion {
 public:
  AppVersion(std::string name, std::string revision, std::string build_date)
      : name_(std::move(name)),
        revision_(std::move(revision)),
        build_date_(std::move(build_date)) {}

  // Build time in UTC, "YYYY-MM-DDThh:mm:ssZ".
  const std::string& BuildDate() const { return build_date_; }
  // "<name> (revision: <revision>, build date: <build date>)": the "-version" line of
  // every program and the version line of support bundles.
  std::string InfoString() const;
  // The product version, numbers separated by dots.
  const std::string& Name() const { return name_; }
  // The first 10 hexadecimal digits of the source revision.
  const std::string& Revision() const { return revision_; }
  // Same as Name().
  const std::string& String() const { return name_; }

 private:
  std::string name_;
  std::string revision_;
  std::string build_date_;
};

// The version of this build.
const AppVersion& Version();

}  // namespace ov::appinfo
