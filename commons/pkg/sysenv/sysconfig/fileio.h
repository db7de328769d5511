// File helpers of the configuration package (internal).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/utils/atomic_write.h"

namespace ov::sysconfig {

// The whole content of a file; errors in the "open <path>: <reason>" form.
Result<std::string> ReadWholeFile(const std::string& path);

// The permission bits of a file; errors in the "stat <path>: <reason>" form.
Result<mode_t> FilePermissions(const std::string& path);

// Passes the atomic writer's trace and error lines to a service logger.
class AtomicWriteLoggerAdapter final : public osutil::AtomicWriteLogger {
 public:
  explicit AtomicWriteLoggerAdapter(std::shared_ptr<log::Logger> logger)
      : logger_(std::move(logger)) {}
  bool IsTraceEnabled() const override { return logger_->IsTraceEnabled(); }
  bool IsErrorEnabled() const override { return logger_->IsErrorEnabled(); }
  void Trace(const Context& ctx, std::string_view message) const override {
    logger_->Tracefc(ctx, "%s", message);
  }
  void Error(const Context& ctx, std::string_view message) const override {
    logger_->Errorfc(ctx, "%s", message);
  }

 private:
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace ov::sysconfig
