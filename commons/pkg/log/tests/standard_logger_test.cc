/*
 * Tests the standard logger built from StandardLoggerParams. A shared LevelCell holds the
 * configured level, and a shared TenantOverrides can raise one tenant's level for named loggers.
 * Extractors pull trace, span and tenant ids from the Context, and each accepted call becomes an
 * Event handed to the output EventWriter. RecordingWriter copies every event's fields so tests can
 * inspect them after the call returns. The fixture gives every logger it makes the same overrides
 * object and recorder, so later changes to overrides_ reach loggers that were already built.
 */
#include "commons/pkg/log/standard_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/tenant.h"
#include "commons/pkg/log/mdc.h"
#include "commons/pkg/log/tests/test_util.h"
#include "commons/pkg/log/text_writer.h"

namespace ov::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the fields of every event it receives.
struct SeenEvent {
  // The level is copied out of the event's optional level.
  Level level;
  std::optional<std::string> trace_id, span_id, span_trace_id, tenant_id;
  std::string message, stack;
  std::optional<CallSite> caller;
};
class RecordingWriter final : public EventWriter {
 public:
  // Stores owned copies of the fields. Empty ids become nullopt, but the tenant keeps the
  // difference between absent and empty.
  Status Write(const Event& e) override {
    auto opt = [](std::string_view v) {
      return v.empty() ? std::nullopt : std::optional<std::string>(std::string(v));
    };
    std::optional<std::string> tenant;
    if (e.tenant_id) tenant = std::string(*e.tenant_id);
    events.push_back({*e.level, opt(e.trace_id), opt(e.span_id), opt(e.span_trace_id), tenant,
                      std::string(e.message), std::string(e.stack), e.caller});
    return Ok();
  }
  Status Close() override { return Ok(); }
  std::vector<SeenEvent> events;
};

Context Tenant(std::string_view id) { return multitenant::ContextWithTenantId(Background(), id); }

class StandardLoggerTest : public ::testing::Test {
 protected:
  // A null output selects the shared recorder. The logger reads time from the fixture's fake
  // clock.
  std::shared_ptr<Logger> Make(std::string name, Level level,
                               std::shared_ptr<EventWriter> output = nullptr) {
    StandardLoggerParams p;
    p.level = std::make_shared<LevelCell>(level);
    p.base.output = output ? output : recorder_;
    p.logger_name = std::move(name);
    p.tenant_overrides = overrides_;
    p.clock = &clock_;
    return NewStandardLogger(std::move(p));
  }

  FakeClock clock_;
  std::shared_ptr<TenantOverrides> overrides_ = std::make_shared<TenantOverrides>();
  std::shared_ptr<RecordingWriter> recorder_ = std::make_shared<RecordingWriter>();
};

// The acme override at debug names only "subscriptions". acme's debug passes, while another
// tenant, no tenant, and acme's trace (below the override) are dropped. IsDebugEnabled without a
// context reports the configured warn. A logger with another name gets no benefit.
TEST_F(StandardLoggerTest, TenantOverrideWidensOneLogger) {
  auto logger = Make("subscriptions", Level::kWarn);
  overrides_->Set("acme", {{Level::kDebug, {"subscriptions"}}});
  logger->Debugfc(Tenant("acme"), "for acme");
  logger->Debugfc(Tenant("beta"), "for beta");
  logger->Debugfc(Background(), "no tenant");
  logger->Tracefc(Tenant("acme"), "trace is below the override");
  ASSERT_EQ(recorder_->events.size(), 1u);
  EXPECT_EQ(recorder_->events[0].message, "for acme");
  EXPECT_FALSE(logger->IsDebugEnabled());
  Make("other", Level::kWarn)->Debugfc(Tenant("acme"), "other logger");
  EXPECT_EQ(recorder_->events.size(), 1u);
}

// "ALL" as the only name matches any logger, including an unnamed one configured as disabled.
// Debug is still below the override's info.
TEST_F(StandardLoggerTest, AllMeansEveryLoggerOnlyAsTheSingleName) {
  overrides_->Set("acme", {{Level::kInfo, {"ALL"}}});
  auto a = Make("a", Level::kError);
  auto unnamed = Make("", Level::kDisabled);
  a->Infofc(Tenant("acme"), "a info");
  unnamed->Warningfc(Tenant("acme"), "unnamed warn");
  a->Debugfc(Tenant("acme"), "a debug");
  EXPECT_EQ(recorder_->events.size(), 2u);

  // Listed beside another name, "all" is matched as an ordinary logger name. Logger "a" is now
  // skipped, while "x" and "all" pass.
  overrides_->Set("acme", {{Level::kInfo, {"all", "x"}}});
  a->Infofc(Tenant("acme"), "a info again");
  Make("x", Level::kError)->Infofc(Tenant("acme"), "x info");
  Make("all", Level::kError)->Infofc(Tenant("acme"), "all info");
  ASSERT_EQ(recorder_->events.size(), 4u);
  EXPECT_EQ(recorder_->events[2].message, "x info");
  EXPECT_EQ(recorder_->events[3].message, "all info");
}

