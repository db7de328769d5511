/*
 * Checks FormatDuration and ParseDuration on std::chrono::nanoseconds using text tables of inputs
 * and expected outputs, including the limits of int64_t. Parse failures carry exact message texts
 * and ErrorKind::kInvalidArgument. A final test feeds formatted text back into the parser.
 */
#include "commons/pkg/core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace ov {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, FormatsAsGo) {
  // Zero prints as "0s". Under a second, one unit of ns, µs or ms is used and trailing fractional
  // zeros are dropped, so 1100ns prints as "1.1µs". From one minute up, the hours and minutes
  // fields are followed by a seconds field that is always present, so one minute prints as "1m0s".
  // The int64 minimum is one nanosecond larger in size than the maximum, which is why its text
  // ends in 808.
  const std::pair<nanoseconds, std::string_view> rows[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(100), "100ms"},
      {milliseconds(4900), "4.9s"},
      {milliseconds(3300), "3.3s"},
      {minutes(1), "1m0s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(24), "24h0m0s"},
      {seconds(-90), "-1m30s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The raw count is printed on failure so the failing row can be found.
  for (const auto& [d, want] : rows) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(DurationTest, ParsesAsGo) {
  // A sign may lead, a number may omit the digits on either side of the dot, units may appear in
  // any order, and the sign covers the whole value. 9007199254740993 is 2^53+1, which a double
  // cannot hold, so this row fails if the integer part is parsed through floating point.
  // "9223372036854775.807us" is exactly the int64 maximum in nanoseconds.
  const std::pair<std::string_view, nanoseconds> rows[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"300ms", milliseconds(300)},
      {"1h2m", minutes(62)},
      {"-1.5h", minutes(-90)},
      {"1.5\u00b5s", nanoseconds(1500)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const auto& [in, want] : rows) {
    auto got = ParseDuration(in);
    // A failed parse prints its error message, so an unexpected rejection shows why it failed.
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(got->count(), want.count()) << in;
  }
}

TEST(DurationTest, ParseErrorsCarryGoTexts) {
  // A bare number other than "0" needs a unit, and a sign or dot with no digits is invalid. An
  // unknown unit is quoted with the escaped input. Values one step past either int64 limit are
  // invalid, as is 3000000h, which is more than the 2562047 hours that int64 nanoseconds can hold.
  // In "1s " the trailing space is reported as part of the unit.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
  };
  for (const auto& [in, want] : rows) {
    auto got = ParseDuration(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), want);
    // Every parse failure has the kind kInvalidArgument.
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(DurationTest, RoundTrips) {
  for (nanoseconds d : {nanoseconds(1), nanoseconds(1234567),
                        nanoseconds(seconds(3725) + nanoseconds(5)), nanoseconds(-hours(100))}) {
    // The text from FormatDuration must parse back to exactly the same count, for sub-millisecond,
    // mixed-unit and negative values alike.
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d);
  }
}

}  // namespace
}  // namespace ov
