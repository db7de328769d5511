/*
 * Implements the descriptor owner and the helpers built on the FileSystem interface: UniqueFd
 * hands its descriptor on through Release, WriteFull repeats write(2) until all data is out, and
 * CopyOwnership compares owners before changing them.
 */
#include "commons/rollwright/file_system.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace ov::rollwright {

// Without this guard, a self-move would close the descriptor and then take back -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)Close(); }

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status UniqueFd::Close() {
  if (fd_ < 0) return Ok();
  // Linux releases the descriptor even when close(2) fails, EINTR included: never retry.
  if (::close(Release()) != 0) {
    const char* reason = strerrordesc_np(errno);
    return Unexpected(std::string("close: ") + (reason != nullptr ? reason : "unknown error"));
  }
  return Ok();
}

Status WriteFull(int fd, std::string_view data, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    // Each call resumes after the bytes already taken: of 10 bytes, a first write taking 4 leaves
    // 6 for the next.
    ssize_t n = ::write(fd, data.data() + *written, data.size() - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const char* reason = strerrordesc_np(errno);
      return Unexpected(std::string("write: ") + (reason != nullptr ? reason : "unknown error"));
    }
    *written += static_cast<size_t>(n);
  }
  return Ok();
}

Status CopyOwnership(FileSystem& fs, const std::string& path, const FileInfo& from) {
  // Stat follows symbolic links, so the comparison is with the target's owner; a failed Stat
  // returns its error before any Chown.
  OV_ASSIGN_OR_RETURN(FileInfo now, fs.Stat(path));
  if (now.uid == from.uid && now.gid == from.gid) return Ok();
  return fs.Chown(path, from.uid, from.gid);
}

}  // namespace ov::rollwright
