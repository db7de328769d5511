/*
 * Converts Time values to and from RFC 3339 and a few fixed text forms by calendar arithmetic,
 * using the C library only to read the local zone offset. Formatting splits a Time into a Civil
 * record with ToCivil, then the Append helpers write fixed-width fields into one string.
 * ParseRFC3339 consumes a string_view one layout element at a time, checks ranges, returns
 * Go-style error texts and rebuilds the instant with DaysFromCivil. The zero time is special-cased
 * both ways, printing as year 1 in UTC and parsing back to kZeroTime.
 */
#include "commons/pkg/core/timefmt.h"

#include <cstdint>
#include <ctime>

#include "commons/pkg/core/strconv.h"

namespace ov {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity instead of zero: for -7/2, q starts at -3, the remainder is
// nonzero and the signs differ, so -4 is returned. This puts times before 1970 on the earlier
// second and day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm; exact for
// every year).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so February's leap day falls at the end of the year. For 2000-02-29, y
  // becomes 1999, era 4, yoe 399, doy 365 and doe 146096, and 4*146097+146096-719468 gives 11016
  // days, which is 951782400 seconds.
  y -= m <= 2;
  // An era is 400 years, which is 146097 days (400*365 plus 97 leap days); subtracting 399 first
  // makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within a year that starts on March 1; (153*mp+2)/5 gives the number of days before month
  // mp in that year.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

// The defaults spell 0001-01-01 00:00:00, which ToCivil returns unchanged for the zero time.
struct Civil {
  int64_t year = 1;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

// Splits nanoseconds into whole seconds and a non-negative fraction by floor division, adds the
// offset, then turns the day count into a date with the inverse of DaysFromCivil. For At(-1,
// 500000000): ns is -500000000, secs -1, nanos 500000000, day -1 and second of day 86399, so
// 1969-12-31 23:59:59.5.
Civil ToCivil(Time t, int64_t offset_seconds) {
  Civil c;
  // The zero time skips the arithmetic, so every format prints year 1 for it whatever the offset.
  if (IsZeroTime(t)) return c;
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, kNanosPerSecond);
  c.nanos = ns - secs * kNanosPerSecond;
  secs += offset_seconds;
  int64_t z = FloorDiv(secs, kSecondsPerDay);
  const auto sod = static_cast<unsigned>(secs - z * kSecondsPerDay);
  c.hour = sod / 3600;
  c.minute = sod / 60 % 60;
  c.second = sod % 60;
  // Moves day 0 to March 1 of year 0 so the era and year-of-era steps work on March-based years
  // like DaysFromCivil.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following year in the March-based count.
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

void Append2(std::string& out, unsigned v) {
  // Writes the last two decimal digits, zero padded, so 5 becomes "05".
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string digits = std::to_string(y);
  // Pads to at least four digits after any sign, so year 1 prints as "0001"; longer years are
  // written in full.
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out.append(digits);
}

// "2006-01-02" + sep + "15" + tsep + "04" + tsep + "05"
void AppendDateTime(std::string& out, const Civil& c, char sep, char tsep) {
  AppendYear(out, c.year);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back(sep);
  Append2(out, c.hour);
  out.push_back(tsep);
  Append2(out, c.minute);
  out.push_back(tsep);
  Append2(out, c.second);
}

// ".123456789" without trailing zeros; nothing when the fraction is zero.
void AppendTrimmedNanos(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  // Fills nine digits from the right so the fraction's leading zeros are kept: 120000000 gives
  // "120000000", which the trimming below shortens to ".12".
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(n));
}

void AppendMillis(std::string& out, int64_t nanos) {
  // Truncates to milliseconds and always writes three digits: 42000000 ns gives ".042".
  unsigned ms = static_cast<unsigned>(nanos / 1000000);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  Append2(out, ms % 100);
}

void AppendZone(std::string& out, int64_t offset_seconds) {
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset_seconds < 0 ? '-' : '+');
  // Any part of the offset below a minute is dropped; -19800 becomes 330 minutes and prints as
  // "-05:30".
  int64_t m = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  Append2(out, static_cast<unsigned>(m / 60));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(m % 60));
}

