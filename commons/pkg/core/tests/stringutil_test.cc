#include "commons/pkg/core/stringutil.h"

#include <gtest/gtest.h>

namespace ov::stringutil {
namespace {

TEST(FixedSizeTest, PadsOrCutsToExactlyWidthBytes) {
  EXPECT_EQ(FixedSize("abc", 5), "abc  ");
  EXPECT_EQ(FixedSize("abc", 2), "ab");
  EXPECT_EQ(FixedSize("abc", 3), "abc");
  EXPECT_EQ(FixedSize("abc", 0), "");
  EXPECT_EQ(FixedSize("", 3), "   ");
  // Counted in bytes: a two-byte character is cut in half.
  EXPECT_EQ(FixedSize("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9");
  EXPECT_EQ(FixedSize("\xc3\xa9t\xc3\xa9", 4), "\xc3\xa9t\xc3");
}

}  // namespace
}  // namespace ov::stringutil
