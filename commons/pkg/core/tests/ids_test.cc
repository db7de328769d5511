/*
 * Tests ULID parsing, text encoding and clock-driven generation, as well as version 4 UUIDs and
 * random bytes. A ULID's text is 26 characters from a base-32 alphabet that leaves out letters
 * such as U. The first 10 characters hold the millisecond timestamp and the rest come from a
 * 10-byte random part. FakeClock fixes the time so expected timestamps are exact. Parsing accepts
 * either letter case, and String takes an optional LetterCase.
 */
#include "commons/pkg/core/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace ov {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(UlidTest, KnownTextDecodesToItsTimestampAndRoundTrips) {
  auto ulid = Ulid::Parse("01ARYZ6S41TSV4RRFFQ69G5FAV");
  ASSERT_TRUE(ulid) << ulid.error().message();
  EXPECT_EQ(ulid->Time(), 1469918176385u);
  EXPECT_EQ(ulid->String(), "01ARYZ6S41TSV4RRFFQ69G5FAV");
  EXPECT_EQ(ulid->String(LetterCase::kLower), "01aryz6s41tsv4rrffq69g5fav");

  auto lower = Ulid::Parse("01aryz6s41tsv4rrffq69g5fav");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, *ulid);
}

TEST(UlidTest, ExtremesEncodeAtTheEdgesOfTheAlphabet) {
  std::array<std::uint8_t, 10> zero{};
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xff);
  // 26 characters of 5 bits each hold 130 bits for a 128-bit value, so the first character carries
  // only 3 bits and its largest digit is 7. That is why text starting with 8 fails to parse with
  // an overflow.
  EXPECT_EQ(Ulid::FromParts(0, zero).String(), "00000000000000000000000000");
  EXPECT_EQ(Ulid::FromParts(Ulid::kMaxTime, ones).String(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(Ulid::FromParts(Ulid::kMaxTime, ones).Time(), Ulid::kMaxTime);
  // The timestamp occupies the first 10 characters.
  EXPECT_EQ(Ulid::FromParts(1, zero).String(), "00000000010000000000000000");
}

// Length is checked before characters, and every failure is a validation error.
TEST(UlidTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "ulid: bad data size when unmarshaling"},
      {"01ARYZ6S41TSV4RRFFQ69G5FA", "ulid: bad data size when unmarshaling"},
      {"01ARYZ6S41TSV4RRFFQ69G5FAVV", "ulid: bad data size when unmarshaling"},
      {"01ARYZ6S41TSV4RRFFQ69G5FAU", "ulid: bad data characters when unmarshaling"},  // U is excluded
      {"01ARYZ6S41TSV4RRFFQ69G5FA!", "ulid: bad data characters when unmarshaling"},
      {"80000000000000000000000000", "ulid: overflow when unmarshaling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Ulid::Parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().Is(ErrorKind::kValidation));
  }
}

// All 100 ids share one millisecond and still differ, because each draws new random bytes.
TEST(UlidTest, NewTakesTheClocksTimeAndFreshEntropy) {
  FakeClock clock(system_clock::time_point(milliseconds(1700000000123)));
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUlid(clock);
    ASSERT_EQ(id.size(), 26u);
    auto parsed = Ulid::Parse(id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Time(), 1700000000123u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);  // same millisecond, still unique

  std::string lower = NewUlid(clock, LetterCase::kLower);
  EXPECT_EQ(lower.find_first_of("ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);

  // Later time, larger id: the text form sorts by time.
  std::string before = NewUlid(clock);
  clock.Advance(milliseconds(1));
  EXPECT_LT(before, NewUlid(clock));

  // A clock before the epoch gives a timestamp of 0.
  FakeClock before_epoch(system_clock::time_point(milliseconds(-5)));
  EXPECT_EQ(Ulid::New(before_epoch).Time(), 0u);
}

// Position 14 holds the version digit 4, and position 19 holds a variant digit from 8 to b.
TEST(UuidTest, VersionFourCanonicalLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewUuidV4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (int pos : {8, 13, 18, 23}) EXPECT_EQ(id[pos], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// A size of zero gives an empty result, and two 16-byte draws are expected to differ.
TEST(RandomTest, RandomBytesHasTheSizeAskedForAndVaries) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

}  // namespace
}  // namespace ov
