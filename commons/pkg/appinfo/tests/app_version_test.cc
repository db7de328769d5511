/*
 * Checks InfoString's fixed pattern and that the build fills every value in its expected shape.
 */
#include <gtest/gtest.h>

#include "commons/pkg/appinfo/app_version.h"

namespace ov::appinfo {
namespace {

TEST(AppVersionTest, InfoStringJoinsTheThreeValues) {
  AppVersion v("1.2.3", "abcdef0123", "2026-01-01T00:00:00Z");
  EXPECT_EQ(v.InfoString(), "1.2.3 (revision: abcdef0123, build date: 2026-01-01T00:00:00Z)");
  EXPECT_EQ(v.String(), "1.2.3");
}

TEST(AppVersionTest, BuildValuesAreFilled) {
  const AppVersion& v = Version();
  EXPECT_FALSE(v.Name().empty());
  EXPECT_FALSE(v.Revision().empty());
  EXPECT_LE(v.Revision().size(), 10u);
  // YYYY-MM-DDThh:mm:ssZ
  ASSERT_EQ(v.BuildDate().size(), 20u);
  // Index 10 is the separator between the date and the time.
  EXPECT_EQ(v.BuildDate()[10], 'T');
  EXPECT_EQ(v.BuildDate().back(), 'Z');
}

}  // namespace
}  // namespace ov::appinfo
