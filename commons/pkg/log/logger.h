// Logger: the logging interface of every component.
//
// A component receives its Logger (or one of the narrow views below) from its
// constructor and never makes one of its own. Each writing operation takes the request
// Context (trace id, tenant id and MDC travel in it; pass ov::Background() outside any
// request), a printf-style format in Go's notation (see commons/pkg/core/format.h) and
// its arguments:
//
//   logger->Infofc(ctx, "subscription %s created in %v", id, elapsed);
//
// The file and line of the call are recorded by the Format argument itself (it is built
// from the format text with a defaulted std::source_location), so the call form stays
// the plain one above.
//
// A line is written when its level is at least the logger's configured level (or a
// tenant override lets it through, see standard_logger.h). The decision comes first: a
// call that is filtered out formats nothing and takes no lock. Callers that build costly
// arguments test the level first (IsDebugEnabled and its siblings).
//
// Fatalfc ends the process with exit status 1 once its line is written; Panicfc throws
// ov::panicutil::PanicError (the caller's message, and the stack trace) once its line is
// written: it unwinds the calling task up to the panic recovery of a request handler or
// thread boundary (or ends the process when nothing catches it).
//
// Thread-safety: every Logger is shared by all tasks of a service and called from any
// number of threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/log/event.h"
#include "commons/pkg/log/level.h"
#include "commons/pkg/log/sink.h"
#include "commons/pkg/utils/panicutil.h"

namespace ov::log {

// The format text of a log call together with the place of the call. Converted
// implicitly from the format argument; the defaulted source_location is evaluated at the
// caller, so it names the caller's file and line.
class Format {
 public:
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  Format(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text_(text), site_{where.file_name(), static_cast<std::uint32_t>(where.line())} {}

  std::string_view text() const { return text_; }
  const CallSite& site() const { return site_; }

 private:
  std::string_view text_;
  CallSite site_;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // True when the configured level lets lines of `level` through (tenant overrides are
  // not consulted).
  virtual bool IsLevelEnabled(Level level) const = 0;
  // True when a line of `level` logged with `ctx` is to be written: the configured level
  // or a tenant override lets it through. Never formats, never locks.
  virtual bool ShouldLog(Level level, const Context& ctx) const = 0;
  // Writes one line with an already formatted message; called after ShouldLog said yes.
  // At kFatal it ends the process after writing; at kPanic it throws PanicError.
  virtual void WriteLine(Level level, const Context& ctx, const CallSite& site,
                         std::string_view message) const = 0;

  bool IsTraceEnabled() const { return IsLevelEnabled(Level::kTrace); }
  bool IsDebugEnabled() const { return IsLevelEnabled(Level::kDebug); }
  bool IsInfoEnabled() const { return IsLevelEnabled(Level::kInfo); }
  bool IsWarningEnabled() const { return IsLevelEnabled(Level::kWarn); }
  bool IsErrorEnabled() const { return IsLevelEnabled(Level::kError); }
  bool IsFatalEnabled() const { return IsLevelEnabled(Level::kFatal); }
  bool IsPanicEnabled() const { return IsLevelEnabled(Level::kPanic); }

  template <typename... Args>
  void Tracefc(const Context& ctx, Format format, const Args&... args) const {
    Logf(Level::kTrace, ctx, format, args...);
  }
  template <typename... Args>
  void Debugfc(const Context& ctx, Format format, const Args&... args) const {
    Logf(Level::kDebug, ctx, format, args...);
  }
  template <typename... Args>
  void Infofc(const Context& ctx, Format format, const Args&... args) const {
    Logf(Level::kInfo, ctx, format, args...);
  }
  template <typename... Args>
  void Warningfc(const Context& ctx, Format format, const Args&... args) const {
    Logf(Level::kWarn, ctx, format, args...);
  }
  template <typename... Args>
  void Errorfc(const Context& ctx, Format format, const Args&... args) const {
    Logf(Level::kError, ctx, format, args...);
  }
  // Ends the process with exit status 1 once the line is written; returns when the line
  // is filtered out.
  template <typename... Args>
  void Fatalfc(const Context& ctx, Format format, const Args&... args) const {
    Logf(Level::kFatal, ctx, format, args...);
  }
  // Throws PanicError once the line is written; returns when the line is filtered out.
  template <typename... Args>
  void Panicfc(const Context& ctx, Format format, const Args&... args) const {
    Logf(Level::kPanic, ctx, format, args...);
  }

  // The writing operation of `level`, for code that chooses the level at run time.
  template <typename... Args>
  void Logf(Level level, const Context& ctx, const Format& format, const Args&... args) const {
    if (!ShouldLog(level, ctx)) return;
    PooledBuffer message;
    AppendSprintf(*message, format.text(), args...);
    WriteLine(level, ctx, format.site(), *message);
  }
};

// The do-nothing logger: every level test is false and every writing operation returns
// at once (Fatalfc and Panicfc included). Stands in wherever a component is given none.
std::shared_ptr<Logger> NilLogger();

// A plain line logger over `out` (standard output when null): every writing operation
// writes "[TRACE] ", "[DEBUG] ", "[INFO ] ", "[WARN ] ", "[ERROR] ", "[FATAL] " or
// "[PANIC] ", the message and a line end (unless the message ends with one) in one write.
// The context is not used and every level test is true. Fatalfc exits with status 1;
// Panicfc throws PanicError whose message is the prefix and the message.
std::shared_ptr<Logger> NewDefaultLogger(std::shared_ptr<Sink> out = nullptr);

// Narrow views: a component that logs at one level only takes one of these. Each holds
// a shared Logger; every Logger converts to all five.
class LoggerView {
 public:
  template <std::derived_from<Logger> L>
  LoggerView(std::shared_ptr<L> logger)  // NOLINT: every Logger is every view
      : logger_(std::move(logger)) {}
  LoggerView() : logger_(NilLogger()) {}

