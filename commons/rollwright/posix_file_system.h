// FileSystem over the POSIX calls. Stateless and thread-safe; tests derive from it to make
// single calls fail while the others reach the disk.
#pragma once

#include "commons/rollwright/file_system.h"

namespace ov::rollwright {

class PosixFileSystem : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override;
  Status MkdirAll(const std::string& path, mode_t mode) override;
  Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Result<std::vector<DirEntry>> List(const std::string& dir) override;
  Status Chown(const std::string& path, uid_t uid, gid_t gid) override;
};

}  // namespace ov::rollwright
