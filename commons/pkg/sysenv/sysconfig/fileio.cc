/*
 * Reads a whole file by calling read until end of file and gives a file's permission bits from
 * stat. Each failing system call becomes a path error that carries the call's name.
 */
#include "commons/pkg/sysenv/sysconfig/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commons/pkg/utils/osutil.h"

namespace ov::sysconfig {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(osutil::PathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, because close may overwrite it.
      int err = errno;
      ::close(fd);
      return Unexpected(osutil::PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<mode_t> FilePermissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(osutil::PathError("stat", path, errno));
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the type bits, so
  // 0100644 for a regular file becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace ov::sysconfig