// Set and Delete take effect on the very next call, including a call from another thread. "1"
// (before Set) and "3" (after Delete) are dropped.
TEST_F(StandardLoggerTest, OverrideChangesApplyOnTheNextCall) {
  auto logger = Make("jobs", Level::kInfo);
  logger->Debugfc(Tenant("acme"), "1");
  overrides_->Set("acme", {{Level::kDebug, {"jobs"}}});
  logger->Debugfc(Tenant("acme"), "2");
  overrides_->Delete("acme");
  logger->Debugfc(Tenant("acme"), "3");
  overrides_->Set("acme", {{Level::kDebug, {"jobs"}}});
  std::thread([&] { logger->Debugfc(Tenant("acme"), "4"); }).join();
  ASSERT_EQ(recorder_->events.size(), 2u);
  EXPECT_EQ(recorder_->events[0].message, "2");
  EXPECT_EQ(recorder_->events[1].message, "4");
}

// An override lets a disabled logger write an error, but Panic neither writes nor throws, since
// only one event is recorded.
TEST_F(StandardLoggerTest, DisabledLoggerWithOverrideWritesButNeverPanics) {
  auto logger = Make("db", Level::kDisabled);
  overrides_->Set("acme", {{Level::kWarn, {"db"}}});
  logger->Errorfc(Tenant("acme"), "written");
  EXPECT_NO_THROW(logger->Panicfc(Tenant("acme"), "ignored"));
  ASSERT_EQ(recorder_->events.size(), 1u);
  EXPECT_EQ(recorder_->events[0].level, Level::kError);
}

// Fatal is below the configured panic level, so it returns without writing or exiting.
TEST_F(StandardLoggerTest, FatalAboveConfiguredLevelReturns) {
  Make("", Level::kPanic)->Fatalfc(Background(), "nothing");
  EXPECT_TRUE(recorder_->events.empty());
}

TEST_F(StandardLoggerTest, FatalWritesTheLineAndExitsWithOne) {
  auto logger = Make("", Level::kError,
                     GetWriterWithServiceColor("", false, false, {std::make_shared<FdSink>(STDERR_FILENO)}));
  // The text writer capitalises the message's first letter after the "- " separator.
  EXPECT_EXIT(logger->Fatalfc(Background(), "cannot start: %s", "no port"),
              ::testing::ExitedWithCode(1), "\\[FATAL\\].*- Cannot start: no port");
}

TEST_F(StandardLoggerTest, PanicWritesMessageAndStackThenThrows) {
  auto logger = Make("", Level::kInfo);
  try {
    // The exception carries the formatted message and a multi-line stack, and the recorded event
    // holds the same stack.
    logger->Panicfc(Background(), "invariant %d broken", 7);
    FAIL() << "no panic";
  } catch (const panicutil::PanicError& e) {
    EXPECT_STREQ(e.what(), "invariant 7 broken");
    EXPECT_FALSE(e.stack().empty());
    ASSERT_EQ(recorder_->events.size(), 1u);  // written before the throw
    EXPECT_EQ(recorder_->events[0].message, "invariant 7 broken");
    EXPECT_EQ(recorder_->events[0].stack, e.stack());
    EXPECT_NE(e.stack().find('\n'), std::string::npos);
  }
}

TEST_F(StandardLoggerTest, ContextFields) {
  // Params are built directly here to plug in extractors and turn on caller capture.
  StandardLoggerParams p;
  p.level = std::make_shared<LevelCell>(Level::kTrace);
  p.base.output = recorder_;
  p.base.caller = true;
  p.trace_id_extractor = [](const Context& ctx) {
    const std::string* t = ctx.ValueAs<std::string>("trace");
    return t ? *t : std::string();
  };
  // Always returns the fixed span id "span", paired with whatever trace the context holds.
  p.span_trace_extractor = [](const Context& ctx) {
    const std::string* t = ctx.ValueAs<std::string>("trace");
    return std::pair<std::string, std::string>("span", t ? *t : "");
  };
  p.tenant_id_extractor = multitenant::TenantIdFromContext;
  auto logger = NewStandardLogger(std::move(p));

  logger->Infofc(Background(), "plain");
  // The line of the traced call below, compared later with the caller site the logger captured.
  const int line = __LINE__ + 1;
  logger->Infofc(WithValue(Tenant("acme"), "trace", std::string("abc")), "traced");
  ASSERT_EQ(recorder_->events.size(), 2u);
  const SeenEvent& plain = recorder_->events[0];
  EXPECT_FALSE(plain.trace_id);
  EXPECT_FALSE(plain.span_id) << "a span without trace id gives neither field";
  EXPECT_FALSE(plain.span_trace_id);
  EXPECT_EQ(plain.tenant_id, "") << "the tenant id is always present";
  const SeenEvent& traced = recorder_->events[1];
  // With a trace in the context, all three ids and the tenant are filled, and the caller records
  // this file and line.
  EXPECT_EQ(traced.trace_id, "abc");
  EXPECT_EQ(traced.span_id, "span");
  EXPECT_EQ(traced.span_trace_id, "abc");
  EXPECT_EQ(traced.tenant_id, "acme");
  ASSERT_TRUE(traced.caller);
  EXPECT_THAT(std::string(traced.caller->file), HasSubstr("standard_logger_test.cc"));
  EXPECT_EQ(traced.caller->line, static_cast<std::uint32_t>(line));
}

