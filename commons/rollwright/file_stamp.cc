/*
 * Compiles a reference-time layout into a token list once and uses it in both directions. Format
 * walks the tokens and writes each field from a broken-down time; Parse walks the same tokens,
 * consuming literal text and fixed-width digits, then rebuilds a time from the epoch. Because both
 * share tokens_, every stamp Format writes has exactly the widths Parse expects. SplitName and
 * TimeFromName cut a backup name around its stamp so that Parse sees only the stamp.
 */
#include "commons/rollwright/file_stamp.h"

#include "commons/pkg/core/timefmt.h"

#include <time.h>

#include <array>
#include <cstdint>

namespace ov::rollwright {
namespace {

using std::chrono::nanoseconds;

// Writes the value in decimal, zero-padded on the left to at least `digits` digits, with '-'
// before a negative value; wider values are not cut, so year 12345 prints as 12345.
void AppendNumber(std::string& out, int64_t value, int digits) {
  char buf[24];
  int n = 0;
  bool negative = value < 0;
  uint64_t v = negative ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < digits) buf[n++] = '0';
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

// Scans the layout left to right, taking the first entry of kPatterns that matches at the current
// position; unmatched characters accumulate into one literal token. The default layout yields
// year, "-", month, "-", day, "T", hour, "-", minute, "-", second and a 3-digit fraction with
// separator ".".
StampLayout::StampLayout(std::string_view layout)
    : layout_(layout.empty() ? std::string(kDefault) : std::string(layout)) {
  struct Pattern {
    std::string_view text;
    Field field;
    int digits;
    // How far one unit of the field moves the time; only compared, to find the smallest, so month
    // and year need only rough lengths.
    nanoseconds step;
  };
  // Longer patterns first, so that ".000000" is not read as ".000" followed by "000".
  static constexpr std::array<Pattern, 12> kPatterns = {{
      {".000000000", Field::kFraction, 9, nanoseconds(1)},
      {",000000000", Field::kFraction, 9, nanoseconds(1)},
      {".000000", Field::kFraction, 6, std::chrono::microseconds(1)},
      {",000000", Field::kFraction, 6, std::chrono::microseconds(1)},
      {".000", Field::kFraction, 3, std::chrono::milliseconds(1)},
      {",000", Field::kFraction, 3, std::chrono::milliseconds(1)},
      {"2006", Field::kYear, 4, std::chrono::hours(24 * 365)},
      {"01", Field::kMonth, 2, std::chrono::hours(24 * 28)},
      {"02", Field::kDay, 2, std::chrono::hours(24)},
      {"15", Field::kHour, 2, std::chrono::hours(1)},
      {"04", Field::kMinute, 2, std::chrono::minutes(1)},
      {"05", Field::kSecond, 2, std::chrono::seconds(1)},
  }};
  std::string_view rest = layout_;
  while (!rest.empty()) {
    const Pattern* match = nullptr;
    for (const Pattern& p : kPatterns) {
      if (rest.starts_with(p.text)) {
        match = &p;
        break;
      }
    }
    if (match == nullptr) {
      if (tokens_.empty() || tokens_.back().field != Field::kLiteral) {
        tokens_.push_back({Field::kLiteral, "", 0});
      }
      tokens_.back().literal.push_back(rest.front());
      rest.remove_prefix(1);
      continue;
    }
    Token token{match->field, "", match->digits};
    // The fraction keeps its own separator, '.' or ',', which Format writes and Parse requires
    // before the digits.
    if (match->field == Field::kFraction) token.literal = std::string(1, match->text.front());
    tokens_.push_back(std::move(token));
    // Zero means no field has been seen yet; otherwise the smallest step wins, so the default
    // layout ends at 1 ms.
    if (resolution_ == nanoseconds(0) || match->step < resolution_) resolution_ = match->step;
    rest.remove_prefix(match->text.size());
  }
}

std::string StampLayout::Format(TimePoint t, bool local) const {
  const auto since_epoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rather than truncation keeps the fraction non-negative before the epoch: -0.5 s splits
  // into -1 s and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const int64_t frac_ns = (since_epoch - secs).count();
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string out;
  out.reserve(layout_.size() + 8);
  for (const Token& token : tokens_) {
    switch (token.field) {
      case Field::kLiteral: out += token.literal; break;
      // tm_year counts from 1900 and tm_mon from 0.
      case Field::kYear: AppendNumber(out, int64_t{tm.tm_year} + 1900, 4); break;
      case Field::kMonth: AppendNumber(out, tm.tm_mon + 1, 2); break;
      case Field::kDay: AppendNumber(out, tm.tm_mday, 2); break;
      case Field::kHour: AppendNumber(out, tm.tm_hour, 2); break;
      case Field::kMinute: AppendNumber(out, tm.tm_min, 2); break;
      case Field::kSecond: AppendNumber(out, tm.tm_sec, 2); break;
      case Field::kFraction: {
        int64_t value = frac_ns;
        // Drops the digits past the field's width without rounding: 42987000 ns at 3 digits gives
        // 42, written as "042".
        for (int i = token.digits; i < 9; ++i) value /= 10;
        out += token.literal;
        AppendNumber(out, value, token.digits);
        break;
      }
    }
  }
  return out;
}

// Consumes the text token by token without lookahead; each numeric field needs exactly its width
// in ASCII digits, so "2024-3-07" fails at the month.
Result<StampLayout::TimePoint> StampLayout::Parse(std::string_view text) const {
  const std::string_view original = text;
  auto fail = [&](std::string_view why) {
    return Unexpected("parsing time \"" + std::string(original) + "\" as \"" + layout_ +
                      "\": " + std::string(why));
  };
  // Fields absent from the layout take the values of 0000-01-01T00:00:00.
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t frac_ns = 0;
  for (const Token& token : tokens_) {
    if (token.field == Field::kLiteral) {
      if (!text.starts_with(token.literal)) return fail("literal text does not match");
      text.remove_prefix(token.literal.size());
      continue;
    }
    if (token.field == Field::kFraction) {
      if (!text.starts_with(token.literal)) return fail("missing fraction of a second");
      text.remove_prefix(token.literal.size());
    }
    if (text.size() < static_cast<size_t>(token.digits)) return fail("value too short");
    int64_t value = 0;
    for (int i = 0; i < token.digits; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return fail("expected a digit");
      value = value * 10 + (c - '0');
    }
    text.remove_prefix(token.digits);
    switch (token.field) {
      case Field::kYear: year = value; break;
      case Field::kMonth: month = static_cast<int>(value); break;
      case Field::kDay: day = static_cast<int>(value); break;
      case Field::kHour: hour = static_cast<int>(value); break;
      case Field::kMinute: minute = static_cast<int>(value); break;
      case Field::kSecond: second = static_cast<int>(value); break;
      case Field::kFraction:
        frac_ns = value;
        // Scales back to nanoseconds: "042" at 3 digits becomes 42 followed by six zeros, 42000000
        // ns.
        for (int i = token.digits; i < 9; ++i) frac_ns *= 10;
        break;
      case Field::kLiteral: break;
    }
  }
  // Ranges are checked only after every token is consumed. Fields are read from digits alone and
  // cannot be negative, so hours, minutes and seconds need only upper bounds; a second of 60 is
  // refused.
  if (!text.empty()) return fail("extra text after the time");
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  // The day count from DaysFromCivil is taken as days since the epoch, since the sum is used as
  // seconds since the epoch of system_clock.
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   nanoseconds(frac_ns)));
}

// Splits at the last dot: "a.b.log" gives {"a.b-", ".log"}, "notes" gives {"notes-", ""} and
// ".profile" gives {"-", ".profile"}.
NameParts SplitName(std::string_view base_name) {
  const size_t dot = base_name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(base_name) + "-", ""};
  return {std::string(base_name.substr(0, dot)) + "-", std::string(base_name.substr(dot))};
}

Result<StampLayout::TimePoint> TimeFromName(std::string_view name, const NameParts& parts,
                                            const StampLayout& layout) {
  if (!name.starts_with(parts.prefix)) return Unexpected("mismatched prefix");
  if (!name.ends_with(parts.ext)) return Unexpected("mismatched extension");
  // A name shorter than prefix and extension together would make them overlap.
  if (name.size() < parts.prefix.size() + parts.ext.size()) return Unexpected("mismatched extension");
  // The stamp is what lies between prefix and extension; the length check above keeps this
  // subtraction from wrapping around.
  return layout.Parse(
      name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - parts.ext.size()));
}

}  // namespace ov::rollwright
