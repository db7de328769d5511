// ZipDir: a directory's files as a zip archive (the bundle a service streams back).
//
// Each regular file under the directory becomes one Deflate entry named
// "<base name of the directory>/<path relative to it>", with its permission bits;
// directories get no entries of their own. The archive is created with mode 0600.
// Without a target path the archive is written beside the directory, as
// "<directory>.zip" (never inside the directory it packs).
//
// Thread-safety: independent calls may run at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace ov::supportbundle {

struct ZipSpec {
  std::string target_path;
  std::string root_name;
  bool force_write = false;
};

using ZipOpt = std::function<void(ZipSpec&)>;

ZipOpt WithTargetZipPath(std::string path);
// Overwrite an existing target.
ZipOpt WithForceWrite();

// Packs `dir`. Errors: "archive already exists: <target>" (an existing target without
// WithForceWrite), "failed to create archive '<target>'; error: <cause>", "failed to
// populate archive '<target>'; error: <cause>", "failed to finish archive '<target>';
// error: <cause>". The context ending stops the packing (the archive is then removed).
Status ZipDir(const Context& ctx, const std::string& dir, const std::vector<ZipOpt>& options = {});

}  // namespace ov::supportbundle
