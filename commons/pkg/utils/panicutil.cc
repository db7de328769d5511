#include "commons/pkg/utils/panicutil.h"

#include <boost/stacktrace.hpp>

namespace ov::panicutil {

void Panic(const std::string& message) {
  // Skip this frame: the trace starts at the code that panicked.
  throw PanicError(message, boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64)));
}

}  // namespace ov::panicutil
