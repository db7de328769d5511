#include "commons/rollwright/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <unordered_set>
#include <vector>

#include "commons/rollwright/compress.h"
#include "commons/rollwright/mill_task.h"

namespace ov::rollwright {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
constexpr int64_t kDefaultMaxSizeMb = 100;
// Rotations of one file within one stamp resolution step get later stamps, one step each;
// this bounds the search when a directory is full of such names.
constexpr int kMaxBackupNameTries = 1000;

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string DefaultFilename() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return Join(dir, std::string(program_invocation_short_name) + "-rollwright.log");
}

std::string WithoutCompressSuffix(std::string_view name) {
  if (name.ends_with(kCompressSuffix)) name.remove_suffix(kCompressSuffix.size());
  return std::string(name);
}

Error Described(std::string_view what, const Error& cause) {
  return Error(std::string(what) + ": " + cause.message(), cause, cause.kind());
}

}  // namespace

struct Logger::Backup {
  std::string name;
  StampLayout::TimePoint time;
};

Result<std::unique_ptr<Logger>> Logger::Create(Settings settings, Hooks hooks) {
  if (settings.max_size < 0) {
    return Unexpected("invalid maxsize " + std::to_string(settings.max_size) +
                          ": the size limit in megabytes must be 0 (100 megabytes) or more",
                      ErrorKind::kInvalidArgument);
  }
  return std::unique_ptr<Logger>(new Logger(std::move(settings), std::move(hooks)));
}

Logger::Logger(Settings settings, Hooks hooks)
    : settings_(std::move(settings)),
      filename_(settings_.filename.empty() ? DefaultFilename() : settings_.filename),
      dir_(DirOf(filename_)),
      backup_dir_(settings_.backup_dir.empty() ? dir_ : settings_.backup_dir),
      name_parts_(SplitName(BaseOf(filename_))),
      layout_(settings_.time_format),
      max_bytes_((settings_.max_size == 0 ? kDefaultMaxSizeMb : settings_.max_size) * kMegabyte),
      clock_(hooks.clock != nullptr ? *hooks.clock : SystemClock()),
      fs_(hooks.fs != nullptr ? *hooks.fs : LocalFileSystem()),
      report_(std::move(hooks.report)),
      rotate_at_(max_bytes_),
      mill_(std::make_unique<MillTask>("rollwright-mill", [this](std::stop_token stop) {
        try {
          if (Status st = MillRunOnce(stop); !st) {
            Report("Failed to clean up backups of log " + filename_ + ": " + st.error().message());
          }
        } catch (const std::exception& e) {
          Report("Failed to clean up backups of log " + filename_ + ": " + e.what());
        }
      })) {}

Logger::~Logger() {
  // The mill first: its thread reads the members below.
  mill_.reset();
  std::lock_guard lock(mu_);
  if (Status st = file_.Close(); !st) {
    Report("Failed to close log " + filename_ + ": " + st.error().message());
  }
}

Result<size_t> Logger::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  const int64_t len = static_cast<int64_t>(p.size());
  if (len > max_bytes_) {
    Error err("write length " + std::to_string(len) + " exceeds maximum file size " +
                  std::to_string(max_bytes_),
              ErrorKind::kInvalidArgument);
    // Loggers drop the errors of their sinks, so this is the only trace of the lost line.
    Report("Failed to write log " + filename_ + ": " + err.message());
    return Unexpected(std::move(err));
  }
  // A failed move keeps the old file open: the write goes on there (the failure has been
  // reported), so only a missing file stops it.
  if (!file_.valid()) {
    if (Status st = OpenExistingOrNewLocked(p.size()); !st && !file_.valid()) {
      ReportWriteFailureLocked(st.error());
      return Unexpected(st.error());
    }
  }
  if (size_ + len > rotate_at_) {
    if (Status st = RotateLocked(); !st && !file_.valid()) {
      ReportWriteFailureLocked(st.error());
      return Unexpected(st.error());
    }
  }
  size_t written = 0;
  Status st = WriteFull(file_.get(), p, &written);
  size_ += static_cast<int64_t>(written);
  if (!st) {
    Error err = Described("write " + filename_, st.error());
    ReportWriteFailureLocked(err);
    return Unexpected(std::move(err));
  }
  write_failure_reported_ = false;
  return written;
}