std::string FormatRFC3339With(Time t, std::chrono::seconds offset, bool nanos) {
  // The zero time ignores the offset so it always ends in Z.
  const int64_t off = IsZeroTime(t) ? 0 : offset.count();
  Civil c = ToCivil(t, off);
  std::string out;
  out.reserve(36);
  AppendDateTime(out, c, 'T', ':');
  if (nanos) AppendTrimmedNanos(out, c.nanos);
  AppendZone(out, off);
  return out;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Bounds-checked, so a position past the end counts as not a digit.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int* out) {
  // On failure s is left unchanged, so the caller can quote the text from where the element began.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

}  // namespace

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  // month must be 1 to 12 because it indexes the table directly; ParseRFC3339 checks the month
  // range before calling.
  return kDays[month - 1];
}

std::string FormatRFC3339(Time t, std::chrono::seconds offset) {
  return FormatRFC3339With(t, offset, false);
}

std::string FormatRFC3339Nano(Time t, std::chrono::seconds offset) {
  return FormatRFC3339With(t, offset, true);
}

// Appends to out rather than returning, always in UTC with three fraction digits and a Z.
void AppendRFC3339Milli(std::string& out, Time t) {
  Civil c = ToCivil(t, 0);
  AppendDateTime(out, c, 'T', ':');
  AppendMillis(out, c.nanos);
  out.push_back('Z');
}

std::string FormatRFC3339Milli(Time t) {
  std::string out;
  out.reserve(24);
  AppendRFC3339Milli(out, t);
  return out;
}

std::string FormatFileStamp(Time t) {
  Civil c = ToCivil(t, 0);
  std::string out;
  out.reserve(23);
  AppendDateTime(out, c, 'T', '-');
  AppendMillis(out, c.nanos);
  return out;
}

std::string FormatGoTime(Time t) {
  Civil c = ToCivil(t, 0);
  std::string out;
  out.reserve(40);
  AppendDateTime(out, c, ' ', ':');
  AppendTrimmedNanos(out, c.nanos);
  // Only UTC is produced, so the zone suffix is fixed.
  out.append(" +0000 UTC");
  return out;
}

