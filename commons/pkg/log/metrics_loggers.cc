/*
 * Sets up the four usage-metrics log files and hands out loggers that write raw message lines into
 * them. NewMetricsLoggerConfig puts the four files in one folder with one rotation interval, with
 * backups in its "archived" subfolder. The factory calls SetUpLogFile for each file and stores the
 * writers and rotation tasks by index: 0 raw analytics, 1 aggregate analytics, 2 raw consumption,
 * 3 aggregate consumption. Each getter wraps the writer of its index in a new
 * StandardMetricsLogger, whose Log turns a message into an Event and writes it as one line.
 */
#include "commons/pkg/log/metrics_loggers.h"

#include <array>
#include <utility>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/utils/osutil.h"

namespace ov::log {
namespace {

class MetricsLoggerConfigImpl final : public MetricsLoggerConfig {
 public:
  // All four files get the same interval and the same two trailing settings; only their names
  // differ.
  MetricsLoggerConfigImpl(std::string log_path, int interval)
      : log_path_(std::move(log_path)),
        raw_analytics_(std::make_shared<FileConfigAdapter>("raw-usage-metrics.log", interval, true, 0)),
        aggregate_analytics_(
            std::make_shared<FileConfigAdapter>("aggregated-usage-metrics.log", interval, true, 0)),
        raw_consumption_(
            std::make_shared<FileConfigAdapter>("raw-consumption-metrics.log", interval, true, 0)),
        aggregate_consumption_(std::make_shared<FileConfigAdapter>(
            "aggregated-consumption-metrics.log", interval, true, 0)) {}

  std::shared_ptr<const config::FileConfig> AggregateAnalyticsLog() const override {
    return aggregate_analytics_;
  }
  std::shared_ptr<const config::FileConfig> AggregateConsumptionLog() const override {
    return aggregate_consumption_;
  }
  // For the folder "logs", backups go to "logs/archived".
  std::string ArchivedLogFolder() const override { return osutil::JoinPath(log_path_, "archived"); }
  std::string LogFolder() const override { return log_path_; }
  std::shared_ptr<const config::FileConfig> RawAnalyticsLog() const override { return raw_analytics_; }
  std::shared_ptr<const config::FileConfig> RawConsumptionLog() const override {
    return raw_consumption_;
  }

 private:
  std::string log_path_;
  std::shared_ptr<const config::FileConfig> raw_analytics_;
  std::shared_ptr<const config::FileConfig> aggregate_analytics_;
  std::shared_ptr<const config::FileConfig> raw_consumption_;
  std::shared_ptr<const config::FileConfig> aggregate_consumption_;
};

class StandardMetricsLogger final : public MetricsLogger {
 public:
  explicit StandardMetricsLogger(std::shared_ptr<EventWriter> output) : output_(std::move(output)) {}

  void Log(std::string_view message) const override {
    Event event;
    event.time = SystemClock().Now();
    event.message = message;
    // A failure is reported through ReportProblem and not returned, so a caller of Log never sees
    // a write error.
    if (Status st = output_->Write(event); !st) {
      ReportProblem("could not write log event: " + st.error().message());
    }
  }

 private:
  std::shared_ptr<EventWriter> output_;
};

class MetricsLoggersFactoryImpl final : public MetricsLoggersFactory {
 public:
  MetricsLoggersFactoryImpl(const Context& ctx, std::shared_ptr<const MetricsLoggerConfig> config)
      : config_(std::move(config)) {
    const std::string folder = config_->LogFolder();
    const std::string archive = config_->ArchivedLogFolder();
    // The order of this array fixes the indices used by the getters below; reordering it would
    // send metrics to the wrong file.
    const std::array<std::shared_ptr<const config::FileConfig>, 4> files{
        config_->RawAnalyticsLog(), config_->AggregateAnalyticsLog(), config_->RawConsumptionLog(),
        config_->AggregateConsumptionLog()};
    for (size_t i = 0; i < files.size(); ++i) {
      LogFile file = SetUpLogFile(ctx, folder, archive, *files[i]);
      outputs_[i] = std::make_shared<MetricsLogWriter>(file.writer);
      // Keeping the rotation tasks in the factory ties their threads to its lifetime: destroying
      // the factory cancels and joins all four.
      rotations_[i] = std::move(file.rotation);
    }
  }

  std::shared_ptr<MetricsLogger> GetRawAnalyticsMetricsLogger() const override { return Get(0); }
  std::shared_ptr<MetricsLogger> GetAggregateAnalyticsMetricsLogger() const override { return Get(1); }
  std::shared_ptr<MetricsLogger> GetRawConsumptionMetricsLogger() const override { return Get(2); }
  std::shared_ptr<MetricsLogger> GetAggregateConsumptionMetricsLogger() const override {
    return Get(3);
  }

 private:
  // Each call makes a new logger object, but every logger of one index shares the same writer and
  // file.
  std::shared_ptr<MetricsLogger> Get(size_t i) const {
    return std::make_shared<StandardMetricsLogger>(outputs_[i]);
  }

  std::shared_ptr<const MetricsLoggerConfig> config_;
  std::array<std::shared_ptr<EventWriter>, 4> outputs_;
  std::array<std::unique_ptr<RotationTask>, 4> rotations_;
};

}  // namespace

std::shared_ptr<MetricsLoggerConfig> NewMetricsLoggerConfig(std::string_view folder,
                                                            int rotation_interval_secs) {
  return std::make_shared<MetricsLoggerConfigImpl>(std::string(folder), rotation_interval_secs);
}

Status MetricsLogWriter::Write(const Event& event) {
  // Only the message and a line feed are written, in a single Write, so the event time set by
  // StandardMetricsLogger does not appear in the file.
  PooledBuffer buf;
  buf->append(event.message);
  buf->push_back('\n');
  if (Status st = out_->Write(*buf); !st) {
    return Unexpected("cannot write data to file: " + st.error().message());
  }
  return Ok();
}

std::shared_ptr<MetricsLoggersFactory> NewMetricsLoggerFactoryWithContext(
    const Context& ctx, std::shared_ptr<const MetricsLoggerConfig> config) {
  return std::make_shared<MetricsLoggersFactoryImpl>(ctx, std::move(config));
}

}  // namespace ov::log
