// Gzip compression of a rotated backup.
#pragma once

#include <string>

#include "commons/pkg/core/error.h"
#include "commons/rollwright/file_system.h"

namespace ov::rollwright {

// Compresses the file `src` into `dst` (RFC 1952, default level, no name and no time in the
// header), gives `dst` the mode, owner and group of `src` and removes `src`. An existing
// `dst`, left by an interrupted earlier attempt, is overwritten. On failure `src` stays and
// a partly written `dst` is removed.
Status CompressLogFile(FileSystem& fs, const std::string& src, const std::string& dst);

}  // namespace ov::rollwright
