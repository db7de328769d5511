// The file-system calls of the rotating writer.
//
// The writer and its background mill reach the disk only through this interface, so that
// tests can make one call fail (a rename across file systems, an unreadable directory)
// without real faults. LocalFileSystem() is the real one. Implementations must be safe to
// call from several threads at once: the writer and its mill use the same instance.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"

namespace ov::rollwright {

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int Release();
  // Closes the descriptor now and reports the result of close(2); the object is empty
  // afterwards whether or not closing failed.
  Status Close();

 private:
  int fd_ = -1;
};

struct FileInfo {
  int64_t size = 0;
  mode_t mode = 0;  // permission bits only
  uid_t uid = 0;
  gid_t gid = 0;
  bool is_dir = false;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Status of a path, following symbolic links. A missing path fails with kNotFound.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Creates a directory and its missing parents with `mode`; an existing directory is fine.
  virtual Status MkdirAll(const std::string& path, mode_t mode) = 0;
  // open(2) with `flags` (O_CLOEXEC is always added) and, for a created file, `mode`.
  virtual Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) = 0;
  // rename(2): replaces `to` when it exists.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file.
  virtual Status Remove(const std::string& path) = 0;
  // Entries of a directory, without "." and "..", in no particular order.
  virtual Result<std::vector<DirEntry>> List(const std::string& dir) = 0;
  // Gives a file another owner and group.
  virtual Status Chown(const std::string& path, uid_t uid, gid_t gid) = 0;
};

// The process's real file system.
FileSystem& LocalFileSystem();

// Writes all of `data` to `fd`: one write(2) unless the kernel takes less (a full disk, a
// signal), in which case the rest follows. `written` receives the bytes written, also on
// failure.
Status WriteFull(int fd, std::string_view data, size_t* written);

// Gives `path` the owner and group of `from` when they differ from its own (a process that
// created a file in place of another's keeps the other's ownership).
Status CopyOwnership(FileSystem& fs, const std::string& path, const FileInfo& from);

}  // namespace ov::rollwright