 protected:
  std::shared_ptr<const Logger> logger_;
};

class TraceLogger : public LoggerView {
 public:
  using LoggerView::LoggerView;
  bool IsTraceEnabled() const { return logger_->IsTraceEnabled(); }
  template <typename... Args>
  void Tracefc(const Context& ctx, Format format, const Args&... args) const {
    logger_->Logf(Level::kTrace, ctx, format, args...);
  }
};

class DebugLogger : public LoggerView {
 public:
  using LoggerView::LoggerView;
  template <typename... Args>
  void Debugfc(const Context& ctx, Format format, const Args&... args) const {
    logger_->Logf(Level::kDebug, ctx, format, args...);
  }
  bool IsDebugEnabled() const { return logger_->IsDebugEnabled(); }
};

class InfoLogger : public LoggerView {
 public:
  using LoggerView::LoggerView;
  template <typename... Args>
  void Infofc(const Context& ctx, Format format, const Args&... args) const {
    logger_->Logf(Level::kInfo, ctx, format, args...);
  }
  bool IsInfoEnabled() const { return logger_->IsInfoEnabled(); }
};

class WarningLogger : public LoggerView {
 public:
  using LoggerView::LoggerView;
  bool IsWarningEnabled() const { return logger_->IsWarningEnabled(); }
  template <typename... Args>
  void Warningfc(const Context& ctx, Format format, const Args&... args) const {
    logger_->Logf(Level::kWarn, ctx, format, args...);
  }
};

class ErrorLogger : public LoggerView {
 public:
  using LoggerView::LoggerView;
  template <typename... Args>
  void Errorfc(const Context& ctx, Format format, const Args&... args) const {
    logger_->Logf(Level::kError, ctx, format, args...);
  }
  bool IsErrorEnabled() const { return logger_->IsErrorEnabled(); }
};

}  // namespace ov::log
