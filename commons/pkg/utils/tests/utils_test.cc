/*
 * Checks the utils helpers with table-driven and direct cases: path cleaning and joining, file
 * mode strings and path errors, existence checks inside a temporary directory, the panic wrapper,
 * end-of-day time and HTTP status text. Each table loop streams the row's input or name after the
 * expectation, so a failing row names itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "commons/pkg/utils/osutil.h"
#include "commons/pkg/utils/panicutil.h"
#include "commons/pkg/utils/status_text.h"
#include "commons/pkg/utils/tests/test_dir.h"
#include "commons/pkg/utils/timeutil.h"

namespace ov {
namespace {

using ::ov::testing::TempDir;
using namespace std::chrono;

TEST(OsutilTest, CleanPath) {
  // Rows cover empty input (giving "."), repeated slashes, "." and ".." parts, and ".." that would
  // climb above a root ("/../a" stays "/a") or past a relative start ("a/../.." gives "..").
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},       {"/opt/x/", "/opt/x"}, {"/opt//x/./var", "/opt/x/var"},
      {"a/b/../c", "a/c"}, {"../a", "../a"}, {"a/../..", ".."},     {"/../a", "/a"},
      {"./", "."},         {"//a//", "/a"},  {"a/./b/.", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(osutil::CleanPath(c.in), c.want) << c.in;
  // The trailing slash of the first part is not doubled in the joined path.
  EXPECT_EQ(osutil::JoinPath("/opt/x/", "var/etc"), "/opt/x/var/etc");
  EXPECT_EQ(osutil::DirName("/a/b"), "/a");
  EXPECT_EQ(osutil::DirName("/a"), "/");
  EXPECT_EQ(osutil::DirName("b"), ".");
}

TEST(OsutilTest, FileModeStringAndPathError) {
  // Nine rwx letters follow a leading '-'; 0751 gives owner rwx, group r-x and other --x.
  EXPECT_EQ(osutil::FileModeString(0644), "-rw-r--r--");
  EXPECT_EQ(osutil::FileModeString(0600), "-rw-------");
  EXPECT_EQ(osutil::FileModeString(0751), "-rwxr-x--x");
  // The expected text is "<op> <path>: <errno text>", and ENOENT must map to kNotFound.
  Error e = osutil::PathError("open", "/x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
}

TEST(OsutilTest, Exists) {
  TempDir dir;
  ::ov::testing::WriteAll(dir / "file", "x");
  // The link's target is its own name, resolved relative to the link's directory, so resolving it
  // loops.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  EXPECT_TRUE(osutil::Exists(dir.path()));
  EXPECT_TRUE(osutil::Exists(dir / "file"));
  EXPECT_FALSE(osutil::Exists(dir / "missing"));
  // A path below a missing directory also counts as missing.
  EXPECT_FALSE(osutil::Exists(dir / "missing/below"));
  // A status that cannot be read (here a link loop) is not "does not exist".
  EXPECT_TRUE(osutil::Exists(dir / "loop"));
}

TEST(PanicutilTest, DoOrPanicWithMessage) {
  int runs = 0;
  // runs proves the function is called exactly once when it returns Ok.
  panicutil::DoOrPanicWithMessage("M", [&]() -> Status {
    ++runs;
    return Ok();
  });
  EXPECT_EQ(runs, 1);
  try {
    // A failing status must throw PanicError whose text is the message, a colon and the status
    // text, carrying a non-empty stack.
    panicutil::DoOrPanicWithMessage("M", [] { return Status(Unexpected("denied")); });
    // Reaching this line means nothing was thrown.
    FAIL() << "no panic";
  } catch (const panicutil::PanicError& e) {
    EXPECT_STREQ(e.what(), "M: denied");
    EXPECT_FALSE(e.stack().empty());
  }
}

// Builds a UTC time point from a civil date, hours and minutes, plus an optional sub-minute
// remainder.
system_clock::time_point At(int y, unsigned mo, unsigned d, hours h, minutes m,
                            nanoseconds rest = nanoseconds(0)) {
  return sys_days(year(y) / mo / d) + h + m + rest;
}

TEST(TimeutilTest, TimeAtEndOfDay) {
  // The offset of a day's final nanosecond from its midnight: 86399.999999999 seconds.
  const auto last = hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'999);
  // Cases: a local time ahead of UTC mapped back to UTC, midnight itself, the last nanosecond (its
  // own end), a pre-1970 time whose negative count must floor rather than truncate, and the
  // clock's maximum, which saturates.
  struct Case {
    const char* name;
    system_clock::time_point in, want;
  } cases[] = {
      // 2026-03-10 01:30 at UTC+02:00 is still 2026-03-09 in UTC.
      {"zone ahead of UTC", At(2026, 3, 10, hours(1), minutes(30)) - hours(2),
       sys_days(year(2026) / 3 / 9) + last},
      {"exact midnight", At(2026, 3, 9, hours(0), minutes(0)), sys_days(year(2026) / 3 / 9) + last},
      {"last nanosecond", sys_days(year(2026) / 3 / 9) + last, sys_days(year(2026) / 3 / 9) + last},
      {"before 1970", At(1969, 12, 31, hours(12), minutes(0)),
       sys_days(year(1969) / 12 / 31) + last},
      {"range end", system_clock::time_point::max(), system_clock::time_point::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeutil::TimeAtEndOfDay(c.in), c.want) << c.name;
  }
}

TEST(StatusTextTest, ClientClosedRequest) {
  // The test expects text for 499 and an empty string for 404.
  EXPECT_EQ(status::StatusText(499), "Client Closed Request");
  EXPECT_EQ(status::StatusText(404), "");
}

}  // namespace
}  // namespace ov