Status Logger::Close() {
  std::lock_guard lock(mu_);
  return file_.Close();
}

Status Logger::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

void Logger::WaitIdle() { mill_->WaitIdle(); }

Status Logger::OpenExistingOrNewLocked(size_t write_len) {
  Mill();
  auto info = fs_.Stat(filename_);
  if (!info) {
    if (info.error().kind() == ErrorKind::kNotFound) return OpenNewLocked();
    return Unexpected(Described("error getting log file info", info.error()));
  }
  // Greater or equal here, unlike the strict test of Write: a file reopened exactly at the
  // limit is rotated before it grows.
  if (info->size + static_cast<int64_t>(write_len) >= rotate_at_) return RotateLocked();
  auto fd = fs_.Open(filename_, O_WRONLY | O_APPEND, 0644);
  if (!fd) return OpenNewLocked();  // unreadable as it is: move it aside and start afresh
  file_ = std::move(*fd);
  size_ = info->size;
  return Ok();
}

Status Logger::OpenNewLocked() {
  if (Status st = fs_.MkdirAll(dir_, 0755); !st) {
    return Unexpected(Described("can't make directories for new logfile", st.error()));
  }
  // A new file takes the mode and owner of the one it replaces; a first file gets 0666,
  // narrowed by the process's umask.
  mode_t mode = 0666;
  auto old = fs_.Stat(filename_);
  if (old) {
    mode = old->mode;
    auto name = BackupNameLocked();
    if (!name) return KeepCurrentFileLocked(name.error(), old->size);
    if (Status st = fs_.MkdirAll(DirOf(*name), 0755); !st) {
      return KeepCurrentFileLocked(Described("can't make directories for backup logfile", st.error()),
                                   old->size);
    }
    if (Status st = fs_.Rename(filename_, *name); !st) {
      return KeepCurrentFileLocked(Described("can't rename log file", st.error()), old->size);
    }
    move_failure_reported_ = false;
    rotate_at_ = max_bytes_;
  }
  auto fd = fs_.Open(filename_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, mode);
  if (!fd) return Unexpected(Described("can't open new logfile", fd.error()));
  if (old) OV_RETURN_IF_ERROR(CopyOwnership(fs_, filename_, *old));
  file_ = std::move(*fd);
  size_ = 0;
  return Ok();
}

Status Logger::KeepCurrentFileLocked(const Error& move_error, int64_t size) {
  // Losing every later line because the archive is on another file system (or full, or
  // not writable) is worse than a file past its limit: append to the old file and say so
  // once, until a move succeeds again.
  if (!move_failure_reported_) {
    move_failure_reported_ = true;
    Report("Failed to rotate log " + filename_ + ": " + move_error.message() +
           "; writing on to the same file");
  }
  if (auto fd = fs_.Open(filename_, O_WRONLY | O_APPEND | O_CREAT, 0666); fd) {
    file_ = std::move(*fd);
    size_ = size;
    rotate_at_ = size_ + max_bytes_;
  }
  return Unexpected(move_error);
}

Result<std::string> Logger::BackupNameLocked() {
  // Two rotations within one millisecond would compute the same name and the second rename
  // would replace the first backup. Take the next free stamp instead: the name stays
  // parseable, so pruning and compression still find it.
  StampLayout::TimePoint t = clock_.Now();
  const auto step = std::chrono::duration_cast<StampLayout::TimePoint::duration>(layout_.Resolution());
  for (int i = 0; i < kMaxBackupNameTries; ++i) {
    std::string name =
        Join(backup_dir_, name_parts_.prefix + layout_.Format(t, settings_.local_time) + name_parts_.ext);
    if (!fs_.Stat(name) && !fs_.Stat(name + std::string(kCompressSuffix))) return name;
    if (step.count() == 0) break;
    t += step;
  }
  return Unexpected("no free backup name for " + filename_ + " in " + backup_dir_);
}

