#include "commons/pkg/httperror/httperror.h"

#include <gtest/gtest.h>

#include "commons/pkg/core/format.h"

namespace ov::httperror {
namespace {

TEST(HttpErrorTest, EncodesAndPrints) {
  Error e{"E1", "bad"};
  EXPECT_EQ(e.ToJson(), R"({"code":"E1","message":"bad"})");
  EXPECT_EQ(e.String(), "Code: E1 ; Mesage: bad");
  EXPECT_EQ(Sprintf("%v", e), "Code: E1 ; Mesage: bad");
  // Empty fields stay, and text is escaped as the peers expect.
  EXPECT_EQ((Error{"", "<a & b>"}).ToJson(), R"({"code":"","message":"\u003ca \u0026 b\u003e"})");
}

TEST(HttpErrorTest, ReadsBodies) {
  auto e = Error::FromJson(R"({"Code":"E2","message":"m","other":1})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (Error{"E2", "m"}));
  EXPECT_FALSE(Error::FromJson("[1]").has_value());
  EXPECT_FALSE(Error::FromJson(R"({"code":5})").has_value());
  EXPECT_FALSE(Error::FromJson("{").has_value());
}

}  // namespace
}  // namespace ov::httperror
