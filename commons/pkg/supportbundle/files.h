// File helpers of the bundle: every file is created 0600 and every directory 0700,
// whatever the umask, because bundles carry logs and configuration.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::supportbundle {

inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  ~File();
  int fd() const { return fd_; }
  // Writes all of `data`.
  Status Write(std::string_view data) const;
  // Closes now and reports the failure.
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates or truncates `path` for writing with mode 0600 (an existing file is set to
// 0600 too).
Result<File> CreatePrivateFile(const std::string& path);
// Opens `path` for reading.
Result<File> OpenForReading(const std::string& path);
// Writes `data` into a new private file.
Status WritePrivateFile(const std::string& path, std::string_view data);
// Creates `path` and its missing parents with mode 0700.
Status MakeDirs(const std::string& path);

}  // namespace ov::supportbundle
