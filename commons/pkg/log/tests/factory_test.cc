/*
 * Exercises the loggers factory against a temporary directory with a fake configuration and a fake
 * clock, so line prefixes are exact. Each role's logger writes its own file, and the service-name
 * column has a fixed width. JSON and coloured console copies go to standard output while files
 * stay plain text. Package levels follow live configuration changes, tenant override specs are
 * parsed and applied, and files stay writable after the factory's context is cancelled.
 */
#include "commons/pkg/log/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "commons/pkg/core/tenant.h"
#include "commons/pkg/log/tests/test_util.h"

namespace ov::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A context carrying only the given tenant id, used to trigger tenant overrides.
Context Tenant(std::string_view id) { return multitenant::ContextWithTenantId(Background(), id); }

class FactoryTest : public ::testing::Test {
 protected:
  // The data folder must exist beforehand, because the usage-metrics file is written inside it.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/data");
    config_ = std::make_shared<testing::FakeLoggerConfig>(dir_.path());
  }

  // A fixed trace id and the fake clock make prefixes predictable. The optional tenant extractor
  // lets tests compare lines with and without the tenant column.
  std::shared_ptr<LoggerFactory> Build(bool tenant_extractor = false) {
    LoggerFactoryConfig config(config_);
    config = config.WithTraceIdExtractor([](const Context&) { return std::string("trace-1"); })
                 .WithClock(clock_);
    if (tenant_extractor) config = config.WithTenantIdExtractor(multitenant::TenantIdFromContext);
    return NewRequiredLoggersFactoryWithContext(ctx_, config);
  }

  std::string File(const std::string& name) const { return testing::ReadFile(dir_.path() + "/" + name); }

  testing::TempDir dir_;
  std::shared_ptr<testing::FakeLoggerConfig> config_;
  FakeClock clock_;
  // The factory is built with this cancellable context; the last test cancels it.
  std::pair<Context, CancelFunc> cancel_ = WithCancel(Background());
  Context ctx_ = cancel_.first;
};

// The named, root and plain loggers all write to service.log, giving three lines. The request,
// outbound request, metrics and usage loggers each write only the raw text and a line feed to
// their own files.
TEST_F(FactoryTest, LoggersByRoleWriteTheirFiles) {
  auto factory = Build();
  factory->GetLogger("subscriptions")->Infofc(Background(), "named");
  factory->GetRootLogger()->Infofc(Background(), "root");
  factory->GetPlainLogger()->Infofc(Background(), "plain");
  factory->GetRequestLogger()->Infofc(Background(), "req|line");
  factory->GetRequestOutLogger()->Infofc(Background(), "out|line");
  factory->GetMetricsLogger()->Infofc(Background(), "metric");
  factory->GetUsageMetricsLogger()->Infofc(Background(), "usage");

  auto lines = testing::SplitLines(File("service.log"));
  ASSERT_EQ(lines.size(), 3u);
  // The trace id column is 16 wide: "trace-1" is 7 characters, padded with nine spaces.
  EXPECT_THAT(lines[0], StartsWith("2023-11-14T22:13:20.000Z [ovevt] [INFO ] [trace-1         ] [factory_test.cc:"));
  // The message's first letter is capitalised, and the logger's name follows in brackets.
  EXPECT_THAT(lines[0], HasSubstr("[main                ] - Named [subscriptions]"));
  EXPECT_THAT(lines[1], HasSubstr("] - Root"));
  EXPECT_EQ(lines[2], "plain");
  EXPECT_EQ(File("request.log"), "req|line\n");
  EXPECT_EQ(File("request-out.log"), "out|line\n");
  EXPECT_EQ(File("metrics.log"), "metric\n");
  EXPECT_EQ(File("data/usage-metrics.log"), "usage\n");
}

// Longer names are cut to five characters ("router" becomes "route"), and shorter ones are padded
// with spaces ("md" gets three).
TEST_F(FactoryTest, ServiceNameIsFixedToFiveCharacters) {
  const std::pair<std::string, std::string> cases[] = {{"ovevt", "[ovevt]"}, {"router", "[route]"},
                                                       {"md", "[md   ]"}};
  for (const auto& [name, part] : cases) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/data");
    auto config = std::make_shared<testing::FakeLoggerConfig>(dir.path());
    config->service_name_ = name;
    auto factory = NewRequiredLoggersFactoryWithContext(ctx_, LoggerFactoryConfig(config));
    factory->GetRootLogger()->Infofc(Background(), "x");
    EXPECT_THAT(testing::ReadFile(dir.path() + "/service.log"), HasSubstr(" " + part + " [INFO ]"));
  }
}