Result<Time> ParseRFC3339(std::string_view value) {
  // Keeps the whole input for error messages while value is consumed by the parsing steps.
  const std::string_view avalue = value;
  auto cannot_parse = [&](std::string_view elem_value, std::string_view elem) {
    return Unexpected(Error("parsing time " + QuoteTimeText(avalue) + " as " +
                                QuoteTimeText(kRFC3339Layout) + ": cannot parse " +
                                QuoteTimeText(elem_value) + " as " + QuoteTimeText(elem),
                            ErrorKind::kInvalidArgument));
  };
  auto message = [&](std::string_view msg) {
    return Unexpected(Error("parsing time " + QuoteTimeText(avalue) + std::string(msg),
                            ErrorKind::kInvalidArgument));
  };
  auto out_of_range = [&](std::string_view what) {
    return message(": " + std::string(what) + " out of range");
  };
  // Literal separators of the layout.
  auto skip = [&](char sep) {
    if (value.empty() || value[0] != sep) return false;
    value.remove_prefix(1);
    return true;
  };

  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t zone_offset = 0;

  // "2006"
  if (value.size() < 4 || !IsDigitAt(value, 0)) return cannot_parse(value, "2006");
  // The year takes exactly four digits; a fifth digit is left in place and then fails the "-"
  // step.
  for (int i = 0; i < 4; ++i) {
    if (!IsDigitAt(value, static_cast<size_t>(i))) return cannot_parse(value, "2006");
    year = year * 10 + (value[static_cast<size_t>(i)] - '0');
  }
  value.remove_prefix(4);
  // "-01"
  if (!skip('-')) return cannot_parse(value, "-");
  // hold marks where the element starts so the error quotes from there; a one-digit month in
  // "2024-1-01..." reports "1-01T00:00:00Z" as "01".
  std::string_view hold = value;
  if (!GetNum(value, true, &month)) return cannot_parse(hold, "01");
  // The month is range-checked at once, but the day waits until the rest of the input has been
  // consumed.
  if (month <= 0 || month > 12) return out_of_range("month");
  // "-02"
  if (!skip('-')) return cannot_parse(value, "-");
  hold = value;
  if (!GetNum(value, true, &day)) return cannot_parse(hold, "02");
  // "T15"
  if (!skip('T')) return cannot_parse(value, "T");
  hold = value;
  // Only the hour may have one digit, so "4:05" reads hour 4.
  if (!GetNum(value, false, &hour)) return cannot_parse(hold, "15");
  if (hour >= 24) return out_of_range("hour");
  // ":04"
  if (!skip(':')) return cannot_parse(value, ":");
  hold = value;
  if (!GetNum(value, true, &minute)) return cannot_parse(hold, "04");
  if (minute >= 60) return out_of_range("minute");
  // ":05" and an optional fraction of any length (digits past the ninth are dropped).
  if (!skip(':')) return cannot_parse(value, ":");
  hold = value;
  if (!GetNum(value, true, &second)) return cannot_parse(hold, "05");
  if (second >= 60) return out_of_range("second");
  // A fraction needs a digit right after the dot or comma; otherwise the separator is left for the
  // zone step, which then fails.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
    size_t n = 2;
    while (IsDigitAt(value, n)) ++n;
    // Only the first nine digits count and missing ones are filled with zeros: ".5" gives
    // 500000000, and ".123456789123" gives 123456789.
    size_t digits = n - 1 > 9 ? 9 : n - 1;
    for (size_t i = 1; i <= 9; ++i) nanos = nanos * 10 + (i <= digits ? value[i] - '0' : 0);
    value.remove_prefix(n);
  }
  // "Z07:00"
  hold = value;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    // A numeric zone must be exactly six characters with a colon in the fourth position, so
    // "+0200" fails here.
    if (value.size() < 6 || value[3] != ':') return cannot_parse(hold, "Z07:00");
    std::string_view hh = value.substr(1, 2);
    std::string_view mm = value.substr(4, 2);
    int hr = 0, mi = 0;
    if (!GetNum(hh, true, &hr) || !GetNum(mm, true, &mi)) return cannot_parse(hold, "Z07:00");
    if (hr > 24) return out_of_range("time zone offset hour");
    if (mi > 60) return out_of_range("time zone offset minute");
    // "+02:00" gives 7200 seconds, which is subtracted below to reach UTC.
    zone_offset = (hr * 60 + mi) * 60;
    if (value[0] == '-') {
      zone_offset = -zone_offset;
    } else if (value[0] != '+') {
      return cannot_parse(hold, "Z07:00");
    }
    value.remove_prefix(6);
  }
  // Trailing text is reported before the day is validated, so it takes precedence over a bad day.
  if (!value.empty()) return message(": extra text: " + QuoteTimeText(value));
  // DaysInMonth applies the Gregorian leap rule, so 2023-02-29 fails and 2024-02-29 passes.
  if (day < 1 || day > DaysInMonth(year, static_cast<int>(month))) return out_of_range("day");

  const int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second - zone_offset;
  // An input equal to 0001-01-01T00:00:00Z with no fraction returns kZeroTime before the range
  // check.
  if (secs == DaysFromCivil(1, 1, 1) * kSecondsPerDay && nanos == 0) return kZeroTime;
  // Nanoseconds since 1970 must fit 64 bits (years 1677 to 2262); the lowest value is
  // the zero-time sentinel.
  constexpr int64_t kMaxSecs = INT64_MAX / kNanosPerSecond - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return message(": time out of range");
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::nanoseconds(secs * kNanosPerSecond + nanos)));
}

std::chrono::seconds LocalOffset(Time t) {
  // Asks the C library for the local zone at that instant, so daylight-saving changes show up in
  // the result; if the conversion fails the offset is zero.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace ov