// Counts String() calls, so a test can tell whether an argument was ever formatted.
struct CountingArg {
  std::atomic<int>* count;
  std::string String() const {
    ++*count;
    return "x";
  }
};

// acme's override names a different logger, and debug without a tenant is below warn, so neither
// call formats its argument. The warning formats it once.
TEST_F(StandardLoggerTest, FilteredCallFormatsNothing) {
  std::atomic<int> count{0};
  auto logger = Make("q", Level::kWarn);
  overrides_->Set("acme", {{Level::kDebug, {"other"}}});
  logger->Infofc(Tenant("acme"), "%v", CountingArg{&count});
  logger->Debugfc(Background(), "%v", CountingArg{&count});
  EXPECT_EQ(count.load(), 0);
  logger->Warningfc(Background(), "%v", CountingArg{&count});
  EXPECT_EQ(count.load(), 1);
}

TEST_F(StandardLoggerTest, MdcFieldsReachTheTextLine) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto logger = Make("", Level::kInfo, GetWriterWithServiceColor("", false, false, {sink}));
  logger->Infofc(WithMdc(Background(), "event_id", "e-1"), "delivered");
  // MDC pairs follow the message as [key][value].
  EXPECT_THAT(sink->all(), HasSubstr("- Delivered [event_id][e-1]\n"));
}

TEST(ConsoleLoggerTest, DefaultsAndLevelOption) {
  auto sink = std::make_shared<testing::CaptureSink>();
  // The console logger defaults to trace. WithServiceColor wraps the service name in the given
  // escape code, and the level tag gets an escape code of its own.
  auto logger = NewDefaultStandardConsoleLogger("ovevt-long", {WithOutput(sink), WithServiceColor("36m")});
  logger->Tracefc(Background(), "t");
  logger->Infofc(Background(), "i");
  auto lines = sink->writes();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\x1b[36m[ovevt-long]\x1b[0m [TRACE] ["));
  EXPECT_THAT(lines[1], HasSubstr("\x1b[34m[INFO ]\x1b[0m"));
  // Without a tenant there is no tenant column, and the thread name is padded to a fixed width.
  EXPECT_THAT(lines[1], HasSubstr("[main                ] - I\n"));  // no tenant column

  // WithLogLevel("debug") raises the threshold, so the trace call adds no write.
  auto quiet = NewDefaultStandardConsoleLogger("ovevt", {WithOutput(sink), WithLogLevel("debug")});
  quiet->Tracefc(Background(), "dropped");
  EXPECT_EQ(sink->writes().size(), 2u);
  EXPECT_FALSE(quiet->IsTraceEnabled());
  EXPECT_TRUE(quiet->IsDebugEnabled());
  // An unrecognised level behaves as info.
  auto verbose = NewDefaultStandardConsoleLogger("ovevt", {WithOutput(sink), WithLogLevel("verbose")});
  EXPECT_FALSE(verbose->IsDebugEnabled());
  EXPECT_TRUE(verbose->IsInfoEnabled());
}

// Four threads log acme debug while the override is set and deleted 200 times. The number of
// writes may vary, but every write must be the whole line "d\n".
TEST_F(StandardLoggerTest, ConcurrentLoggingWhileOverridesChange) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto logger = Make("jobs", Level::kError, GetMessageOnlyWriter({sink}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) logger->Debugfc(Tenant("acme"), "d");
    });
  }
  for (int i = 0; i < 200; ++i) {
    overrides_->Set("acme", {{Level::kDebug, {"jobs"}}});
    overrides_->Delete("acme");
  }
  stop = true;
  for (auto& th : threads) th.join();
  for (const auto& w : sink->writes()) EXPECT_EQ(w, "d\n");
}

}  // namespace
}  // namespace ov::log
