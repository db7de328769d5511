/*
 * Packs a directory into a zip archive with libzip. ZipDir fills a ZipSpec from defaults and then
 * the options, creates the target as an empty private file, opens it with libzip and lets AddTree
 * walk the directory recursively, adding each regular file as a Deflate entry with its permission
 * bits. A cancel callback ties libzip's write to the context, so a context that ends stops
 * zip_close. If populating or closing fails, the archive is discarded and the target file
 * unlinked.
 */
#include "commons/pkg/supportbundle/zip.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "commons/pkg/core/format.h"
#include "commons/pkg/supportbundle/files.h"
#include "commons/pkg/utils/osutil.h"

namespace ov::supportbundle {

namespace {

// Returns the text after the last slash of the cleaned path, or the whole cleaned path when it has
// no slash; for example "logs/x" gives "x".
std::string BaseName(const std::string& path) {
  std::string clean = osutil::CleanPath(path);
  std::size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string ZipErrorText(zip_t* za) {
  zip_error_t* e = zip_get_error(za);
  return e != nullptr ? zip_error_strerror(e) : "unknown zip error";
}

// Entries are named prefix/name, so nesting yields prefix/sub/file, visited in SortedNames order.
// Because lstat is used, symlinks are neither followed nor added, and other non-regular files are
// skipped.
Status AddTree(zip_t* za, const std::string& dir, const std::string& name_prefix) {
  OV_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(dir));
  for (const auto& n : names) {
    std::string path = osutil::JoinPath(dir, n);
    std::string entry = name_prefix + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Unexpected(osutil::PathError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      OV_RETURN_IF_ERROR(AddTree(za, path, entry));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Open now, so that a file that cannot be read fails here and not at the end.
    if (::access(path.c_str(), R_OK) != 0) return Unexpected(osutil::PathError("open", path, errno));
    // zip_source_file reads the file only when the archive is written at zip_close, which is why
    // readability is checked just above.
    zip_source_t* src = zip_source_file(za, path.c_str(), 0, -1);
    if (src == nullptr) return Unexpected(Sprintf("%s: %s", path, ZipErrorText(za)));
    zip_int64_t index = zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add leaves the source owned by the caller when it fails, so it is freed here.
      zip_source_free(src);
      return Unexpected(Sprintf("%s: %s", entry, ZipErrorText(za)));
    }
    if (zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(S_IFREG | (st.st_mode & 07777)) << 16) != 0) {
      return Unexpected(Sprintf("%s: %s", entry, ZipErrorText(za)));
    }
  }
  return Ok();
}

// A non-zero return tells libzip to cancel the write; ctx is the Context registered as state in
// ZipDir.
int CancelWhenDone(zip_t*, void* ctx) { return static_cast<const Context*>(ctx)->IsDone() ? 1 : 0; }

}  // namespace

ZipOpt WithTargetZipPath(std::string path) {
  return [path = std::move(path)](ZipSpec& spec) { spec.target_path = path; };
}

ZipOpt WithForceWrite() {
  return [](ZipSpec& spec) { spec.force_write = true; };
}

Status ZipDir(const Context& ctx, const std::string& dir, const std::vector<ZipOpt>& options) {
  ZipSpec spec;
  spec.root_name = BaseName(dir);
  spec.target_path = osutil::CleanPath(dir) + ".zip";
  // Options apply in order, so a later option overrides an earlier one.
  for (const auto& option : options) option(spec);
  const std::string& target = spec.target_path;
  if (!spec.force_write && osutil::Exists(target)) {
    return Unexpected(Sprintf("archive already exists: %s", target), ErrorKind::kAlreadyExists);
  }
  // The archive starts as an empty private file; libzip keeps the mode of the file it
  // replaces, so the finished archive is 0600 as well.
  if (Status st = WritePrivateFile(target, ""); !st) {
    return Unexpected(Errorf("failed to create archive '%s'; error: %+v", target, st.error()));
  }
  int err = 0;
  zip_t* za = zip_open(target.c_str(), ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return Unexpected(Sprintf("failed to create archive '%s'; error: %s", target, text));
  }
  // The context is only read through IsDone; the const_cast is needed because libzip takes its
  // state as void*.
  zip_register_cancel_callback_with_state(za, CancelWhenDone, nullptr, const_cast<Context*>(&ctx));
  Status populated = AddTree(za, dir, spec.root_name);
  if (!populated) {
    zip_discard(za);
    ::unlink(target.c_str());
    return Unexpected(Errorf("failed to populate archive '%s'; error: %+v", target, populated.error()));
  }
  if (zip_close(za) != 0) {
    std::string text = ZipErrorText(za);
    zip_discard(za);
    ::unlink(target.c_str());
    // When the close failed because the context ended, the context's own error is reported, or
    // ErrCanceled if it has none.
    if (ctx.IsDone()) return Unexpected(Wrap(ctx.Err().value_or(ErrCanceled()), "zip stopped"));
    return Unexpected(Sprintf("failed to finish archive '%s'; error: %s", target, text));
  }
  // kFileMode is set after close, whatever mode libzip left on the written file.
  if (::chmod(target.c_str(), kFileMode) != 0) {
    return Unexpected(Errorf("failed to finish archive '%s'; error: %+v", target,
                             osutil::PathError("chmod", target, errno)));
  }
  return Ok();
}

}  // namespace ov::supportbundle
