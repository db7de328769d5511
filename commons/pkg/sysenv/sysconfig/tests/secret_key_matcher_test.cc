/*
 * Table test of DefaultSecretKeyMatcher: the cases expect a key to count as secret when its text
 * after the last dot ends in key, password, secret or token, in any letter case.
 */
#include "commons/pkg/sysenv/sysconfig/secret_key_matcher.h"

#include <gtest/gtest.h>

namespace ov::sysconfig {
namespace {

TEST(DefaultSecretKeyMatcherTest, LastSegmentEndsInASecretWord) {
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {
      {"shared.security.joinKey", true},
      {"db.password", true},
      {"x.clientSecret", true},
      {"y.accessToken", true},
      {"shared.security.masterKey", true},
      {"a.PASSWORD", true},
      {"apikey", true},
      {"Token", true},
      {"shared.security.joinKeyFile", false},
      {"x.keys", false},
      {"key.name", false},
      {"x.key.", false},
      {"", false},
      {"passwords", false},
  };
  // The key is streamed into each failed expectation so that a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(DefaultSecretKeyMatcher(c.key), c.secret) << c.key;
}

}  // namespace
}  // namespace ov::sysconfig
