// The engine's access log.
//
// After each request the entry point hands the request to the access-log Handler,
// which decides by its settings (the static `accessLog` section: filters, fields and
// headers to keep or drop) whether and what to log, builds an Entry and passes it to
// the Logger. Both the settings and the Logger can be replaced while the engine runs
// (the embedder puts its rotating request logger in place of the default one and
// refreshes the settings when its configuration changes).
//
// Fields (names as in the log; settings match them in lower case): ClientAddr,
// ClientHost, ClientPort, ClientUsername, DownstreamContentSize, DownstreamStatus,
// Duration, OriginContentSize, OriginDuration, OriginStatus, Overhead, RequestAddr,
// RequestContentSize, RequestCount, RequestHost, RequestLine, RequestMethod,
// RequestPath, RequestPort, RequestProtocol, RequestScheme, RetryAttempts, RouterName,
// ServiceAddr, ServiceName, ServiceURL, SpanId, StartLocal, StartUTC, TraceId,
// entryPointName. Kept request headers are logged as "request_<Canonical-Name>".
// Durations are integers of nanoseconds in JSON; trace and span ids come from the
// "uber-trace-id" or "traceparent" request header.
//
// Thread-safety: every method may be called from any thread at once; a Logger must be
// safe for concurrent Log calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proxyengine/http.h"
#include "proxyengine/static_config.h"

namespace ov::proxyengine::accesslog {

using FieldValue = std::variant<std::string, std::int64_t, Duration,
                                std::chrono::system_clock::time_point>;

struct Entry {
  std::string_view format;  // "json" or "common"
  std::vector<std::pair<std::string_view, FieldValue>> fields;  // the kept fields, in order
  std::vector<std::pair<std::string, std::string>> headers;     // "request_User-Agent", value
  // The common-log-format line, made from all fields whatever the field settings.
  std::string common_line;

  const FieldValue* Find(std::string_view name) const;
};

// Formats an entry as one JSON object (without line break), fields in order, then the
// headers, then "level":"info","msg":"","time":<StartUTC>.
std::string FormatJson(const Entry& entry);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const Entry& entry) = 0;
};

// The default logger: one line per entry (JSON or common format, by the entry) to the
// file (appended, created 0644) or, for an empty path, to standard output.
Result<std::shared_ptr<Logger>> NewFileLogger(const std::string& path);

class Handler {
 public:
  Handler(const AccessLog& settings, std::shared_ptr<Logger> logger);
  ~Handler();

  // Replaces the settings (fields, headers, filters, format); later requests use them.
  void SetSettings(const AccessLog& settings);
  AccessLog settings() const;
  void SetLogger(std::shared_ptr<Logger> logger);
  std::shared_ptr<Logger> logger() const;

  // Logs one finished request (filters applied).
  void Record(const Request& r, int status, std::uint64_t response_size,
              std::chrono::steady_clock::time_point end);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<std::uint64_t> request_count_{0};
};

// Trace and span ids of a request from "uber-trace-id" or "traceparent".
std::pair<std::string, std::string> TraceIds(const Headers& headers);

}  // namespace ov::proxyengine::accesslog
