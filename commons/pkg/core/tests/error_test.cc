/*
 * Checks that wrapped errors join their messages with ": " while keeping the inner error's kind
 * and code, and that the OV_ASSIGN_OR_RETURN and OV_RETURN_IF_ERROR macros pass the first error
 * straight through.
 */
#include "commons/pkg/core/error.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Unexpected("odd number", ErrorKind::kValidation);
  return n / 2;
}

// Quarter(6) halves to 3, and Half(3) then fails, so the macro returns "odd number" as is.
Result<int> Quarter(int n) {
  OV_ASSIGN_OR_RETURN(int h, Half(n));
  OV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int n) {
  OV_RETURN_IF_ERROR(Half(n));
  return Ok();
}

TEST(ErrorTest, WrapChainsTextKindAndCode) {
  Error root("connection refused", ErrorKind::kUnavailable, 14);
  Error mid = Wrap(root, "dial router");
  Error top = Wrap(mid, "register service");
  EXPECT_EQ(top.message(), "register service: dial router: connection refused");
  EXPECT_TRUE(top.Is(ErrorKind::kUnavailable));
  EXPECT_FALSE(top.Is(ErrorKind::kNotFound));
  EXPECT_EQ(top.code(), 14);
  EXPECT_EQ(top.Root().message(), "connection refused");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "dial router: connection refused");

  // The explicit kind is added, and Is still finds the kind of the wrapped error.
  Error typed = Error("outer", root, ErrorKind::kNonRetryable);
  EXPECT_TRUE(typed.Is(ErrorKind::kNonRetryable));
  EXPECT_TRUE(typed.Is(ErrorKind::kUnavailable));
}

TEST(ErrorTest, ReturnOnErrorMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd number");
  EXPECT_EQ(r.error().kind(), ErrorKind::kValidation);
  EXPECT_TRUE(CheckEven(4));
  EXPECT_FALSE(CheckEven(3));
}

}  // namespace
}  // namespace ov