Status Logger::RotateLocked() {
  OV_RETURN_IF_ERROR(file_.Close());
  OV_RETURN_IF_ERROR(OpenNewLocked());
  Mill();
  return Ok();
}

void Logger::ReportWriteFailureLocked(const Error& err) {
  if (write_failure_reported_) return;
  write_failure_reported_ = true;
  Report("Failed to write log " + filename_ + ": " + err.message());
}

void Logger::Mill() {
  // Without limits or compression the mill has nothing to do: spare the thread.
  if (settings_.max_backups <= 0 && settings_.max_age <= 0 && !settings_.compress) return;
  mill_->Request();
}

Result<std::vector<Logger::Backup>> Logger::OldLogFiles() {
  auto entries = fs_.List(backup_dir_);
  // No archive folder yet (nothing was ever rotated there): no backups, nothing to report.
  if (!entries && entries.error().Is(ErrorKind::kNotFound)) return std::vector<Backup>{};
  if (!entries) return Unexpected(Described("can't read log file directory", entries.error()));
  const NameParts compressed{name_parts_.prefix, name_parts_.ext + std::string(kCompressSuffix)};
  std::vector<Backup> backups;
  for (DirEntry& e : *entries) {
    if (e.is_dir) continue;
    auto t = TimeFromName(e.name, name_parts_, layout_);
    if (!t) t = TimeFromName(e.name, compressed, layout_);
    if (t) backups.push_back({std::move(e.name), *t});
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

Status Logger::MillRunOnce(const std::stop_token& stop) {
  OV_ASSIGN_OR_RETURN(std::vector<Backup> files, OldLogFiles());
  std::vector<Backup> remove;

  if (settings_.max_backups > 0 && static_cast<size_t>(settings_.max_backups) < files.size()) {
    // A backup and its compressed twin (a compression that was interrupted) count as one.
    std::unordered_set<std::string> preserved;
    std::vector<Backup> kept;
    for (Backup& f : files) {
      preserved.insert(WithoutCompressSuffix(f.name));
      if (preserved.size() > static_cast<size_t>(settings_.max_backups)) {
        remove.push_back(std::move(f));
      } else {
        kept.push_back(std::move(f));
      }
    }
    files = std::move(kept);
  }

  if (settings_.max_age > 0) {
    const auto cutoff = clock_.Now() - std::chrono::hours(24) * settings_.max_age;
    std::vector<Backup> kept;
    for (Backup& f : files) {
      if (f.time < cutoff) {
        remove.push_back(std::move(f));
      } else {
        kept.push_back(std::move(f));
      }
    }
    files = std::move(kept);
  }

  std::vector<Backup> compress;
  if (settings_.compress) {
    // Positions count every kept backup, compressed or not.
    for (size_t j = 0; j < files.size(); ++j) {
      if (!files[j].name.ends_with(kCompressSuffix) &&
          static_cast<int64_t>(j) >= settings_.keep_last_decompressed) {
        compress.push_back(std::move(files[j]));
      }
    }
  }

  Status first = Ok();
  for (const Backup& f : remove) {
    if (stop.stop_requested()) return first;
    Status st = fs_.Remove(Join(backup_dir_, f.name));
    if (!st && first) first = std::move(st);
  }
  for (const Backup& f : compress) {
    if (stop.stop_requested()) return first;
    const std::string src = Join(backup_dir_, f.name);
    Status st = CompressLogFile(fs_, src, src + std::string(kCompressSuffix));
    if (!st && first) first = std::move(st);
  }
  return first;
}

void Logger::Report(std::string_view what) {
  if (report_) {
    report_(what);
    return;
  }
  std::string line(what);
  line += '\n';
  size_t written = 0;
  (void)WriteFull(STDERR_FILENO, line, &written);
}

}  // namespace ov::rollwright
