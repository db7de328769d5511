// Log-file set-up: turns one FileConfig into a working log file.
//
// The file is created when missing, a rotating writer (commons/rollwright) is built for
// it with the service's archive folder as backup directory, and a rotation task rotates
// it once per rotation interval while it is not empty, for as long as the context given
// to the set-up lives. Set-up never fails: every problem is reported on standard error
// and the writer is returned all the same (it creates missing folders and files on its
// first write).
//
// Thread-safety: a RotatableLogger is written, rotated and closed from any thread (the
// rotating writer serialises them under its own mutex). A RotationTask is owned by the
// component that set the file up; it ends when the context ends or when it is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "commons/pkg/core/context.h"
#include "commons/pkg/log/config/logger_config.h"
#include "commons/pkg/log/sink.h"

namespace ov::log {

// A log file behind a rotating writer: a Sink that can also be rotated.
class RotatableLogger : public Sink {
 public:
  // Moves the current file to a backup and starts a new, empty one.
  virtual Status Rotate() = 0;
  // The path of the current file.
  virtual const std::string& Filename() const = 0;
};

// The periodic rotation of one log file: one thread ("ov-logrotate") that rotates the
// file every interval (the first time one interval after the start) until the context
// ends or the task is destroyed. The file itself is neither rotated nor closed at the end.
class RotationTask {
 public:
  RotationTask(const Context& ctx, std::chrono::nanoseconds interval,
               std::shared_ptr<RotatableLogger> file);
  // Stops the task and waits for it.
  ~RotationTask();
  RotationTask(const RotationTask&) = delete;
  RotationTask& operator=(const RotationTask&) = delete;

  // Waits until the task has ended (after its context ended).
  void Join();

 private:
  CancelFunc cancel_;
  std::jthread thread_;
};

// A set-up log file: its writer and the task that rotates it.
struct LogFile {
  std::shared_ptr<RotatableLogger> writer;
  std::unique_ptr<RotationTask> rotation;
};

// Makes sure the file exists (created with mode 0666 before the file-creation mask).
// Failures are reported on standard error.
void CreateLogFile(const std::string& path);

// A new rotating writer for `folder`/FileName() with the file's limits and
// `archive_folder` as backup directory; nothing is opened yet.
std::shared_ptr<RotatableLogger> BuildLogger(std::string_view folder, std::string_view archive_folder,
                                             const config::FileConfig& file);

// The rotation interval of a file: RotationIntervalSecs(), or one day (with a line on
// standard error) when that is zero or negative.
std::chrono::seconds RotationInterval(const config::FileConfig& file);

// Starts the rotation task of `writer` with the file's interval, bounded by ctx.
std::unique_ptr<RotationTask> StartLogsRotation(const Context& ctx, const config::FileConfig& file,
                                                std::shared_ptr<RotatableLogger> writer);

// One periodic rotation step: a non-empty file (on disk) is rotated; an empty one is
// only closed, so that the next write reopens it. Failures go to standard error.
void RotateLogFile(RotatableLogger& file);

// The whole set-up of one log file in the configuration's log folder (backups in its
// archive folder).
LogFile GetLogFileWriter(const Context& ctx, const config::LoggerConfig& config,
                         const config::FileConfig& file);
// The same in the data folder (backups in the archived data folder).
LogFile GetUsageMetricLogFileWriter(const Context& ctx, const config::LoggerConfig& config,
                                    const config::FileConfig& file);
// The same in the given folders.
LogFile SetUpLogFile(const Context& ctx, std::string_view folder, std::string_view archive_folder,
                     const config::FileConfig& file);

}  // namespace ov::log