// With JSON format, the console gets JSON lines from the named logger and the request logger only.
// The root logger's line appears only in service.log, which stays text.
TEST_F(FactoryTest, JsonFormatSendsJsonToStdoutAndTextToTheFile) {
  config_->format_ = "json";
  config_->app_->console_ = true;
  ::testing::internal::CaptureStdout();
  auto factory = Build();
  factory->GetLogger("api")->Warningfc(Background(), "json %s", "line");
  factory->GetRootLogger()->Warningfc(Background(), "root only");
  factory->GetRequestLogger()->Infofc(Background(), "d|tr|c|u|GET|/p|200|1|2|3|ua");
  std::string out = ::testing::internal::GetCapturedStdout();
  auto lines = testing::SplitLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_THAT(lines[0], StartsWith(R"({"log_name":"service.log","app":{"datetime":"2023-11-14T22:13:20.000Z","service":"ovevt","loglevel":"WARN")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("class":"factory_test.cc","line":")"));
  EXPECT_THAT(lines[1], StartsWith(R"({"log_name":"request.log","request":{"traceid":"tr")"));
  EXPECT_THAT(File("service.log"), HasSubstr("] - Json line [api]\n"));
  EXPECT_THAT(File("service.log"), HasSubstr("] - Root only\n"));
}

// Without JSON, the console copy colours the named logger's tags, repeats the plain line verbatim
// and omits the root logger. The file gets no escape codes.
TEST_F(FactoryTest, ConsoleCopyIsColouredTextWithoutJson) {
  config_->app_->console_ = true;
  ::testing::internal::CaptureStdout();
  auto factory = Build();
  factory->GetLogger("api")->Infofc(Background(), "both");
  factory->GetRootLogger()->Infofc(Background(), "file only");
  factory->GetPlainLogger()->Infofc(Background(), "plain");
  std::string out = ::testing::internal::GetCapturedStdout();
  auto lines = testing::SplitLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_THAT(lines[0], HasSubstr("\x1b[36;1m[ovevt]\x1b[0m \x1b[34m[INFO ]\x1b[0m"));
  EXPECT_EQ(lines[1], "plain");
  EXPECT_THAT(File("service.log"), Not(HasSubstr("\x1b[")));
}

// Levels are read on every call, so loggers obtained before SetLevels follow it. With warn for the
// application and debug for jobs, jobs gains debug and root loses info. An empty application level
// means info again, and the request logger stays at info.
TEST_F(FactoryTest, PackageLevelsFollowTheConfiguration) {
  auto factory = Build();
  auto jobs = factory->GetLogger("jobs");
  auto root = factory->GetRootLogger();
  EXPECT_FALSE(jobs->IsDebugEnabled());
  config_->SetLevels("warn", {{"jobs", "debug"}});
  EXPECT_TRUE(jobs->IsDebugEnabled());
  EXPECT_FALSE(root->IsInfoEnabled());
  EXPECT_TRUE(factory->GetLogger("jobs")->IsDebugEnabled());
  EXPECT_FALSE(factory->GetLogger("other")->IsInfoEnabled());
  config_->SetLevels("", {});
  EXPECT_FALSE(jobs->IsDebugEnabled());
  EXPECT_TRUE(root->IsInfoEnabled()) << "an empty application level means info";
  EXPECT_TRUE(factory->GetRequestLogger()->IsInfoEnabled());
  EXPECT_FALSE(factory->GetRequestLogger()->IsDebugEnabled());
}

// Follows one tenant's override through several changes. "debug=jobs" lets only jobs' debug lines
// through, and an unreadable spec leaves that override in force. "debug=ALL" matches every logger.
// An empty spec removes the override, as does the delete call, so exactly three lines are written.
TEST_F(FactoryTest, TenantLoggingConfig) {
  auto factory = Build(/*tenant_extractor=*/true);
  auto jobs = factory->GetLogger("jobs");
  auto api = factory->GetLogger("api");
  factory->SetTenantLoggingConfig("acme", "debug=jobs");
  jobs->Debugfc(Tenant("acme"), "jobs debug");
  api->Debugfc(Tenant("acme"), "api debug");
  factory->SetTenantLoggingConfig("acme", "verbose=api");  // unreadable: nothing changes
  jobs->Debugfc(Tenant("acme"), "still");
  factory->SetTenantLoggingConfig("acme", "debug=ALL");
  api->Debugfc(Tenant("acme"), "api via all");
  factory->SetTenantLoggingConfig("", "debug=all");
  factory->SetTenantLoggingConfig("acme", "");
  api->Debugfc(Tenant("acme"), "removed");
  factory->SetTenantLoggingConfig("acme", "debug=jobs");
  factory->DeleteTenantLoggingConfig("acme");
  jobs->Debugfc(Tenant("acme"), "deleted");

  std::string file = File("service.log");
  // The tenant column appears because the factory was built with the tenant extractor.
  EXPECT_THAT(file, HasSubstr("] [acme            ] - Jobs debug [jobs]"));
  EXPECT_THAT(file, HasSubstr("- Still [jobs]"));
  EXPECT_THAT(file, HasSubstr("- Api via all [api]"));
  EXPECT_EQ(testing::SplitLines(file).size(), 3u) << file;
}

// The override applies even though the factory has no tenant extractor; the line then has no
// tenant column.
TEST_F(FactoryTest, OverridesApplyWithoutTenantColumn) {
  auto factory = Build();
  factory->SetTenantLoggingConfig("acme", "debug=jobs");
  factory->GetLogger("jobs")->Debugfc(Tenant("acme"), "x");
  std::string file = File("service.log");
  EXPECT_THAT(file, HasSubstr("[main                ] - X [jobs]"));
}

// Specs are "level=name,name" groups joined by ";". Level names ignore case, and a later group for
// the same level replaces the earlier one. A number is taken as a level value, and empty names are
// kept. An unknown level drops only its own group, while spaces make the whole spec yield nothing.
TEST(ParseLoggingConfigTest, Specifications) {
  EXPECT_EQ(ParseLoggingConfig("debug=auth,db;info=all"),
            (LevelOverrides{{Level::kDebug, {"auth", "db"}}, {Level::kInfo, {"all"}}}));
  EXPECT_EQ(ParseLoggingConfig("debug = jobs"), LevelOverrides{});
  EXPECT_EQ(ParseLoggingConfig("DEBUG=a;debug=b"), (LevelOverrides{{Level::kDebug, {"b"}}}));
  EXPECT_EQ(ParseLoggingConfig("-5=a,,b"), (LevelOverrides{{static_cast<Level>(-5), {"a", "", "b"}}}));
  EXPECT_EQ(ParseLoggingConfig("verbose=x;warn=y"), (LevelOverrides{{Level::kWarn, {"y"}}}));
  EXPECT_EQ(ParseLoggingConfig(""), LevelOverrides{});
}

// The unformatted logger writes bare formatted messages and drops the debug line. The custom
// request logger writes the pipe-separated line verbatim to its file. Its JSON copy maps fields by
// position ("d" to datetime, "/x" to url, "200" to status), splits them into request and response
// by the key orders, and adds an empty tenantid to the request.
TEST_F(FactoryTest, UnformattedAndCustomRequestLoggers) {
  LoggerFactoryConfig config(config_);
  testing::FakeFileConfig trouble("troubleshooting.log", /*console=*/true);
  auto plain = CreateUnformattedTextLogger(ctx_, config, trouble);
  plain->Debugfc(Background(), "dropped");
  plain->Infofc(Background(), "kept %d", 1);
  EXPECT_EQ(File("troubleshooting.log"), "kept 1\n");

  auto json = std::make_shared<testing::CaptureSink>();
  CustomRequestLoggerConfig custom{
      .enable_json = true,
      .logger_factory_config = config,
      .file_config = std::make_shared<testing::FakeFileConfig>("out.log"),
      .log_name = "out.log",
      .keys = {"datetime", "url", "status"},
      .req_keys_order = {"url"},
      .res_keys_order = {"datetime", "status"},
      .min_keys = 0,
      .out = json};
  auto logger = CreateCustomRequestLogger(ctx_, custom);
  logger->Infofc(Background(), "d|/x|200");
  EXPECT_EQ(File("out.log"), "d|/x|200\n");
  EXPECT_EQ(json->all(),
            R"({"log_name":"out.log","request":{"url":"/x","tenantid":""},"response":{"datetime":"d","status":"200"}})"
            "\n");
}

// Cancelling the context ends the rotation tasks, but writes still reach the file.
TEST_F(FactoryTest, FilesKeepWorkingAfterTheContextEnds) {
  auto factory = Build();
  cancel_.second();
  factory->GetRootLogger()->Infofc(Background(), "after");
  EXPECT_THAT(File("service.log"), HasSubstr("- After"));
}

}  // namespace
}  // namespace ov::log
