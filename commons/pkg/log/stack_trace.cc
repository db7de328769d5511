// The stack trace that Panicfc appends to its message (kept apart: Boost.Stacktrace is
// a heavy header).
#include <boost/stacktrace.hpp>
#include <string>

#include "commons/pkg/log/standard_logger.h"

namespace ov::log {

std::string CurrentStackTrace() {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace ov::log
