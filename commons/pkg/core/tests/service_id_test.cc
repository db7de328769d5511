/*
 * Tests ServiceId, which parses "type@instance" text and keeps both parts exactly as given.
 * Validation reports the first bad part with a validation error, and NewInstanceId makes a
 * lower-case ULID from the clock.
 */
#include "commons/pkg/core/service_id.h"

#include <gtest/gtest.h>

#include "commons/pkg/core/ids.h"

namespace ov {
namespace {

TEST(ServiceIdTest, ParsesValidIdsUnchanged) {
  struct Case {
    std::string text, type, instance;
  } cases[] = {
      {"ovevt@01hqz5k4y3c2x1w0v9t8s7r6q5", "ovevt", "01hqz5k4y3c2x1w0v9t8s7r6q5"},
      {"ovmd@0000", "ovmd", "0000"},
      {"OV_rou-1@Node_A-9", "OV_rou-1", "Node_A-9"},
      {"a@b", "a", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ServiceId::Parse(c.text);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->GetServiceType(), c.type);
    EXPECT_EQ(id->GetInstanceId(), c.instance);
    EXPECT_EQ(id->GetFormatName(), c.text);
    EXPECT_EQ(id->String(), c.text);
  }
}

// Text without exactly one @ fails the format check. After that the type is checked before the
// instance, and nothing is trimmed.
TEST(ServiceIdTest, RejectsMalformedIdsNamingTheFirstBadPart) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"ovevt", "invalid service id format: 'ovevt'"},
      {"", "invalid service id format: ''"},
      {"a@b@c", "invalid service id format: 'a@b@c'"},
      {"@@", "invalid service id format: '@@'"},
      {"@abc", "invalid service type: ''"},
      {"ov evt@abc", "invalid service type: 'ov evt'"},
      {" ovevt@abc", "invalid service type: ' ovevt'"},  // no trimming
      {"ovevt@a.b", "invalid service instance id: 'a.b'"},
      {"ovevt@", "invalid service instance id: ''"},
      {"ovevt@abc\n", "invalid service instance id: 'abc\n'"},
      {"ov*@*", "invalid service type: 'ov*'"},  // type checked before instance
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ServiceId::Parse(c.text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
    EXPECT_TRUE(id.error().Is(ErrorKind::kValidation));
  }
}

// Validate checks the two parts without joining them and reports the type first when both are bad.
TEST(ServiceIdTest, ValidateChecksPartsOnTheirOwn) {
  EXPECT_TRUE(ServiceId::Validate(kServiceTypeRouter, "abc"));
  EXPECT_EQ(ServiceId::Validate("ovrou", "a@b").error().message(), "invalid service instance id: 'a@b'");
  EXPECT_EQ(ServiceId::Validate("", "").error().message(), "invalid service type: ''");
}

// The FakeClock built with no arguments is expected to read 1700000000000 ms, and the id it yields
// must form a valid ServiceId.
TEST(ServiceIdTest, NewInstanceIdIsALowerCaseUlidOfTheClock) {
  FakeClock clock;
  std::string id = NewInstanceId(clock);
  auto ulid = Ulid::Parse(id);
  ASSERT_TRUE(ulid);
  EXPECT_EQ(id, ulid->String(LetterCase::kLower));
  EXPECT_EQ(ulid->Time(), 1700000000000u);
  EXPECT_TRUE(ServiceId::Parse(std::string(kServiceTypeEvent) + "@" + id));
}

}  // namespace
}  // namespace ov
