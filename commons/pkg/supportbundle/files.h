// File helpers of the bundle: every file is created 0600 and every directory 0700,
// whatever the umask, because bundles carry logs and configuration.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/rollwright/file_system.h"

namespace ov::supportbundle {

inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;

// An open file with its path (for error texts), closed on destruction.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd() const { return fd_.get(); }
  // Writes all of `data`.
  Status Write(std::string_view data) const;
  // Closes now and reports the failure.
  Status Close();

 private:
  rollwright::UniqueFd fd_;
  std::string path_;
};

// Creates or truncates `path` for writing with mode 0600 (an existing file is set to
// 0600 too).
Result<File> CreatePrivateFile(const std::string& path);
// Opens `path` for reading.
Result<File> OpenForReading(const std::string& path);
// Writes `data` into a new private file.
Status WritePrivateFile(const std::string& path, std::string_view data);
// The names in directory `dir` (without "." and ".."), in byte order.
Result<std::vector<std::string>> SortedNames(const std::string& dir);
// Creates `path` and its missing parents with mode 0700.
Status MakeDirs(const std::string& path);

}  // namespace ov::supportbundle
