/*
 * Tests level parsing and the lookups built on it. ParseLevel maps a case-insensitive name, or a
 * signed integer that fits in a signed byte, to a Level and falls back to info for anything else;
 * ReadLevel returns nullopt for those same unreadable inputs. The tests also cover LevelCell's
 * enabled check, GetPackageLevel's package-then-application lookup on a fake config, and MDC maps
 * attached to a Context.
 */
#include "commons/pkg/log/level.h"

#include <gtest/gtest.h>

#include "commons/pkg/log/mdc.h"
#include "commons/pkg/log/tests/test_util.h"

namespace ov::log {
namespace {

TEST(ParseLevelTest, ReadsNamesNumbersAndFallsBackToInfo) {
  struct Case {
    const char* text;
    int want;
  };
  // Names ignore case but not surrounding spaces, and "warning" and "verbose" are not names.
  // Numbers may carry one leading sign and leading zeros, and must fit -128..127, so "128" and
  // "-129" fall back to 1. Decimals, hex, a lone "-" and doubled signs also fall back. "6" parses
  // to 6 even though no name in the table maps there.
  const Case cases[] = {
      {"", 1},         {"trace", -1},   {"DEBUG", 0},     {"info", 1},      {"WARN", 2},
      {"Error", 3},    {"fatal", 4},    {"PaNiC", 5},     {"disabled", 7},  {"DISABLED", 7},
      {"warning", 1},  {"verbose", 1},  {" debug", 1},    {"debug ", 1},    {"6", 6},
      {"-1", -1},      {"-128", -128},  {"127", 127},     {"+3", 3},        {"007", 7},
      {"128", 1},      {"-129", 1},     {"200", 1},       {"+-1", 1},       {"-", 1},
      {"1.5", 1},      {"0x1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(ParseLevel(c.text)), c.want) << '"' << c.text << '"';
  }
}

TEST(ReadLevelTest, UnreadableIsNullopt) {
  EXPECT_FALSE(ReadLevel("").has_value());
  EXPECT_FALSE(ReadLevel("verbose").has_value());
  EXPECT_FALSE(ReadLevel("debug ").has_value());
  EXPECT_EQ(ReadLevel("Debug"), Level::kDebug);
  // A number comes through as its raw level value even when no named level has it.
  EXPECT_EQ(ReadLevel("-5"), static_cast<Level>(-5));
}

// With kNoLevel or kDisabled configured, even kPanic is rejected. The lowest byte value, by
// contrast, enables trace.
TEST(LevelCellTest, DisabledAndNoLevelLetNothingThrough) {
  for (Level configured : {Level::kNoLevel, Level::kDisabled}) {
    LevelCell cell(configured);
    EXPECT_FALSE(cell.Enabled(Level::kPanic));
  }
  LevelCell low(static_cast<Level>(-128));
  EXPECT_TRUE(low.Enabled(Level::kTrace));
}

TEST(GetPackageLevelTest, PackageLevelElseApplicationLevel) {
  testing::FakeLoggerConfig config("/tmp");
  config.SetLevels("warn", {{"subscriptions", "debug"}});
  EXPECT_EQ(GetPackageLevel(config, "subscriptions"), "debug");
  EXPECT_EQ(GetPackageLevel(config, "other"), "warn");
  int calls = config.package_level_calls();
  // An empty package name goes straight to the application level. The call counter proves
  // PackageLevel was not consulted.
  EXPECT_EQ(GetPackageLevel(config, ""), "warn");
  EXPECT_EQ(config.package_level_calls(), calls) << "an empty name must not ask PackageLevel";
  EXPECT_EQ(GetApplicationLevel(config), "warn");
}

TEST(MdcTest, AddsToACopyAndLeavesTheParentAlone) {
  Context parent = WithMdc(Background(), "a", "1");
  // The child copies the parent's map, overrides "a" and adds "b", while the parent keeps its own
  // "a"="1".
  Context child = WithMdcMultiValues(parent, {{"a", "2"}, {"b", "3"}});
  ASSERT_NE(GetMdc(child), nullptr);
  EXPECT_EQ(*GetMdc(child), (MdcMap{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(*GetMdc(parent), (MdcMap{{"a", "1"}}));
}

TEST(MdcTest, EmptyValuesGiveAnEmptyMdc) {
  // A bare background context has no MDC at all (null), but adding zero values still installs an
  // empty map, so the two states can be told apart.
  EXPECT_EQ(GetMdc(Background()), nullptr);
  Context ctx = WithMdcMultiValues(Background(), {});
  ASSERT_NE(GetMdc(ctx), nullptr);
  EXPECT_TRUE(GetMdc(ctx)->empty());
}

}  // namespace
}  // namespace ov::log
