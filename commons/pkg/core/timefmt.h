// Times in the notations that the files and peers of this system use: RFC 3339 (with
// and without nanoseconds), the millisecond UTC stamp of log lines, the
// "2006-01-02T15-04-05.000" stamps in names of archived files, and Go's time.Time
// String form.
//
// A time is a std::chrono::system_clock::time_point (nanoseconds since 1970, covering
// the years 1677 to 2262). Go's zero time, January 1 of year 1, lies outside that range;
// it is represented by the sentinel kZeroTime and prints as "0001-01-01T00:00:00Z".
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov {

using Time = std::chrono::system_clock::time_point;

// Go's zero time.Time (0001-01-01T00:00:00Z): "not set".
inline constexpr Time kZeroTime = Time::min();
inline bool IsZeroTime(Time t) { return t == kZeroTime; }

// RFC 3339 to the second: "2006-01-02T15:04:05Z", or with the given offset east of UTC
// "2006-01-02T17:04:05+02:00" (the same instant).
std::string FormatRFC3339(Time t, std::chrono::seconds offset = std::chrono::seconds(0));
// RFC 3339 with the nanoseconds, trailing zeros trimmed and no point when they are all
// zero: "2006-01-02T15:04:05.12Z", "2006-01-02T15:04:05Z".
std::string FormatRFC3339Nano(Time t, std::chrono::seconds offset = std::chrono::seconds(0));
// UTC with exactly three fraction digits: "2006-01-02T15:04:05.000Z" (log lines).
std::string FormatRFC3339Milli(Time t);
void AppendRFC3339Milli(std::string& out, Time t);
// UTC stamp for file names, with hyphens in the time: "2006-01-02T15-04-05.000".
std::string FormatFileStamp(Time t);
// Go's Time.String of a UTC time: "2006-01-02 15:04:05.999999999 +0000 UTC" (fraction
// trimmed as in RFC3339Nano). This is what %v prints for a time.
std::string FormatGoTime(Time t);

// Parses RFC 3339 text ("2006-01-02T15:04:05Z", "...05.123+02:00"; fractions of any
// length, offsets Z or ±hh:mm) as Go's time.Parse(time.RFC3339, s) does. Errors carry
// Go's texts (`parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as
// "2006"`, `parsing time "x": month out of range`) and the kind kInvalidArgument.
// "0001-01-01T00:00:00Z" gives kZeroTime; other times outside 1677..2262 are errors.
Result<Time> ParseRFC3339(std::string_view s);

// Calendar arithmetic of the proleptic Gregorian calendar, shared with the parsers of
// other time layouts: days since 1970-01-01 of a date, and the days of a month (1..12).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
int DaysInMonth(int64_t year, int month);

// Offset east of UTC of the local time zone at t (from localtime_r).
std::chrono::seconds LocalOffset(Time t);

}  // namespace ov
