// The loggers factory: builds all of a service's loggers once, at start.
//
// NewRequiredLoggersFactoryWithContext sets up one log file per role (log_file.h) and
// hands out standard loggers by role:
//
//   GetLogger(name)   text lines in the application file (+ JSON or coloured text on
//                     standard output, see GetApplicationLogWriters); the name's package
//                     level, else the application level
//   GetRootLogger     text lines in the application file only; the application level
//   GetPlainLogger    the bare message in the application file; the application level
//   GetRequestLogger, GetRequestOutLogger, GetMetricsLogger, GetUsageMetricsLogger
//                     the bare message in their own file (+ standard output when the
//                     file's Console(); + JSON request lines with the format "json"); info
//
// Levels are parsed once and kept in atomics that the configuration's update listener
// refreshes, so a changed level applies from the next call. The factory also holds the
// per-tenant level overrides (SetTenantLoggingConfig), which only ever add lines.
//
// The rotation tasks of the files end with the context given to the factory (or when
// the factory is destroyed); loggers handed out stay usable after that.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/log/config/logger_config.h"
#include "commons/pkg/log/log_file.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/standard_logger.h"

namespace ov::log {

// The input of the factory: the service's logging configuration and the functions that
// read the trace id, tenant id and span ids of a request. The With... methods return a
// copy with one member replaced.
class LoggerFactoryConfig {
 public:
  explicit LoggerFactoryConfig(std::shared_ptr<const config::LoggerConfig> logger_config)
      : logger_config_(std::move(logger_config)) {}

  LoggerFactoryConfig WithTraceIdExtractor(StringFromContext extractor) const;
  // Also switches the tenant column of the text lines on.
  LoggerFactoryConfig WithTenantIdExtractor(TenantIdExtractor extractor) const;
  LoggerFactoryConfig WithSpanTraceExtractor(SpanTraceExtractor extractor) const;
  // The clock that stamps the lines (tests).
  LoggerFactoryConfig WithClock(const Clock& clock) const;

  const std::shared_ptr<const config::LoggerConfig>& logger_config() const { return logger_config_; }
  const StringFromContext& trace_id_extractor() const { return trace_id_extractor_; }
  const TenantIdExtractor& tenant_id_extractor() const { return tenant_id_extractor_; }
  const SpanTraceExtractor& span_trace_extractor() const { return span_trace_extractor_; }
  const Clock* clock() const { return clock_; }

 private:
  std::shared_ptr<const config::LoggerConfig> logger_config_;
  StringFromContext trace_id_extractor_;
  TenantIdExtractor tenant_id_extractor_;
  SpanTraceExtractor span_trace_extractor_;
  const Clock* clock_ = nullptr;
};

// What a service is handed: its loggers by role and the per-tenant level overrides.
class RequiredLoggersFactory {
 public:
  virtual ~RequiredLoggersFactory() = default;
  // Removes the tenant's overrides.
  virtual void DeleteTenantLoggingConfig(const std::string& tenant_id) = 0;
  // Each getter returns a new logger; callers keep it.
  virtual std::shared_ptr<Logger> GetLogger(const std::string& name) = 0;
  virtual std::shared_ptr<Logger> GetMetricsLogger() = 0;
  virtual std::shared_ptr<Logger> GetPlainLogger() = 0;
  virtual std::shared_ptr<Logger> GetRequestLogger() = 0;
  virtual std::shared_ptr<Logger> GetRequestOutLogger() = 0;
  virtual std::shared_ptr<Logger> GetRootLogger() = 0;
  // Sets the tenant's overrides from a specification such as "debug=auth,db;info=all":
  // the empty specification removes them; one without any readable level changes
  // nothing; an empty tenant id does nothing.
  virtual void SetTenantLoggingConfig(const std::string& tenant_id, std::string_view specification) = 0;
};

class LoggerFactory : public RequiredLoggersFactory {
 public:
  virtual std::shared_ptr<Logger> GetUsageMetricsLogger() = 0;
};

// Builds the factory; never fails (file problems go to standard error). ctx bounds the
// life of the rotation tasks.
std::shared_ptr<LoggerFactory> NewRequiredLoggersFactoryWithContext(const Context& ctx,
                                                                    LoggerFactoryConfig config);

// Reads a per-tenant specification: every "level=name,name" found (regular expression
// "([^=;]+)=([^=;]+)"); the level is read strictly (ReadLevel, after lower-casing) and
// an unreadable one is skipped; names are split at "," without trimming; a later entry
// for the same level replaces an earlier one.
LevelOverrides ParseLoggingConfig(std::string_view specification);

// The application outputs: text lines without colour on `app_file`; then JSON lines on
// standard output when FormatConfig() is "json", or else coloured text lines on standard
// output when the application log's Console() is on.
std::shared_ptr<EventWriter> GetApplicationLogWriters(const config::LoggerConfig& config,
                                                      bool tenant_column,
                                                      std::shared_ptr<Sink> app_file);

// A message-only writer on `file`, and on standard output too when `console`.
std::shared_ptr<EventWriter> GetMessageLogWriters(std::shared_ptr<Sink> file, bool console);

// A message-only text logger on a file of the caller's choice (no console copy), at
// level info, without tenant overrides. The logger owns the file's rotation task.
std::shared_ptr<Logger> CreateUnformattedTextLogger(const Context& ctx, const LoggerFactoryConfig& config,
                                                    const config::FileConfig& file);

struct CustomRequestLoggerConfig {
  // Also write each event as a JSON request line.
  bool enable_json = false;
  LoggerFactoryConfig logger_factory_config;
  std::shared_ptr<const config::FileConfig> file_config;
  // The JSON request writer's log name, keys by position, request and response keys,
  // and the fewest parts a line must have (0: as many as there are keys).
  std::string log_name;
  std::vector<std::string> keys;
  std::vector<std::string> req_keys_order;
  std::vector<std::string> res_keys_order;
  int min_keys = 0;
  // Output of the JSON lines; null: standard output.
  std::shared_ptr<Sink> out;
};

// A request logger with its own JSON shape: the bare message in the file and, with
// enable_json, a JSON request line on `out`; level info, no tenant overrides.
std::shared_ptr<Logger> CreateCustomRequestLogger(const Context& ctx,
                                                  const CustomRequestLoggerConfig& config);

}  // namespace ov::log
