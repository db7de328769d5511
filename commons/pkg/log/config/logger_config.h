// The logging configuration that a service hands to the log package.
//
// Each service implements LoggerConfig over its own configuration and one FileConfig per
// log file. Levels are asked again whenever the configuration announces a change (see
// AddUpdateListener); folders, file names, outputs and rotation settings are read once,
// when the log files are set up.
//
// Thread-safety: implementations are read from any thread, concurrently with their own
// reloads.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ov::log::config {

// A level name exactly as configured ("trace", "DEBUG", "3", "" ...). It is read by
// ov::log::ParseLevel; an empty or unrecognised name means info.
using LoggerLevel = std::string;

// The settings of one log file.
class FileConfig {
 public:
  virtual ~FileConfig() = default;
  // Backups of this file are gzipped.
  virtual bool Compress() const = 0;
  // The lines of this file are also written to standard output.
  virtual bool Console() const = 0;
  // The file's name inside its folder.
  virtual std::string FileName() const = 0;
  // Number of newest backups left uncompressed.
  virtual int KeepLastDecompressed() const = 0;
  // Backups older than this many days are removed (0: no age limit).
  virtual int MaxAgeDays() const = 0;
  // Number of backups kept (0: no count limit).
  virtual int MaxFiles() const = 0;
  // Size limit of the file in megabytes (0: 100).
  virtual int MaxSizeMb() const = 0;
  // Seconds between two periodic rotations; zero or negative selects one day.
  virtual int RotationIntervalSecs() const = 0;
};

// The logging configuration of one service.
class LoggerConfig {
 public:
  virtual ~LoggerConfig() = default;
  // Level of the root and plain loggers and of named loggers without a level of their own.
  virtual LoggerLevel ApplicationLevel() const = 0;
  // The application log file; its Console() also governs the console copy of the
  // application lines.
  virtual std::shared_ptr<const FileConfig> ApplicationLog() const = 0;
  // Backup directory of the usage-metrics file.
  virtual std::string ArchivedDataLogFolder() const = 0;
  // Backup directory of every other log file.
  virtual std::string ArchivedLogFolder() const = 0;
  // Folder of the usage-metrics file.
  virtual std::string DataLogFolder() const = 0;
  // "json" selects JSON lines on standard output; any other value keeps text.
  virtual std::string FormatConfig() const = 0;
  // Folder of every other log file.
  virtual std::string LogFolder() const = 0;
  // The metrics log file.
  virtual std::shared_ptr<const FileConfig> MetricsLog() const = 0;
  // The level configured for the logger of the given name; empty when none is.
  virtual LoggerLevel PackageLevel(const std::string& logger_name) const = 0;
  // The incoming-request log file.
  virtual std::shared_ptr<const FileConfig> RequestLog() const = 0;
  // The outgoing-request log file.
  virtual std::shared_ptr<const FileConfig> RequestOutLog() const = 0;
  // The service's short name, written in the "application" field of its lines.
  virtual std::string ServiceName() const = 0;
  // SGR colour code of the service name on a coloured console, such as "36;1m"; may be
  // empty.
  virtual std::string ServiceNameColor() const = 0;
  // The traffic log file (used by the metadata service's own factory only).
  virtual std::shared_ptr<const FileConfig> TrafficLog() const = 0;
  // The usage log file (used by the metadata service's own factory only).
  virtual std::shared_ptr<const FileConfig> UsageLog() const = 0;
  // The usage-metrics log file, in the data folder.
  virtual std::shared_ptr<const FileConfig> UsageMetricsLog() const = 0;

  // Registers `listener` to run after every change of the configuration that may change
  // ApplicationLevel or PackageLevel (a reload of the service's configuration). Loggers
  // keep their parsed levels and refresh them from this listener, so that a changed
  // level takes effect on the next call without asking the configuration on every line.
  // The listener may run on any thread and may be called more often than needed. An
  // implementation whose levels never change may drop it.
  virtual void AddUpdateListener(std::function<void()> listener) const = 0;
};

}  // namespace ov::log::config
