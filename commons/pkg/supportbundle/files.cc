#include "commons/pkg/supportbundle/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commons/pkg/utils/osutil.h"

namespace ov::supportbundle {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Write(std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(osutil::PathError("write", path_, errno));
    }
    data.remove_prefix(std::size_t(n));
  }
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return Unexpected(osutil::PathError("close", path_, errno));
  return Ok();
}

Result<File> CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return Unexpected(osutil::PathError("open", path, errno));
  File file(fd, path);
  if (::fchmod(fd, kFileMode) != 0) return Unexpected(osutil::PathError("chmod", path, errno));
  return file;
}

Result<File> OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(osutil::PathError("open", path, errno));
  return File(fd, path);
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  OV_ASSIGN_OR_RETURN(File file, CreatePrivateFile(path));
  OV_RETURN_IF_ERROR(file.Write(data));
  return file.Close();
}

Status MakeDirs(const std::string& path) {
  std::string clean = osutil::CleanPath(path);
  for (std::size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string prefix = clean.substr(0, pos);
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return Unexpected(osutil::PathError("mkdir", prefix, errno));
    }
  }
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) return Unexpected(osutil::PathError("stat", clean, errno));
  if (!S_ISDIR(st.st_mode)) return Unexpected(osutil::PathError("mkdir", clean, ENOTDIR));
  return Ok();
}

}  // namespace ov::supportbundle
