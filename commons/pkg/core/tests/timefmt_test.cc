/*
 * Checks the UTC and offset formatters and the RFC 3339 parser against fixed timestamps, including
 * a time before 1970, a leap day and the zero time. The parser must reproduce Go's time package
 * error texts with the invalid-argument kind, and one case formats with an offset and parses the
 * result back to the same instant.
 */
#include "commons/pkg/core/timefmt.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-03-07T14:05:09Z
constexpr int64_t kStamp = 1709820309;

// Builds a Time from Unix seconds plus nanoseconds; negative seconds with positive nanoseconds, as
// in At(-1, 500000000), give half a second before 1970.
Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time(
      std::chrono::duration_cast<Time::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(TimeFormatTest, Forms) {
  struct Row {
    Time t;
    std::string_view rfc3339, nano, milli, file, go;
  };
  // The nano and Go forms drop trailing zeros and omit the fraction entirely when it is zero,
  // while the milli and file forms always show three digits; the file form swaps the time colons
  // for dashes so the result can appear in a file name.
  const Row rows[] = {
      {At(kStamp, 42000000), "2024-03-07T14:05:09Z", "2024-03-07T14:05:09.042Z",
       "2024-03-07T14:05:09.042Z", "2024-03-07T14-05-09.042", "2024-03-07 14:05:09.042 +0000 UTC"},
      {At(kStamp, 123456789), "2024-03-07T14:05:09Z", "2024-03-07T14:05:09.123456789Z",
       "2024-03-07T14:05:09.123Z", "2024-03-07T14-05-09.123",
       "2024-03-07 14:05:09.123456789 +0000 UTC"},
      {At(kStamp, 120000000), "2024-03-07T14:05:09Z", "2024-03-07T14:05:09.12Z",
       "2024-03-07T14:05:09.120Z", "2024-03-07T14-05-09.120", "2024-03-07 14:05:09.12 +0000 UTC"},
      {At(kStamp), "2024-03-07T14:05:09Z", "2024-03-07T14:05:09Z", "2024-03-07T14:05:09.000Z",
       "2024-03-07T14-05-09.000", "2024-03-07 14:05:09 +0000 UTC"},
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z",
       "1970-01-01T00-00-00.000", "1970-01-01 00:00:00 +0000 UTC"},
      {At(-1, 500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59.500Z", "1969-12-31T23-59-59.500", "1969-12-31 23:59:59.5 +0000 UTC"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z",
       "2000-02-29T00-00-00.000", "2000-02-29 00:00:00 +0000 UTC"},
      {kZeroTime, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z",
       "0001-01-01T00-00-00.000", "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FormatRFC3339(r.t), r.rfc3339);
    EXPECT_EQ(FormatRFC3339Nano(r.t), r.nano);
    EXPECT_EQ(FormatRFC3339Milli(r.t), r.milli);
    EXPECT_EQ(FormatFileStamp(r.t), r.file);
    EXPECT_EQ(FormatGoTime(r.t), r.go);
  }
}

TEST(TimeFormatTest, Offsets) {
  // An offset shifts the wall clock and prints as a signed hh:mm: 7200 seconds turns 14:05 into
  // 16:05 with +02:00, and -19800 turns it into 08:35 with -05:30, with 5000 ns printed as
  // .000005.
  EXPECT_EQ(FormatRFC3339(At(kStamp), seconds(7200)), "2024-03-07T16:05:09+02:00");
  EXPECT_EQ(FormatRFC3339Nano(At(kStamp, 5000), seconds(-19800)),
            "2024-03-07T08:35:09.000005-05:30");
  // The zero time is UTC whatever the offset.
  EXPECT_EQ(FormatRFC3339(kZeroTime, seconds(3600)), "0001-01-01T00:00:00Z");
}

TEST(TimeParseTest, ParsesRFC3339) {
  const std::pair<std::string_view, Time> rows[] = {
      {"2024-03-07T14:05:09Z", At(kStamp)},
      {"2024-03-07T14:05:09.042Z", At(kStamp, 42000000)},
      {"2024-03-07T16:05:09+02:00", At(kStamp)},
      {"2024-03-07T08:35:09.5-05:30", At(kStamp, 500000000)},
      {"2024-03-07T14:05:09.123456789123Z", At(kStamp, 123456789)},
      {"2024-03-07T14:05:09,25Z", At(kStamp, 250000000)},
      {"1969-12-31T23:59:59.5Z", At(-1, 500000000)},
      {"2024-03-07T4:05:09Z", At(kStamp - 36000)},  // Go reads "15" as one or two digits
      {"0001-01-01T00:00:00Z", kZeroTime},
  };
  for (const auto& [in, want] : rows) {
    auto got = ParseRFC3339(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_TRUE(IsZeroTime(ParseRFC3339("0001-01-01T00:00:00Z").value()));
  Time t = At(kStamp, 987654321);
  // Formatting with a one-hour offset and parsing back must return the original instant to the
  // nanosecond.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t, seconds(3600))).value(), t);
}

TEST(TimeParseTest, ErrorsCarryGoTexts) {
  // Syntax errors quote the text left at the failing layout element together with that element;
  // range errors name the field instead. The day is checked last against the real month length, so
  // 2023-02-29 fails while 2024-02-29 is valid. Year 1500 cannot be held as 64-bit nanoseconds and
  // gives "time out of range".
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"abc", R"(parsing time "abc" as "2006-01-02T15:04:05Z07:00": cannot parse "abc" as "2006")"},
      {"2024-01-01",
       R"(parsing time "2024-01-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024/01/01T00:00:00Z",
       R"(parsing time "2024/01/01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/01/01T00:00:00Z" as "-")"},
      {"2024-1-01T00:00:00Z",
       R"(parsing time "2024-1-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-01T00:00:00Z" as "01")"},
      {"2024-01-01t00:00:00Z",
       R"(parsing time "2024-01-01t00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00",
       R"(parsing time "2024-01-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00+0200",
       R"(parsing time "2024-01-01T00:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-02-30T00:00:00Z", R"(parsing time "2024-02-30T00:00:00Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
      {"2024-01-01T00:00:00+25:00",
       R"(parsing time "2024-01-01T00:00:00+25:00": time zone offset hour out of range)"},
      {"2024-01-01T00:00:00Zjunk",
       R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"1500-01-01T00:00:00Z", R"(parsing time "1500-01-01T00:00:00Z": time out of range)"},
  };
  for (const auto& [in, want] : rows) {
    auto got = ParseRFC3339(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
  }
}

}  // namespace
}  // namespace ov
