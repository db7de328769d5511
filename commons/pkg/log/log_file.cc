/*
 * Builds the working log file for one FileConfig. SetUpLogFile creates the file if it is missing,
 * wraps a rollwright writer in the RotatableLogger interface, and starts a RotationTask thread
 * that calls RotateLogFile once per interval until its context is cancelled. If rollwright refuses
 * the settings, the writer becomes a BrokenRotatable that returns the build error from every write
 * and rotation. Failures are reported through ReportProblem rather than returned, so set-up always
 * yields a writer and a task.
 */
#include "commons/pkg/log/log_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/osutil.h"
#include "commons/rollwright/logger.h"

namespace ov::log {
namespace {

constexpr std::chrono::seconds kDefaultRotationInterval(86400);

// The view of a rollwright writer that the loggers and the rotation task use.
class RollwrightRotatable final : public RotatableLogger {
 public:
  explicit RollwrightRotatable(std::unique_ptr<rollwright::Logger> writer)
      : writer_(std::move(writer)) {}

  // Drops the byte count that rollwright returns; only an error, if any, reaches the caller.
  Status Write(std::string_view data) override {
    Result<size_t> written = writer_->Write(data);
    if (!written) return Unexpected(written.error());
    return Ok();
  }
  Status Close() override { return writer_->Close(); }
  Status Rotate() override { return writer_->Rotate(); }
  const std::string& Filename() const override { return writer_->filename(); }

 private:
  std::unique_ptr<rollwright::Logger> writer_;
};

// A file whose writer could not be built (its settings were refused): every write and
// rotation fails with that error, so the loggers report it instead of crashing.
class BrokenRotatable final : public RotatableLogger {
 public:
  BrokenRotatable(std::string filename, Error error)
      : filename_(std::move(filename)), error_(std::move(error)) {}
  Status Write(std::string_view) override { return Unexpected(error_); }
  Status Rotate() override { return Unexpected(error_); }
  const std::string& Filename() const override { return filename_; }

 private:
  std::string filename_;
  Error error_;
};

}  // namespace

RotationTask::RotationTask(const Context& ctx, std::chrono::nanoseconds interval,
                           std::shared_ptr<RotatableLogger> file) {
  // The task runs in a child context of its own, so the destructor can stop it through cancel_
  // while ctx is still alive.
  auto [task_ctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::jthread([task_ctx = std::move(task_ctx), interval, file = std::move(file)] {
    pthread_setname_np(pthread_self(), "ov-logrotate");
    auto next = std::chrono::steady_clock::now() + interval;
    // WaitUntil returns true once the context is done, so cancellation wakes the thread during its
    // wait instead of after a full interval.
    while (!task_ctx.Done().WaitUntil(next)) {
      RotateLogFile(*file);
      // Like a ticker that drops ticks it missed: the next rotation is a whole interval
      // after this one when a slow rotation overran the schedule.
      next += interval;
      auto now = std::chrono::steady_clock::now();
      // With a 60 s interval and a rotation that ends 70 s late, next is already in the past; it
      // becomes now + 60 s instead of firing again at once.
      if (next < now) next = now + interval;
    }
  });
}

RotationTask::~RotationTask() {
  // Cancelling must come before joining: joining first would block until the outer context ended.
  cancel_();
  Join();
}

void RotationTask::Join() {
  if (thread_.joinable()) thread_.join();
}

void CreateLogFile(const std::string& path) {
  // O_CREAT on a read-only open creates a missing file without truncating an existing one; only
  // the file's existence is needed, so it is closed at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ReportProblem(Sprintf("Failed to open a logfile %s: %v", path, osutil::PathError("open", path, errno)));
    return;
  }
  if (::close(fd) != 0) {
    ReportProblem(
        Sprintf("Failed to close opened logfile %s: %v", path, osutil::PathError("close", path, errno)));
  }
}

std::shared_ptr<RotatableLogger> BuildLogger(std::string_view folder, std::string_view archive_folder,
                                             const config::FileConfig& file) {
  rollwright::Settings settings;
  settings.filename = osutil::JoinPath(folder, file.FileName());
  settings.max_size = file.MaxSizeMb();
  settings.max_backups = file.MaxFiles();
  settings.max_age = file.MaxAgeDays();
  settings.compress = file.Compress();
  settings.keep_last_decompressed = file.KeepLastDecompressed();
  settings.backup_dir = std::string(archive_folder);
  // The path is copied before settings is moved into Create, because the error report and the
  // broken writer still need it.
  std::string filename = settings.filename;
  Result<std::unique_ptr<rollwright::Logger>> writer = rollwright::Logger::Create(std::move(settings));
  if (!writer) {
    ReportProblem(Sprintf("Failed to set up logfile %s: %v", filename, writer.error().message()));
    return std::make_shared<BrokenRotatable>(std::move(filename), writer.error());
  }
  return std::make_shared<RollwrightRotatable>(std::move(*writer));
}

std::chrono::seconds RotationInterval(const config::FileConfig& file) {
  int secs = file.RotationIntervalSecs();
  // Zero or a negative value, such as 0 or -5, falls back to 86400 s (one day) and is reported.
  if (secs > 0) return std::chrono::seconds(secs);
  ReportProblemWithTime(Sprintf(
      "Interval log rotation should not be zero or a negative integer. Provided : %d. Log "
      "rotation interval has been set to 24 hours",
      secs));
  return kDefaultRotationInterval;
}

std::unique_ptr<RotationTask> StartLogsRotation(const Context& ctx, const config::FileConfig& file,
                                                std::shared_ptr<RotatableLogger> writer) {
  return std::make_unique<RotationTask>(ctx, RotationInterval(file), std::move(writer));
}

void RotateLogFile(RotatableLogger& file) {
  const std::string& path = file.Filename();
  struct stat st {};
  // The file's size on disk decides what happens next. When stat fails, this tick does nothing and
  // the next tick tries again.
  if (::stat(path.c_str(), &st) != 0) {
    ReportProblem(
        Sprintf("Failed to get file info for log %s: %v", path, osutil::PathError("stat", path, errno)));
    return;
  }
  if (st.st_size > 0) {
    if (Status rotated = file.Rotate(); !rotated) {
      ReportProblem(Sprintf("Failed to rotate log %s: %v", path, rotated.error().message()));
    }
    return;
  }
  // An empty file is not rotated into an empty backup; closing it lets the next write reopen it.
  if (Status closed = file.Close(); !closed) {
    ReportProblem(Sprintf("Failed to close log %s: %v", path, closed.error().message()));
  }
}

LogFile SetUpLogFile(const Context& ctx, std::string_view folder, std::string_view archive_folder,
                     const config::FileConfig& file) {
  CreateLogFile(osutil::JoinPath(folder, file.FileName()));
  LogFile log_file;
  log_file.writer = BuildLogger(folder, archive_folder, file);
  // The writer is shared with the rotation task, which keeps it alive even after the caller drops
  // log_file.writer.
  log_file.rotation = StartLogsRotation(ctx, file, log_file.writer);
  return log_file;
}

LogFile GetLogFileWriter(const Context& ctx, const config::LoggerConfig& config,
                         const config::FileConfig& file) {
  return SetUpLogFile(ctx, config.LogFolder(), config.ArchivedLogFolder(), file);
}

LogFile GetUsageMetricLogFileWriter(const Context& ctx, const config::LoggerConfig& config,
                                    const config::FileConfig& file) {
  return SetUpLogFile(ctx, config.DataLogFolder(), config.ArchivedDataLogFolder(), file);
}

}  // namespace ov::log
