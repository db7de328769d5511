// Calendar helpers on points in time (std::chrono::system_clock, nanoseconds). Pure and
// thread-safe.
#pragma once

#include <chrono>

namespace ov::timeutil {

// The last nanosecond (23:59:59.999999999) of t's day in UTC, whatever zone t is shown
// in: the end of a date range. Saturates at the limits of the clock's range.
std::chrono::system_clock::time_point TimeAtEndOfDay(std::chrono::system_clock::time_point t);

}  // namespace ov::timeutil
