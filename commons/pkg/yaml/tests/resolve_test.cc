/*
 * Checks the plain-scalar tag resolver against a table of texts, covering null, booleans,
 * integers, floats, timestamps, merge keys and plain text. It also checks ShortTag's shortening of
 * tag names, and KindName's names for each node kind and for values outside them.
 */
#include "commons/pkg/yaml/resolve.h"

#include <gtest/gtest.h>

#include "commons/pkg/yaml/node.h"

namespace ov::yaml {
namespace {

struct TagCase {
  std::string_view text;
  std::string_view tag;
};

// Only true and false spell booleans. "09" resolves as a float, not an int. Integers reach up to
// 18446744073709551615, while "-9223372036854775809" falls to float. "1e400" is text, as are dates
// that do not exist, such as 2001-02-29.
TEST(ResolvePlainTagTest, CoreSchema) {
  // clang-format off
  const TagCase cases[] = {
      // null
      {"", kNullTag}, {"~", kNullTag}, {"null", kNullTag}, {"Null", kNullTag},
      {"NULL", kNullTag}, {"nULL", kStrTag},
      // booleans: only the YAML 1.2 spellings; yes/no/on/off stay text
      {"true", kBoolTag}, {"True", kBoolTag}, {"TRUE", kBoolTag}, {"false", kBoolTag},
      {"False", kBoolTag}, {"FALSE", kBoolTag}, {"tRUE", kStrTag}, {"yes", kStrTag},
      {"no", kStrTag}, {"on", kStrTag}, {"off", kStrTag}, {"Yes", kStrTag}, {"ON", kStrTag},
      {"y", kStrTag}, {"n", kStrTag},
      // integers, including the forms that only some readers accept
      {"8046", kIntTag}, {"0", kIntTag}, {"-1", kIntTag}, {"+1", kIntTag}, {"0x10", kIntTag},
      {"0X1f", kIntTag}, {"0o17", kIntTag}, {"0b101", kIntTag}, {"017", kIntTag},
      {"1_000", kIntTag}, {"-0x10", kIntTag}, {"9223372036854775807", kIntTag},
      {"18446744073709551615", kIntTag}, {"0x", kStrTag}, {"0b2", kStrTag}, {"+", kStrTag},
      {"-", kStrTag}, {"12:30", kStrTag}, {"1,000", kStrTag},
      // floats
      {"1.5", kFloatTag}, {".5", kFloatTag}, {"-.5", kFloatTag}, {"1.", kFloatTag},
      {"1e3", kFloatTag}, {"+1.5e-3", kFloatTag}, {"1_000.5", kFloatTag}, {"09", kFloatTag},
      {"-9223372036854775809", kFloatTag}, {".inf", kFloatTag}, {"-.Inf", kFloatTag},
      {"+.INF", kFloatTag}, {".nan", kFloatTag}, {".NaN", kFloatTag}, {"1e400", kStrTag},
      {".", kStrTag}, {".5.", kStrTag}, {"1.5.3", kStrTag}, {"1e", kStrTag}, {".e3", kStrTag},
      {"inf", kStrTag},
      // timestamps
      {"2001-12-14", kTimestampTag}, {"2001-1-2", kTimestampTag},
      {"2001-12-14T21:59:43.10-05:00", kTimestampTag}, {"2001-12-14t21:59:43Z", kTimestampTag},
      {"2001-12-14 21:59:43.10", kTimestampTag}, {"2001-12-14 21:59:43.10 -5", kStrTag},
      {"2001-02-29", kStrTag}, {"2004-02-29", kTimestampTag}, {"2001-13-01", kStrTag},
      {"2001-12-14T21:59:43", kStrTag}, {"201-12-14", kStrTag},
      // everything else
      {"<<", kMergeTag}, {"abc", kStrTag}, {"node-a", kStrTag}, {"http://x:80", kStrTag},
      {"10.1.2.3", kStrTag}, {"1m30s", kStrTag},
  };
  // clang-format on
  for (const TagCase& c : cases) {
    EXPECT_EQ(ResolvePlainTag(c.text), c.tag) << "text: \"" << c.text << "\"";
  }
}

TEST(ResolvePlainTagTest, ShortTag) {
  // Only the yaml.org core prefix is shortened to "!!"; other tags come back unchanged.
  EXPECT_EQ(ShortTag("tag:yaml.org,2002:str"), "!!str");
  EXPECT_EQ(ShortTag("!!int"), "!!int");
  EXPECT_EQ(ShortTag("!local"), "!local");
  EXPECT_EQ(ShortTag("tag:example.com,2000:app"), "tag:example.com,2000:app");
}

TEST(KindNameTest, NamesAndUnknown) {
  EXPECT_EQ(KindName(Kind::kDocument), "Document");
  EXPECT_EQ(KindName(Kind::kSequence), "Sequence");
  EXPECT_EQ(KindName(Kind::kMapping), "Mapping");
  EXPECT_EQ(KindName(Kind::kScalar), "Scalar");
  EXPECT_EQ(KindName(Kind::kAlias), "Alias");
  // Any value outside the named kinds, 0 included, is named "Unknown:" followed by its number.
  EXPECT_EQ(KindName(static_cast<Kind>(3)), "Unknown:3");
  EXPECT_EQ(KindName(static_cast<Kind>(0)), "Unknown:0");
}

}  // namespace
}  // namespace ov::yaml
