// AtomicWriteFileHelper replaces a file's content so that readers see either the old or
// the new content, never a mix, and the new content survives a crash once WriteFile
// returns.
//
// The bytes go to a new temporary file in the target's own directory (so the rename
// never crosses a file system), which is given the permission bits, flushed to stable
// storage and renamed over the target; then the directory is flushed so that the
// rename itself is durable. When the rename is refused (a target that is a mount point
// of its own, for instance a bind-mounted configuration file), the bytes are copied
// into the target instead: written over the old content from its start and only then
// cut to the new length, so the target is never truncated before the new bytes are in
// place. That fallback cannot be atomic; an existing target keeps its permission bits.
//
// Thread-safety: a helper keeps no state between writes and may be shared. Two writes
// to the same target at once each use their own temporary file; the last rename wins.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace ov::osutil {

// The trace-and-error part of a logger that the writer reports to; each line comes
// with the context of the write.
class AtomicWriteLogger {
 public:
  virtual ~AtomicWriteLogger() = default;
  virtual bool IsTraceEnabled() const = 0;
  virtual bool IsErrorEnabled() const = 0;
  virtual void Trace(const Context& ctx, std::string_view message) const = 0;
  virtual void Error(const Context& ctx, std::string_view message) const = 0;
};

// The steps of a write that tests replace to inject failures. Each returns 0 or an
// errno value; an empty function runs the real system call.
struct AtomicWriteHooks {
  std::function<int(const std::string& from, const std::string& to)> rename;
  // Called for the temporary file and, after the rename, for the directory.
  std::function<int(int fd)> fsync;
};

class AtomicWriteFileHelper {
 public:
  // Without a logger nothing is logged. The logger must outlive the helper.
  explicit AtomicWriteFileHelper(const AtomicWriteLogger* logger = nullptr,
                                 AtomicWriteHooks hooks = {})
      : logger_(logger), hooks_(std::move(hooks)) {}

  // Replaces the content of `target` with `data`; a new file gets `perm` (not reduced
  // by the umask). The context is only handed to the log lines. On failure before the rename the
  // target is untouched and the temporary file is removed. Errors carry the text "failed performing
  // atomic write to file: '<target>'; <step>; error: <cause>".
  Status WriteFile(const Context& ctx, const std::string& target, std::string_view data,
                   mode_t perm) const;

 private:
  bool TraceOn() const { return logger_ != nullptr && logger_->IsTraceEnabled(); }
  void Trace(const Context& ctx, std::string_view message) const;
  void LogError(const Context& ctx, std::string_view message) const;
  int Rename(const std::string& from, const std::string& to) const;
  int Fsync(int fd) const;
  // Opens and flushes a directory; 0 or an errno value.
  int SyncDir(const std::string& dir) const;
  // Writes `data` into `target` without truncating it first (the rename fallback).
  Status CopyInto(const std::string& target, std::string_view data, mode_t perm) const;
  void CloseQuietly(const Context& ctx, int fd, const std::string& name) const;
  void DeleteQuietly(const Context& ctx, const std::string& name) const;

  const AtomicWriteLogger* logger_;
  AtomicWriteHooks hooks_;
};

}  // namespace ov::osutil
