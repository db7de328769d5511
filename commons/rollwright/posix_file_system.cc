/*
 * Implements FileSystem with direct POSIX calls. Every failure becomes an Error whose text is
 * "<op> <path>: <reason>", and ENOENT becomes kNotFound so callers can tell a missing path from
 * other failures. No method keeps state between calls. MkdirAll recurses through parents before
 * creating the leaf, and List falls back to fstatat when the directory entry carries no type.
 */
#include "commons/rollwright/posix_file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace ov::rollwright {
namespace {

// "<op> <path>: <reason>", the form of every error of this file.
Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  // strerrordesc_np gives only the description, with no "Unknown error N" text, and yields nullptr
  // for a number it does not know; that case takes the fixed fallback text.
  text += strerrordesc_np(err) != nullptr ? strerrordesc_np(err) : "unknown error";
  // Only ENOENT maps to kNotFound; every other errno, including ENOTDIR from MkdirAll, is
  // kGeneric.
  return Error(std::move(text), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

}  // namespace

Result<FileInfo> PosixFileSystem::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(ErrnoError("stat", path, errno));
  // The mode keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
  // it can be passed straight to open or mkdir.
  return FileInfo{.size = st.st_size,
                  .mode = static_cast<mode_t>(st.st_mode & 07777),
                  .uid = st.st_uid,
                  .gid = st.st_gid,
                  .is_dir = S_ISDIR(st.st_mode)};
}

Status PosixFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(ErrnoError("mkdir", path, ENOTDIR));
  }
  // Parent first; "/" and "" end the recursion.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return Ok();
  size_t slash = path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    OV_RETURN_IF_ERROR(MkdirAll(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(ErrnoError("mkdir", path, err));
  }
  return Ok();
}

Result<UniqueFd> PosixFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is always added, so no log descriptor leaks into a child process started with
    // exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(ErrnoError("open", path, errno));
  return UniqueFd(fd);
}

Status PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Both paths go into the message, separated by a space, in the place where the other calls put
    // one path.
    return Unexpected(ErrnoError("rename", from + " " + to, errno));
  }
  return Ok();
}

Status PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Unexpected(ErrnoError("remove", path, errno));
  return Ok();
}

Result<std::vector<DirEntry>> PosixFileSystem::List(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Unexpected(ErrnoError("open", dir, errno));
  std::vector<DirEntry> entries;
  // readdir returns nullptr both at the end and on error. errno is cleared first so that only a
  // real error is left set after the loop.
  errno = 0;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill d_type. For those, the entry is stat'ed relative to the open
    // directory without following symlinks, so a symlink to a directory counts as a non-directory.
    // A failing fstatat also counts as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
    // fstatat may have set errno for this entry. It is cleared again so that the check after the
    // loop sees only readdir's result.
    errno = 0;
  }
  if (errno != 0) return Unexpected(ErrnoError("readdir", dir, errno));
  return entries;
}

Status PosixFileSystem::Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) return Unexpected(ErrnoError("chown", path, errno));
  return Ok();
}

FileSystem& LocalFileSystem() {
  // One instance is shared by every caller. C++ initialises the function-local static exactly
  // once, even with several threads calling at the same time.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace ov::rollwright
