#include "commons/pkg/supportbundle/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commons/pkg/utils/osutil.h"

namespace ov::supportbundle {

Status File::Write(std::string_view data) const {
  std::size_t written = 0;
  if (Status st = rollwright::WriteFull(fd_.get(), data, &written); !st) {
    return Unexpected(Wrap(st.error(), "write " + path_));
  }
  return Ok();
}

Status File::Close() {
  if (Status st = fd_.Close(); !st) return Unexpected(Wrap(st.error(), "close " + path_));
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

Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(osutil::PathError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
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
