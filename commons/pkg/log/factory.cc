/*
 * Builds a service's loggers from its logging configuration. The constructor sets up each role's
 * log file once and joins that role's writers into one stored output. Each getter then wraps a new
 * standard logger around a stored output and a level cell. Level cells come from a LevelTable that
 * shares them with the loggers; the configuration's update listener re-sets them, so a reload
 * changes levels without new loggers. Every factory logger shares one TenantOverrides object. The
 * factory keeps its files' rotation tasks, while the standalone creators at the end hand each task
 * to an OwningLogger instead.
 */
#include "commons/pkg/log/factory.h"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <utility>

#include "commons/pkg/core/stringutil.h"
#include "commons/pkg/log/json_writer.h"
#include "commons/pkg/log/text_writer.h"

namespace ov::log {

// Each With... method copies the whole configuration and replaces one member, so the receiver
// stays unchanged and calls can be chained.
LoggerFactoryConfig LoggerFactoryConfig::WithTraceIdExtractor(StringFromContext extractor) const {
  LoggerFactoryConfig copy = *this;
  copy.trace_id_extractor_ = std::move(extractor);
  return copy;
}

LoggerFactoryConfig LoggerFactoryConfig::WithTenantIdExtractor(TenantIdExtractor extractor) const {
  LoggerFactoryConfig copy = *this;
  copy.tenant_id_extractor_ = std::move(extractor);
  return copy;
}

LoggerFactoryConfig LoggerFactoryConfig::WithSpanTraceExtractor(SpanTraceExtractor extractor) const {
  LoggerFactoryConfig copy = *this;
  copy.span_trace_extractor_ = std::move(extractor);
  return copy;
}

// Only the address is stored and later passed on through ParamsFrom, so the clock must outlive
// every copy and every logger that receives the pointer.
LoggerFactoryConfig LoggerFactoryConfig::WithClock(const Clock& clock) const {
  LoggerFactoryConfig copy = *this;
  copy.clock_ = &clock;
  return copy;
}

LevelOverrides ParseLoggingConfig(std::string_view specification) {
  // Compiled once on the first call; the function-local static is initialised thread-safely and a
  // const RE2 can be matched from many threads.
  static const RE2 kEntry("([^=;]+)=([^=;]+)");
  LevelOverrides result;
  re2::StringPiece input(specification.data(), specification.size());
  std::string level_text;
  std::string names;
  // FindAndConsume searches unanchored and moves the input past each match, so ';' and any text
  // that does not match are skipped. For "DEBUG=auth,db;info=all" this gives {debug: [auth, db],
  // info: [all]}.
  while (RE2::FindAndConsume(&input, kEntry, &level_text, &names)) {
    // ASCII-only lower-casing, so "DEBUG" or "Info" pass the strict ReadLevel.
    for (char& c : level_text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<Level> level = ReadLevel(level_text);
    if (!level) continue;
    std::vector<std::string> list;
    std::string_view rest = names;
    // Empty pieces are kept: "auth,,db" yields "auth", "" and "db", and a trailing comma yields a
    // final empty name.
    for (;;) {
      size_t comma = rest.find(',');
      list.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    result.insert_or_assign(*level, std::move(list));
  }
  return result;
}

std::shared_ptr<EventWriter> GetApplicationLogWriters(const config::LoggerConfig& config,
                                                      bool tenant_column,
                                                      std::shared_ptr<Sink> app_file) {
  std::vector<std::shared_ptr<EventWriter>> writers;
  writers.push_back(GetWriter(config, false, tenant_column, {std::move(app_file)}));
  auto app_log = config.ApplicationLog();
  if (config.FormatConfig() == "json") {
    // With the json format the console copy is JSON whether or not Console() is on. The JSON
    // writer gets the application file's name, or an empty name when no application log is
    // configured.
    writers.push_back(std::make_shared<JsonLogWriter>(StdoutSink(), app_log ? app_log->FileName() : ""));
  } else if (app_log && app_log->Console()) {
    writers.push_back(GetWriter(config, true, tenant_column, {StdoutSink()}));
  }
  return JoinWriters(writers);
}

std::shared_ptr<EventWriter> GetMessageLogWriters(std::shared_ptr<Sink> file, bool console) {
  // The file writer comes before the console one.
  std::vector<std::shared_ptr<Sink>> outputs{std::move(file)};
  if (console) outputs.push_back(StdoutSink());
  return GetMessageOnlyWriter(outputs);
}

namespace {

// The parsed levels of one factory's loggers, refreshed by the configuration's update
// listener. Cells are handed to loggers and never replaced, only re-set.
class LevelTable {
 public:
  // The application cell is built eagerly; package cells are built only when a logger for that
  // name is first requested.
  explicit LevelTable(std::shared_ptr<const config::LoggerConfig> config)
      : config_(std::move(config)),
        application_(std::make_shared<LevelCell>(ParseLevel(GetApplicationLevel(*config_)))) {}

  std::shared_ptr<const LevelCell> Application() const { return application_; }

  // try_emplace inserts an empty pointer and the cell is made only on insertion, so every logger
  // of one name shares a single cell. The level is read under the lock, so it is read at most once
  // per name.
  std::shared_ptr<const LevelCell> Package(const std::string& name) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = packages_.try_emplace(name);
    if (inserted) it->second = std::make_shared<LevelCell>(ParseLevel(GetPackageLevel(*config_, name)));
    return it->second;
  }

  // Existing cells are re-set, never replaced, so the pointers loggers already hold see the new
  // values. A package first requested after a reload reads the current configuration directly.
  void Refresh() {
    std::lock_guard lock(mu_);
    application_->Set(ParseLevel(GetApplicationLevel(*config_)));
    for (auto& [name, cell] : packages_) cell->Set(ParseLevel(GetPackageLevel(*config_, name)));
  }

 private:
  const std::shared_ptr<const config::LoggerConfig> config_;
  std::mutex mu_;
  const std::shared_ptr<LevelCell> application_;
  std::map<std::string, std::shared_ptr<LevelCell>> packages_;  // guarded by mu_
};

// One cell fixed at info for the roles without a configurable level. It is not in any LevelTable,
// so Refresh never touches it.
std::shared_ptr<const LevelCell> StaticInfo() {
  static const auto cell = std::make_shared<const LevelCell>(Level::kInfo);
  return cell;
}

// Copies only the extractors and the clock; level, output and tenant overrides are left for the
// caller to fill.
StandardLoggerParams ParamsFrom(const LoggerFactoryConfig& config) {
  StandardLoggerParams params;
  params.trace_id_extractor = config.trace_id_extractor();
  params.tenant_id_extractor = config.tenant_id_extractor();
  params.span_trace_extractor = config.span_trace_extractor();
  params.clock = config.clock();
  return params;
}

// Declared ahead because FallbackFileConfig, which its definition builds, follows the factory
// class.
std::shared_ptr<const config::FileConfig> Required(std::shared_ptr<const config::FileConfig> file,
                                                   std::string_view what);

class LoggerFactoryImpl final : public LoggerFactory {
 public:
  LoggerFactoryImpl(const Context& ctx, LoggerFactoryConfig config)
      : config_(std::move(config)),
        levels_(std::make_shared<LevelTable>(config_.logger_config())),
        overrides_(std::make_shared<TenantOverrides>()) {
    const config::LoggerConfig& lc = *config_.logger_config();
    // A set tenant id extractor switches the tenant column on for every text writer this
    // constructor builds.
    const bool tenant_column = static_cast<bool>(config_.tenant_id_extractor());
    service_name_ = stringutil::FixedSize(lc.ServiceName(), 5);

    // One application file feeds three outputs (service, root and plain), and all three are built
    // before Keep takes the LogFile.
    auto app_log = Required(lc.ApplicationLog(), "application");
    LogFile app_file = GetLogFileWriter(ctx, lc, *app_log);
    service_output_ = GetApplicationLogWriters(lc, tenant_column, app_file.writer);
    root_output_ = GetWriter(lc, false, tenant_column, {app_file.writer});
    plain_output_ = GetMessageLogWriters(app_file.writer, app_log->Console());
    // Keep moves the LogFile, so app_file must not be used after this line; the writers keep their
    // own shared_ptr to the sink.
    Keep(std::move(app_file));

    // Only the request and request-out roles can get a JSON copy; metrics and usage-metrics pass
    // no JSON factory.
    const bool json = lc.FormatConfig() == "json";
    const std::string folder = lc.LogFolder();
    const std::string archive = lc.ArchivedLogFolder();
    request_output_ = SetUpMessageRole(ctx, folder, archive, lc.RequestLog(), "request",
                                       json ? &NewStandardJsonReqLogWriter : nullptr);
    request_out_output_ = SetUpMessageRole(ctx, folder, archive, lc.RequestOutLog(), "request-out",
                                           json ? &NewStandardJsonReqOutLogWriter : nullptr);
    metrics_output_ = SetUpMessageRole(ctx, folder, archive, lc.MetricsLog(), "metrics", nullptr);
    // Usage metrics go to the data log folders, not the regular log folders.
    usage_metrics_output_ = SetUpMessageRole(ctx, lc.DataLogFolder(), lc.ArchivedDataLogFolder(),
                                             lc.UsageMetricsLog(), "usage-metrics", nullptr);

    // Levels follow the configuration from the next call after a reload. The listener
    // outlives the factory in the configuration's list, so it holds the table weakly.
    lc.AddUpdateListener([weak = std::weak_ptr<LevelTable>(levels_)] {
      // Once the factory and its table are gone, lock() fails and the reload is ignored.
      if (auto table = weak.lock()) table->Refresh();
    });
  }

  void DeleteTenantLoggingConfig(const std::string& tenant_id) override {
    // The id is passed on as given, including an empty one.
    overrides_->Delete(tenant_id);
  }

  void SetTenantLoggingConfig(const std::string& tenant_id, std::string_view specification) override {
    if (tenant_id.empty()) return;
    if (specification.empty()) {
      overrides_->Delete(tenant_id);
      return;
    }
    LevelOverrides parsed = ParseLoggingConfig(specification);
    if (!parsed.empty()) overrides_->Set(tenant_id, std::move(parsed));
  }

  // Each call builds a new logger, but all loggers of one name share the package cell. The name is
  // stored both as the base's logger field and as logger_name.
  std::shared_ptr<Logger> GetLogger(const std::string& name) override {
    StandardLoggerParams params = Params(levels_->Package(name), service_output_);
    AddApplicationFields(params.base);
    params.base.logger = name;
    params.logger_name = name;
    return NewStandardLogger(std::move(params));
  }

  std::shared_ptr<Logger> GetRootLogger() override {
    // The same application fields as a named logger, but no logger name.
    StandardLoggerParams params = Params(levels_->Application(), root_output_);
    AddApplicationFields(params.base);
    return NewStandardLogger(std::move(params));
  }

  std::shared_ptr<Logger> GetPlainLogger() override {
    // No application fields are set, so these events carry no service, thread or call site.
    return NewStandardLogger(Params(levels_->Application(), plain_output_));
  }
  std::shared_ptr<Logger> GetRequestLogger() override {
    // The request, metrics and usage-metrics roles all log at the fixed info level from
    // StaticInfo.
    return NewStandardLogger(Params(StaticInfo(), request_output_));
  }
  std::shared_ptr<Logger> GetRequestOutLogger() override {
    return NewStandardLogger(Params(StaticInfo(), request_out_output_));
  }
  std::shared_ptr<Logger> GetMetricsLogger() override {
    return NewStandardLogger(Params(StaticInfo(), metrics_output_));
  }
  std::shared_ptr<Logger> GetUsageMetricsLogger() override {
    return NewStandardLogger(Params(StaticInfo(), usage_metrics_output_));
  }

 private:
  // Every logger built through this helper shares the factory's overrides_, so
  // SetTenantLoggingConfig reaches loggers handed out earlier.
  StandardLoggerParams Params(std::shared_ptr<const LevelCell> level,
                              std::shared_ptr<EventWriter> output) const {
    StandardLoggerParams params = ParamsFrom(config_);
    params.level = std::move(level);
    params.base.output = std::move(output);
    params.tenant_overrides = overrides_;
    return params;
  }

  void AddApplicationFields(BaseLogger& base) const {
    base.application = service_name_;
    // The thread field is always the constant "main", and caller = true asks the logger to record
    // the call site.
    base.threadid = "main";
    base.caller = true;
  }

  // Only the rotation task is kept; the writer half is already held by the outputs built from it.
  void Keep(LogFile file) { rotations_.push_back(std::move(file.rotation)); }

  using JsonWriterFactory = std::shared_ptr<EventWriter> (*)(std::shared_ptr<Sink>, std::string);

  // Sets up the file of a role that writes bare messages and returns the role's
  // outputs: the file, standard output too when the file's Console() is on, and a JSON
  // writer on standard output when `json` is given.
  std::shared_ptr<EventWriter> SetUpMessageRole(const Context& ctx, std::string_view folder,
                                                std::string_view archive,
                                                std::shared_ptr<const config::FileConfig> file,
                                                std::string_view what, JsonWriterFactory json) {
    // A role left unset gets a FallbackFileConfig named after `what`, so set-up goes on.
    file = Required(std::move(file), what);
    LogFile log_file = SetUpLogFile(ctx, folder, archive, *file);
    std::shared_ptr<EventWriter> output = GetMessageLogWriters(log_file.writer, file->Console());
    // The JSON writer is joined after the message writers and uses the file's name as its log
    // name.
    if (json != nullptr) output = JoinWriters({output, json(StdoutSink(), file->FileName())});
    Keep(std::move(log_file));
    return output;
  }

  const LoggerFactoryConfig config_;
  const std::shared_ptr<LevelTable> levels_;
  const std::shared_ptr<TenantOverrides> overrides_;
  std::string service_name_;
  std::shared_ptr<EventWriter> service_output_;
  std::shared_ptr<EventWriter> root_output_;
  std::shared_ptr<EventWriter> plain_output_;
  std::shared_ptr<EventWriter> request_output_;
  std::shared_ptr<EventWriter> request_out_output_;
  std::shared_ptr<EventWriter> metrics_output_;
  std::shared_ptr<EventWriter> usage_metrics_output_;
  // The factory owns these tasks for its whole life.
  std::vector<std::unique_ptr<RotationTask>> rotations_;
};

// A FileConfig that the service left unset: set-up goes on with a file named after its
// role in the log folder, as the set-up never fails.
class FallbackFileConfig final : public config::FileConfig {
 public:
  explicit FallbackFileConfig(std::string name) : name_(std::move(name)) {}
  // Console() is off, so a fallback role never copies its lines to standard output.
  bool Compress() const override { return false; }
  bool Console() const override { return false; }
  std::string FileName() const override { return name_; }
  int KeepLastDecompressed() const override { return 0; }
  int MaxAgeDays() const override { return 0; }
  int MaxFiles() const override { return 0; }
  int MaxSizeMb() const override { return 0; }
  int RotationIntervalSecs() const override { return 0; }

 private:
  std::string name_;
};

// For example, what = "request" without a configuration reports the problem and returns a
// configuration for "request.log".
std::shared_ptr<const config::FileConfig> Required(std::shared_ptr<const config::FileConfig> file,
                                                   std::string_view what) {
  if (file != nullptr) return file;
  std::string name = std::string(what) + ".log";
  ReportProblem("log configuration gives no " + std::string(what) + " log file; using " + name);
  return std::make_shared<FallbackFileConfig>(std::move(name));
}

// A logger that owns what its output needs (the file's rotation task).
class OwningLogger final : public Logger {
 public:
  // Forwards every call to the inner logger and holds the rotation task, so the task lives as long
  // as the logger.
  OwningLogger(std::shared_ptr<Logger> inner, std::shared_ptr<RotationTask> rotation)
      : inner_(std::move(inner)), rotation_(std::move(rotation)) {}
  bool IsLevelEnabled(Level level) const override { return inner_->IsLevelEnabled(level); }
  bool ShouldLog(Level level, const Context& ctx) const override { return inner_->ShouldLog(level, ctx); }
  void WriteLine(Level level, const Context& ctx, const CallSite& site,
                 std::string_view message) const override {
    inner_->WriteLine(level, ctx, site, message);
  }

 private:
  std::shared_ptr<Logger> inner_;
  std::shared_ptr<RotationTask> rotation_;
};

}  // namespace

std::shared_ptr<LoggerFactory> NewRequiredLoggersFactoryWithContext(const Context& ctx,
                                                                    LoggerFactoryConfig config) {
  return std::make_shared<LoggerFactoryImpl>(ctx, std::move(config));
}

std::shared_ptr<Logger> CreateUnformattedTextLogger(const Context& ctx, const LoggerFactoryConfig& config,
                                                    const config::FileConfig& file) {
  // The caller's FileConfig is used as given, without Required's fallback. Tenant overrides are
  // left unset.
  LogFile log_file = GetLogFileWriter(ctx, *config.logger_config(), file);
  StandardLoggerParams params = ParamsFrom(config);
  params.level = StaticInfo();
  params.base.output = GetMessageOnlyWriter({log_file.writer});
  return std::make_shared<OwningLogger>(NewStandardLogger(std::move(params)),
                                        std::move(log_file.rotation));
}

std::shared_ptr<Logger> CreateCustomRequestLogger(const Context& ctx,
                                                  const CustomRequestLoggerConfig& config) {
  const LoggerFactoryConfig& factory_config = config.logger_factory_config;
  // A missing file configuration falls back to "custom-request.log".
  auto file = Required(config.file_config, "custom-request");
  LogFile log_file = GetLogFileWriter(ctx, *factory_config.logger_config(), *file);
  std::vector<std::shared_ptr<EventWriter>> writers{GetMessageOnlyWriter({log_file.writer})};
  if (config.enable_json) {
    writers.push_back(std::make_shared<JsonReqLogWriter>(
        config.out != nullptr ? config.out : StdoutSink(), config.log_name, config.keys,
        config.req_keys_order, config.res_keys_order, config.min_keys));
  }
  StandardLoggerParams params = ParamsFrom(factory_config);
  params.level = StaticInfo();
  params.base.output = JoinWriters(writers);
  return std::make_shared<OwningLogger>(NewStandardLogger(std::move(params)),
                                        std::move(log_file.rotation));
}

}  // namespace ov::log
