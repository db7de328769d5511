/*
 * Checks StampLayout, SplitName and TimeFromName, the pieces that turn instants into backup-name
 * stamps and back. The layout tests format a fixed instant, parse the text again and compare the
 * resolution, which is the smallest unit a layout writes. The name tests split a log file's base
 * name into a prefix and an extension, then read stamps only from names that carry both.
 */
#include "commons/rollwright/file_stamp.h"

#include <gtest/gtest.h>

namespace ov::rollwright {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;
using TimePoint = StampLayout::TimePoint;

// Builds a UTC instant from a calendar date plus a time of day.
TimePoint At(std::chrono::year_month_day d, std::chrono::hours h, std::chrono::minutes m,
             std::chrono::seconds s, milliseconds ms) {
  return TimePoint(sys_days(d) + h + m + s + ms);
}

TEST(StampLayoutTest, DefaultLayoutWritesAndReadsMilliseconds) {
  using namespace std::chrono;
  StampLayout layout;
  // The extra 999 microseconds check that formatting truncates, with no rounding: 42 ms plus 999
  // µs is still written as ".042".
  TimePoint t = At(2024y / March / 7, 14h, 5min, 9s, 42ms) + microseconds(999);
  EXPECT_EQ(layout.Format(t), "2024-03-07T14-05-09.042");
  auto back = layout.Parse("2024-03-07T14-05-09.042");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, At(2024y / March / 7, 14h, 5min, 9s, 42ms));
  // The default layout writes milliseconds, so one millisecond is the finest step between two
  // distinct stamps.
  EXPECT_EQ(layout.Resolution(), milliseconds(1));
}

// As these cases show, the digits of the reference instant 2006-01-02 15:04:05 mark the year,
// month, day, hour, minute and second fields, and a run of zeros after the seconds marks a
// fraction of that many digits. Any other text is copied literally. A layout that writes only the
// date has a resolution of a whole day.
TEST(StampLayoutTest, OtherLayouts) {
  using namespace std::chrono;
  const TimePoint t = At(1999y / December / 31, 23h, 59min, 58s, 123ms) + microseconds(456);
  struct Case {
    std::string_view layout;
    std::string_view text;
    nanoseconds resolution;
  } cases[] = {
      {"20060102150405", "19991231235958", seconds(1)},
      {"2006-01-02_15.04.05,000000", "1999-12-31_23.59.58,123456", microseconds(1)},
      {"day 02 of 01/2006", "day 31 of 12/1999", hours(24)},
  };
  for (const Case& c : cases) {
    StampLayout layout(c.layout);
    EXPECT_EQ(layout.Format(t), c.text) << c.layout;
    EXPECT_EQ(layout.Resolution(), c.resolution) << c.layout;
    auto back = layout.Parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.layout << ": " << back.error().message();
    // Parsing drops anything finer than the layout writes, for example the 456 µs here or the
    // whole time of day in the date-only case. The round trip is therefore checked through Format
    // rather than by comparing instants.
    EXPECT_EQ(layout.Format(*back), c.text) << c.layout;
  }
}

TEST(StampLayoutTest, RejectsWhatItDidNotWrite) {
  StampLayout layout;
  // In order: empty text, a missing fraction, a fraction of two or four digits, colons instead of
  // dashes, month 13, February 29 of the non-leap year 2023, hour 24, minute 60, second 60, and a
  // letter in place of a digit.
  for (std::string_view bad : {"", "2024-03-07T14-05-09", "2024-03-07T14-05-09.04",
                               "2024-03-07T14-05-09.0420", "2024-03-07T14:05:09.042",
                               "2024-13-07T14-05-09.042", "2023-02-29T14-05-09.042",
                               "2024-03-07T24-05-09.042", "2024-03-07T14-60-09.042",
                               "2024-03-07T14-05-60.042", "2024-03-0xT14-05-09.042"}) {
    EXPECT_FALSE(layout.Parse(bad).has_value()) << bad;
  }
  // 2024 is a leap year, so February 29 is accepted there.
  EXPECT_TRUE(layout.Parse("2024-02-29T00-00-00.000").has_value());
}

TEST(SplitNameTest, PrefixAndExtension) {
  struct Case {
    std::string_view base, prefix, ext;
  } cases[] = {
      {"event-service.log", "event-service-", ".log"},
      {"service", "service-", ""},
      {"a.b.log", "a.b-", ".log"},
  };
  for (const Case& c : cases) {
    // The split happens at the last dot only, and the prefix ends with the dash that precedes the
    // stamp. A name without a dot has an empty extension.
    NameParts parts = SplitName(c.base);
    EXPECT_EQ(parts.prefix, c.prefix) << c.base;
    EXPECT_EQ(parts.ext, c.ext) << c.base;
  }
}

TEST(TimeFromNameTest, ReadsOnlyMatchingNames) {
  using namespace std::chrono;
  StampLayout layout;
  NameParts parts = SplitName("event-service.log");
  auto t = TimeFromName("event-service-2024-03-07T14-05-09.042.log", parts, layout);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, At(2024y / March / 7, 14h, 5min, 9s, 42ms));

  // A foreign prefix and a foreign extension each give their own message. A non-stamp middle part,
  // such as "request", also fails.
  EXPECT_EQ(TimeFromName("other-2024-03-07T14-05-09.042.log", parts, layout).error().message(),
            "mismatched prefix");
  EXPECT_EQ(TimeFromName("event-service-2024-03-07T14-05-09.042.txt", parts, layout).error().message(),
            "mismatched extension");
  EXPECT_FALSE(TimeFromName("event-service-request.log", parts, layout).has_value());
  // ".gz" is not stripped implicitly. A compressed backup matches only when the caller adds ".gz"
  // to the extension it passes.
  EXPECT_FALSE(TimeFromName("event-service-2024-03-07T14-05-09.042.log.gz", parts, layout).has_value());
  EXPECT_TRUE(TimeFromName("event-service-2024-03-07T14-05-09.042.log.gz",
                           {parts.prefix, parts.ext + ".gz"}, layout)
                  .has_value());
}

}  // namespace
}  // namespace ov::rollwright
