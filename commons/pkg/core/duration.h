// Durations in the notation of Go's time.Duration ("1m30s", "100ms", "1.5µs").
//
// This is how durations appear in configuration files, log lines and messages.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov {

// Go's Duration.String: "0s", "1.5µs", "100ms", "4.9s", "1m0s", "24h0m0s", "-1m30s".
// Units below a second are used only for durations shorter than a second.
std::string FormatDuration(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// Go's time.ParseDuration: a signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us" or "µs", "ms", "s", "m", "h"), such as "300ms",
// "-1.5h" or "1h2m". Errors carry Go's texts (`time: invalid duration "x"`, `time:
// missing unit in duration "1"`, `time: unknown unit "x" in duration "1x"`) and the
// kind kInvalidArgument.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace ov
