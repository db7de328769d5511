// The HTTP server framework's handlers are coroutines returning ov::Task (see
// commons/pkg/core/task.h); this header gives them the framework's namespace.
#pragma once

#include "commons/pkg/core/task.h"

namespace ov::web {

using ov::Task;

}  // namespace ov::web
