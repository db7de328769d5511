/*
 * Tests the usage-metrics logging setup. NewMetricsLoggerConfig yields a folder, an "archived"
 * subfolder and four file configs that share rotation settings. The factory built from that config
 * gives four loggers, each appending the bare message plus a line end to its own file.
 * MetricsLogWriter is checked for turning a sink failure into an error status.
 */
#include "commons/pkg/log/metrics_loggers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commons/pkg/log/tests/test_util.h"

namespace ov::log {
namespace {

// The folder keeps its trailing slash, and "archived" is appended directly after it. The number
// passed in becomes each file's rotation interval, while size, file count, age, compression and
// console settings come out as fixed values.
TEST(MetricsLoggerConfigTest, FourFilesAndTheArchive) {
  auto config = NewMetricsLoggerConfig("/var/usage/", 900);
  EXPECT_EQ(config->LogFolder(), "/var/usage/");
  EXPECT_EQ(config->ArchivedLogFolder(), "/var/usage/archived");
  EXPECT_EQ(config->RawAnalyticsLog()->FileName(), "raw-usage-metrics.log");
  EXPECT_EQ(config->AggregateAnalyticsLog()->FileName(), "aggregated-usage-metrics.log");
  EXPECT_EQ(config->RawConsumptionLog()->FileName(), "raw-consumption-metrics.log");
  EXPECT_EQ(config->AggregateConsumptionLog()->FileName(), "aggregated-consumption-metrics.log");
  const auto& file = *config->RawAnalyticsLog();
  EXPECT_EQ(file.RotationIntervalSecs(), 900);
  EXPECT_EQ(file.MaxSizeMb(), 25);
  EXPECT_EQ(file.MaxFiles(), 10);
  EXPECT_EQ(file.MaxAgeDays(), 365);
  EXPECT_TRUE(file.Compress());
  EXPECT_FALSE(file.Console());
  EXPECT_EQ(file.KeepLastDecompressed(), 0);
}

TEST(MetricsLoggersFactoryTest, BareLinesInTheirFiles) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/archived");
  auto [ctx, cancel] = WithCancel(Background());
  auto factory = NewMetricsLoggerFactoryWithContext(ctx, NewMetricsLoggerConfig(dir.path(), 900));
  factory->GetRawAnalyticsMetricsLogger()->Log("a|b|c");
  // An empty message still writes a line end, so the file holds "a|b|c\n\n".
  factory->GetRawAnalyticsMetricsLogger()->Log("");
  factory->GetAggregateAnalyticsMetricsLogger()->Log("agg");
  factory->GetRawConsumptionMetricsLogger()->Log("rc");
  cancel();  // the files stay writable
  factory->GetAggregateConsumptionMetricsLogger()->Log("ac");
  // Each line carries only the message, with no level, time or JSON wrapping.
  EXPECT_EQ(testing::ReadFile(dir.path() + "/raw-usage-metrics.log"), "a|b|c\n\n");
  EXPECT_EQ(testing::ReadFile(dir.path() + "/aggregated-usage-metrics.log"), "agg\n");
  EXPECT_EQ(testing::ReadFile(dir.path() + "/raw-consumption-metrics.log"), "rc\n");
  EXPECT_EQ(testing::ReadFile(dir.path() + "/aggregated-consumption-metrics.log"), "ac\n");
}

TEST(MetricsLogWriterTest, ReportsAFailingOutput) {
  auto sink = std::make_shared<testing::CaptureSink>();
  sink->set_fail(true);
  MetricsLogWriter writer(sink);
  Event e;
  e.message = "m";
  Status st = writer.Write(e);
  ASSERT_FALSE(st);
  // The sink's own error text follows the prefix "cannot write data to file: ".
  EXPECT_EQ(st.error().message(), "cannot write data to file: sink refused");
}

}  // namespace
}  // namespace ov::log
