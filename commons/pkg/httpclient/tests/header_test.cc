/*
 * Tests header-name canonicalisation, the Header container's case-insensitive operations, and the
 * checks for valid header names and values.
 */
#include "commons/pkg/httpclient/header.h"

#include <gtest/gtest.h>

namespace ov::httpclient {
namespace {

// Each letter at the start or after a '-' is upper-cased and every other letter lower-cased. A
// name holding any byte outside the token set comes back unchanged.
TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a-b-c", "A-B-C"},
      {"a-1-c", "A-1-C"},
      {"User-Agent", "User-Agent"},
      {"uSER-aGENT", "User-Agent"},
      {"user-agent", "User-Agent"},
      {"USER-AGENT", "User-Agent"},
      {"x-orvex-access-client-version", "X-Orvex-Access-Client-Version"},
      {"content-md5", "Content-Md5"},
      {"www-authenticate", "Www-Authenticate"},
      {"-", "-"},
      {"--a", "--A"},
      {"", ""},
      // Not a valid name: left alone.
      {"foo bar", "foo bar"},
      {"foo\nbar", "foo\nbar"},
      {"foo{bar", "foo{bar"},
      {"üser-agent", "üser-agent"},
      // Valid token bytes other than letters keep their place.
      {"foo.bar_baz~qux", "Foo.bar_baz~qux"},
  };
  // Streaming c.in into the expectation names the failing input in the test output.
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HeaderTest, OperationsCanonicaliseNames) {
  Header h;
  h.Add("x-trace", "1");
  h.Add("X-TRACE", "2");
  h.Set("content-type", "text/plain");
  // With two values under one name, Get returns the first one added.
  EXPECT_EQ(h.Get("X-Trace"), "1");
  EXPECT_EQ(h.Values("x-trace"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("Content-Type"));
  // Set replaces every value stored under the name, so only one remains afterwards.
  h.Set("Content-Type", "application/json");
  EXPECT_EQ(h.Values("content-type").size(), 1u);
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());
  h.Del("X-Trace");
  EXPECT_FALSE(h.Has("x-trace"));
  ASSERT_EQ(h.size(), 1u);
  // The stored key is the canonical form, whatever case the caller used.
  EXPECT_EQ(h.begin()->first, "Content-Type");
}

TEST(HeaderTest, Validation) {
  EXPECT_TRUE(ValidHeaderName("X-Request-Id"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("X Y"));
  EXPECT_FALSE(ValidHeaderName("X:Y"));
  EXPECT_TRUE(ValidHeaderValue("a\tb c"));
  EXPECT_TRUE(ValidHeaderValue(""));
  // A CR LF inside a value is rejected, so a value cannot start a new header line.
  EXPECT_FALSE(ValidHeaderValue("a\r\nInjected: 1"));
  // The length argument keeps the embedded NUL that a C-string literal would end at.
  EXPECT_FALSE(ValidHeaderValue(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace ov::httpclient
