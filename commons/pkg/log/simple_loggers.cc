// The do-nothing logger and the plain line logger.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/standard_logger.h"

namespace ov::log {
namespace {

// Drops everything: both level checks answer false, so callers skip formatting, and WriteLine does
// nothing even if it is reached.
class NilLoggerImpl final : public Logger {
 public:
  bool IsLevelEnabled(Level) const override { return false; }
  bool ShouldLog(Level, const Context&) const override { return false; }
  void WriteLine(Level, const Context&, const CallSite&, std::string_view) const override {}
};

// The fixed-width tag put before each plain line; an unknown level gets no tag.
std::string_view DefaultPrefix(Level level) {
  switch (level) {
    case Level::kTrace: return "[TRACE] ";
    case Level::kDebug: return "[DEBUG] ";
    case Level::kInfo: return "[INFO ] ";
    case Level::kWarn: return "[WARN ] ";
    case Level::kError: return "[ERROR] ";
    case Level::kFatal: return "[FATAL] ";
    case Level::kPanic: return "[PANIC] ";
    default: return "";
  }
}

// Every level passes, and each line is the tag, the message and one line feed, handed to the sink
// in a single Write.
class DefaultLoggerImpl final : public Logger {
 public:
  explicit DefaultLoggerImpl(std::shared_ptr<Sink> out) : out_(std::move(out)) {}

  bool IsLevelEnabled(Level) const override { return true; }
  bool ShouldLog(Level, const Context&) const override { return true; }

  void WriteLine(Level level, const Context&, const CallSite&,
                 std::string_view message) const override {
    PooledBuffer line;
    line->append(DefaultPrefix(level)).append(message);
    // text_end excludes the line feed so a panic message has no line end. For example, "[PANIC]
    // x\n" ends with size 10, and text_end drops from 10 to 9.
    size_t text_end = line->size();
    if (line->empty() || line->back() != '\n') {
      line->push_back('\n');
    } else {
      --text_end;
    }
    (void)out_->Write(*line);  // a failing output is ignored
    // Flushes every C stream, then _Exit(1), which skips destructors and atexit handlers.
    if (level == Level::kFatal) {
      std::fflush(nullptr);
      std::_Exit(1);
    }
    if (level == Level::kPanic) {
      throw panicutil::PanicError(line->substr(0, text_end), CurrentStackTrace());
    }
  }

 private:
  std::shared_ptr<Sink> out_;
};

}  // namespace

// One instance shared by the whole process, built on the first call.
std::shared_ptr<Logger> NilLogger() {
  static const std::shared_ptr<Logger> nil = std::make_shared<NilLoggerImpl>();
  return nil;
}

// A null sink means standard output.
std::shared_ptr<Logger> NewDefaultLogger(std::shared_ptr<Sink> out) {
  return std::make_shared<DefaultLoggerImpl>(out != nullptr ? std::move(out) : StdoutSink());
}

}  // namespace ov::log
