// File-system helpers: the existence test, Go-style lexical path cleaning, the
// symbolic form of permission bits and errno errors in the "op path: reason" form.
// All functions are thread-safe; the file writer lives in atomic_write.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::osutil {

// True unless reading the path's status fails with "does not exist": a path that
// cannot be examined (permission denied, for instance) counts as existing.
bool Exists(const std::string& path);

// The shortest lexically equivalent path: repeated separators and "." elements
// removed, "name/.." pairs resolved, ".." at the root dropped, no trailing separator.
// The empty path gives ".". No file-system access.
std::string CleanPath(std::string_view path);

// `base` and `elem` joined with "/" and cleaned.
std::string JoinPath(std::string_view base, std::string_view elem);

// The directory part of a path (everything before the last separator), cleaned;
// "." for a bare name.
std::string DirName(std::string_view path);

// Permission bits in the symbolic form of a regular file, e.g. 0644 -> "-rw-r--r--".
std::string FileModeString(mode_t bits);

// "<op> <path>: <reason>" with the system's text for `err` in lower case ("open
// /x: permission denied"). The kind is kNotFound for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace ov::osutil
