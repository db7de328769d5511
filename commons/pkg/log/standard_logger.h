// The standard logger: the Logger behind every logger a service uses.
//
// On every call it decides whether the line is written: the line's level against the
// logger's configured level (a LevelCell, one relaxed atomic load), or else the
// per-tenant overrides of its factory (TenantOverrides, looked up without a lock). Only
// then does it format the message, gather the line's fields from the request context
// (trace id, span ids, tenant id, MDC) and hand one Event to its EventWriter, which
// writes one finished line to each output in one write.
//
// Fatal lines close the outputs and end the process with exit status 1 once written;
// panic lines carry the stack trace of the calling thread after the message (a line
// feed, then one frame a line) and throw ov::panicutil::PanicError with the message and
// that stack once written.
//
// Thread-safety: a standard logger never changes after construction and is called from
// any number of threads at once. TenantOverrides is read lock-free and changed under
// its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/tenant.h"
#include "commons/pkg/log/config/logger_config.h"
#include "commons/pkg/log/event.h"
#include "commons/pkg/log/level.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/sink.h"

namespace ov::log {

// Reads a text (a trace id) from a request context; empty when there is none.
using StringFromContext = std::function<std::string(const Context&)>;
// Reads the tenant id written in every line.
using TenantIdExtractor = std::function<multitenant::ID(const Context&)>;
// Reads the span id and the span's trace id.
using SpanTraceExtractor = std::function<std::pair<std::string, std::string>(const Context&)>;

// One tenant's overrides: a level and the names of the loggers whose lines of that level
// and above are written for the tenant whatever their configured level. A list of
// exactly one name equal to "all" in any case means every logger.
using LevelOverrides = std::map<Level, std::vector<std::string>>;

// The per-tenant level overrides of one loggers factory. Each tenant's entry is replaced
// whole, never changed in place. Readers (every log call of a tenant that is below the
// configured level) work on a per-thread snapshot that is renewed when the generation
// counter moves, so a change takes effect on the next call and a reader takes no lock.
class TenantOverrides {
 public:
  TenantOverrides();
  ~TenantOverrides();
  TenantOverrides(const TenantOverrides&) = delete;
  TenantOverrides& operator=(const TenantOverrides&) = delete;

  // Replaces the tenant's overrides; an empty map removes them.
  void Set(const std::string& tenant, LevelOverrides overrides);
  // Removes the tenant's overrides (nothing happens when there are none).
  void Delete(const std::string& tenant);
  // A copy of the tenant's overrides, or nullptr.
  std::shared_ptr<const LevelOverrides> Get(std::string_view tenant) const;

  // True when no tenant has overrides (one relaxed load).
  bool empty() const { return tenants_.load(std::memory_order_relaxed) == 0; }
  // True when an override of `tenant` lets a line of `level` from the logger named
  // `logger_name` through.
  bool LetsThrough(std::string_view tenant, Level level, std::string_view logger_name) const;

  struct Snapshot;

 private:
  std::shared_ptr<const Snapshot> Current() const;

  const std::uint64_t id_;  // tells the per-thread caches of different stores apart
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;  // guarded by mu_
  std::atomic<std::uint64_t> generation_{0};  // written under mu_
  std::atomic<std::size_t> tenants_{0};       // written under mu_
};

// A logger's output and the fixed fields written in each of its events.
struct BaseLogger {
  std::shared_ptr<EventWriter> output;
  std::optional<std::string> application;  // "application": the service name
  std::optional<std::string> threadid;     // "threadid": always "main" where set
  std::optional<std::string> logger;       // "logger": the named logger's name
  bool caller = false;                     // record the file and line of the call
};

struct StandardLoggerParams {
  // The configured level; read on every call.
  std::shared_ptr<const LevelCell> level;
  BaseLogger base;
  // Empty functions read nothing (no trace id, the empty tenant id, no span).
  StringFromContext trace_id_extractor;
  TenantIdExtractor tenant_id_extractor;
  SpanTraceExtractor span_trace_extractor;
  // The name that tenant overrides refer to; empty for unnamed loggers.
  std::string logger_name;
  // Null: no overrides.
  std::shared_ptr<const TenantOverrides> tenant_overrides;
  // Null: the system clock.
  const Clock* clock = nullptr;
};

std::shared_ptr<Logger> NewStandardLogger(StandardLoggerParams params);

// The settings of a console logger (NewDefaultStandardConsoleLogger).
struct DefaultLoggerConf {
  StringFromContext trace_id_extractor;   // default: no trace id
  TenantIdExtractor tenant_id_extractor;  // set: the lines get the tenant column
  config::LoggerLevel log_level = "trace";
  std::string service_log_color;
  bool enable_color = true;
  std::shared_ptr<Sink> writer;  // null: standard output
  const Clock* clock = nullptr;  // null: the system clock
};
using ConsoleOption = std::function<void(DefaultLoggerConf&)>;

ConsoleOption WithServiceColor(std::string color);
ConsoleOption WithTraceIdExtractor(StringFromContext extractor);
ConsoleOption WithLogLevel(config::LoggerLevel level);
// Also for tests and tools: another output, no colour, a fake clock, the tenant column.
ConsoleOption WithOutput(std::shared_ptr<Sink> writer);
ConsoleOption WithColor(bool enable);
ConsoleOption WithClock(const Clock& clock);
ConsoleOption WithConsoleTenantIdExtractor(TenantIdExtractor extractor);

// The console logger that each service builds at start: text lines (coloured by
// default) on standard output, every level from trace up unless WithLogLevel says
// otherwise, "application" = service_name unchanged and "threadid" = "main", the caller
// recorded, no tenant overrides. Options are applied in order.
std::shared_ptr<Logger> NewDefaultStandardConsoleLogger(std::string service_name,
                                                        const std::vector<ConsoleOption>& options = {});

// The stack trace of the calling thread as text, one frame per line, without a final
// line end. Panicfc appends it to its message.
std::string CurrentStackTrace();

}  // namespace ov::log
