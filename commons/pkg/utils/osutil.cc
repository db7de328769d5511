/*
 * Pure string functions for paths and permission bits, plus a stat-based existence check and an
 * errno-to-Error formatter. JoinPath and DirName both pass their result through CleanPath.
 */
#include "commons/pkg/utils/osutil.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cctype>
#include <vector>

namespace ov::osutil {

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Any other failure, such as EACCES, still reports true.
  return errno != ENOENT;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The <= lets the element after the last slash be processed too; a trailing slash yields an
  // empty element, which is skipped.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    // For example, "a//b/./../c/" gives parts a and c, so "a/c"; "/../x" gives "/x"; "../a/.."
    // keeps "..".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // Only a relative path that cancels out, such as "a/..", arrives here empty.
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view base, std::string_view elem) {
  // An empty base adds no slash: JoinPath("", "x") is "x", not "/x".
  if (base.empty()) return CleanPath(elem);
  if (elem.empty()) return CleanPath(base);
  std::string joined;
  joined.reserve(base.size() + 1 + elem.size());
  joined.append(base).append("/").append(elem);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/a" has its slash at 0 and gives "/"; "a/b/" gives "a/b".
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

std::string FileModeString(mode_t bits) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out = "-";
  for (int i = 0; i < 9; ++i) {
    // Bit 8-i pairs letter i with its mask: i=0 tests 0400, the owner's read bit, so 0644 gives
    // "-rw-r--r--". Only the low nine bits are read, and the type letter is always "-".
    out.push_back((bits & (mode_t{1} << (8 - i))) != 0 ? kLetters[i] : '-');
  }
  return out;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ");
  // strerrordesc_np returns null for an unknown code, which falls back to "errno N".
  const char* reason = strerrordesc_np(err);
  std::string lower = reason != nullptr ? reason : "errno " + std::to_string(err);
  // Lowers only the first letter: "Permission denied" becomes "permission denied".
  if (!lower.empty())
    lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
  text += lower;
  return Error(std::move(text), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

}  // namespace ov::osutil
