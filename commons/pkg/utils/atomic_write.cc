#include "commons/pkg/utils/atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "commons/pkg/utils/osutil.h"

namespace ov::osutil {
namespace {

constexpr std::string_view kTempPrefix = "tmp-atomic-write";

// Writes all of `data` at the current offset; 0 or an errno value.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Keeps a descriptor and closes it when the scope ends unless Release()d.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void AtomicWriteFileHelper::Trace(const Context& ctx, std::string_view message) const {
  if (TraceOn()) logger_->Trace(ctx, message);
}

void AtomicWriteFileHelper::LogError(const Context& ctx, std::string_view message) const {
  if (logger_ != nullptr && logger_->IsErrorEnabled()) logger_->Error(ctx, message);
}

int AtomicWriteFileHelper::Rename(const std::string& from, const std::string& to) const {
  if (hooks_.rename) return hooks_.rename(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int AtomicWriteFileHelper::Fsync(int fd) const {
  if (hooks_.fsync) return hooks_.fsync(fd);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void AtomicWriteFileHelper::CloseQuietly(const Context& ctx, int fd,
                                         const std::string& name) const {
  if (::close(fd) != 0 && errno != EBADF && TraceOn()) {
    Trace(ctx,
          "Failed closing file: " + name + " error: " + PathError("close", name, errno).message());
  }
}

void AtomicWriteFileHelper::DeleteQuietly(const Context& ctx, const std::string& name) const {
  if (TraceOn()) Trace(ctx, "Deleting file: " + name + " if exists");
  if (::unlink(name.c_str()) != 0 && errno != ENOENT && TraceOn()) {
    Trace(ctx, "Failed removing file: " + name +
                   " error: " + PathError("remove", name, errno).message());
  }
}

int AtomicWriteFileHelper::SyncDir(const std::string& dir) const {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = Fsync(fd);
  ::close(fd);
  // Some file systems cannot flush a directory; the rename is as durable as they allow.
  if (err == EINVAL || err == ENOTSUP) return 0;
  return err;
}

Status AtomicWriteFileHelper::CopyInto(const std::string& target, std::string_view data,
                                       mode_t perm) const {
  // No O_TRUNC: the old content stays whole until the new bytes are written over it.
  int raw = -1;
  do {
    raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, perm & 07777);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Unexpected(PathError("open", target, errno));
  Fd fd(raw);
  if (int err = WriteAll(fd.get(), data); err != 0) {
    return Unexpected(PathError("write", target, err));
  }
  if (int err = Fsync(fd.get()); err != 0) return Unexpected(PathError("sync", target, err));
  // Only now, with the new bytes on disk, drop what is left of a longer old content.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(PathError("stat", target, errno));
  if (st.st_size > static_cast<off_t>(data.size())) {
    if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) {
      return Unexpected(PathError("truncate", target, errno));
    }
    if (int err = Fsync(fd.get()); err != 0) return Unexpected(PathError("sync", target, err));
  }
  if (::close(fd.Release()) != 0 && errno != EINTR) {
    return Unexpected(PathError("close", target, errno));
  }
  return Ok();
}

Status AtomicWriteFileHelper::WriteFile(const Context& ctx, const std::string& target,
                                        std::string_view data, mode_t perm) const {
  const std::string prefix = "failed performing atomic write to file: '" + target + "'";
  const std::string dir = DirName(target);

  // Beside the target, so that the rename stays within one file system.
  std::string temp_name = JoinPath(dir, std::string(kTempPrefix) + "-XXXXXX");
  int raw = ::mkostemp(temp_name.data(), O_CLOEXEC);  // mode 0600
  if (raw < 0) {
    return Unexpected(prefix + "; failed creating temp file '" + std::string(kTempPrefix) +
                      "'; error: " + PathError("open", temp_name, errno).message());
  }
  int temp_fd = raw;
  bool temp_open = true;
  bool temp_exists = true;
  struct Cleanup {
    const AtomicWriteFileHelper* self;
    const Context& ctx;
    const std::string& name;
    int& fd;
    bool& open;
    bool& exists;
    ~Cleanup() {
      if (open) self->CloseQuietly(ctx, fd, name);
      // After a successful rename the name may already belong to another writer's
      // temporary file, so it is only removed while it is still ours.
      if (exists) self->DeleteQuietly(ctx, name);
    }
  } cleanup{this, ctx, temp_name, temp_fd, temp_open, temp_exists};

  if (TraceOn()) Trace(ctx, "Created temp file: " + temp_name);

  if (int err = WriteAll(temp_fd, data); err != 0) {
    return Unexpected(prefix + "; failed writing to temp file '" + temp_name +
                      "'; error: " + PathError("write", temp_name, err).message());
  }
  // The bits are set before the file takes the target's place, so that a key file is
  // never visible with wider bits than asked for (the file starts as 0600).
  if (::fchmod(temp_fd, perm & 07777) != 0) {
    LogError(ctx, "Failed changing file '" + target + "' mode to '" + FileModeString(perm) +
                      "': " + PathError("chmod", temp_name, errno).message());
  }
  if (int err = Fsync(temp_fd); err != 0) {
    return Unexpected(prefix + "; failed syncing temp file '" + temp_name +
                      "'; error: " + PathError("sync", temp_name, err).message());
  }
  temp_open = false;
  CloseQuietly(ctx, temp_fd, temp_name);

  if (TraceOn()) Trace(ctx, "Renaming file '" + temp_name + "' to '" + target + "'");
  if (int err = Rename(temp_name, target); err == 0) {
    temp_exists = false;
  } else {
    if (TraceOn()) {
      Trace(ctx, "Failed performing cross-device rename '" + temp_name + "' to '" + target +
                     "', falling back to copy/delete instead");
    }
    Status copied = CopyInto(target, data, perm);
    if (!copied) {
      return Unexpected(prefix + "; failed renaming file '" + temp_name + "' to '" + target +
                        "'. error: " + copied.error().message());
    }
  }
  // Flush the directory so that the new name (or a newly created target) survives a
  // crash.
  if (int err = SyncDir(dir); err != 0) {
    return Unexpected(prefix + "; failed syncing directory '" + dir +
                      "'; error: " + PathError("sync", dir, err).message());
  }
  if (TraceOn()) Trace(ctx, "Successfully performed atomic write to file: " + target);
  return Ok();
}

}  // namespace ov::osutil
