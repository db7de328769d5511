// Usage-metrics loggers: the four files of per-tenant usage metrics.
//
// The usage-metrics service writes pre-formatted lines, one per metric, into four
// rotated, compressed files: "raw-usage-metrics.log", "aggregated-usage-metrics.log",
// "raw-consumption-metrics.log" and "aggregated-consumption-metrics.log". Each line is
// exactly the text given to Log and a line feed: no time, level or other field.
//
// Thread-safety: every logger may be used from any thread; writes to one file are
// serialised by its rotating writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/log/config/logger_config.h"
#include "commons/pkg/log/event.h"
#include "commons/pkg/log/log_file.h"

namespace ov::log {

// Where the four files lie and how each is rotated.
class MetricsLoggerConfig {
 public:
  virtual ~MetricsLoggerConfig() = default;
  virtual std::shared_ptr<const config::FileConfig> AggregateAnalyticsLog() const = 0;
  virtual std::shared_ptr<const config::FileConfig> AggregateConsumptionLog() const = 0;
  // Backup directory of the four files.
  virtual std::string ArchivedLogFolder() const = 0;
  // Folder of the four files.
  virtual std::string LogFolder() const = 0;
  virtual std::shared_ptr<const config::FileConfig> RawAnalyticsLog() const = 0;
  virtual std::shared_ptr<const config::FileConfig> RawConsumptionLog() const = 0;
};

// The FileConfig of one usage-metrics file: 25 MB, 10 backups, 365 days, no console.
class FileConfigAdapter final : public config::FileConfig {
 public:
  FileConfigAdapter(std::string file_name, int rotation_interval_secs, bool compress,
                    int keep_last_decompressed)
      : file_name_(std::move(file_name)),
        rotation_interval_secs_(rotation_interval_secs),
        compress_(compress),
        keep_last_decompressed_(keep_last_decompressed) {}

  bool Compress() const override { return compress_; }
  bool Console() const override { return false; }
  std::string FileName() const override { return file_name_; }
  int KeepLastDecompressed() const override { return keep_last_decompressed_; }
  int MaxAgeDays() const override { return 365; }
  int MaxFiles() const override { return 10; }
  int MaxSizeMb() const override { return 25; }
  int RotationIntervalSecs() const override { return rotation_interval_secs_; }

 private:
  std::string file_name_;
  int rotation_interval_secs_;
  bool compress_;
  int keep_last_decompressed_;
};

// The four files in `folder` (backups in `folder`/archived), rotated every
// `rotation_interval_secs`, every backup compressed.
std::shared_ptr<MetricsLoggerConfig> NewMetricsLoggerConfig(std::string_view folder,
                                                            int rotation_interval_secs);

// Writes one metric line.
class MetricsLogger {
 public:
  virtual ~MetricsLogger() = default;
  // Writes `message` and a line feed; failures are reported on standard error.
  virtual void Log(std::string_view message) const = 0;
};

class MetricsLoggersFactory {
 public:
  virtual ~MetricsLoggersFactory() = default;
  virtual std::shared_ptr<MetricsLogger> GetAggregateAnalyticsMetricsLogger() const = 0;
  virtual std::shared_ptr<MetricsLogger> GetAggregateConsumptionMetricsLogger() const = 0;
  virtual std::shared_ptr<MetricsLogger> GetRawAnalyticsMetricsLogger() const = 0;
  virtual std::shared_ptr<MetricsLogger> GetRawConsumptionMetricsLogger() const = 0;
};

// Sets up the four files (raw analytics, aggregated analytics, raw consumption,
// aggregated consumption); never fails. ctx bounds the rotation tasks; the files stay
// writable after it ends (rotated by size only).
std::shared_ptr<MetricsLoggersFactory> NewMetricsLoggerFactoryWithContext(
    const Context& ctx, std::shared_ptr<const MetricsLoggerConfig> config);

// Writes the message of each event and a line feed, nothing else.
class MetricsLogWriter final : public EventWriter {
 public:
  explicit MetricsLogWriter(std::shared_ptr<Sink> out) : out_(std::move(out)) {}
  // Fails with "cannot write data to file: <cause>" when the output does.
  Status Write(const Event& event) override;
  Status Close() override { return out_->Close(); }

 private:
  std::shared_ptr<Sink> out_;
};

}  // namespace ov::log
