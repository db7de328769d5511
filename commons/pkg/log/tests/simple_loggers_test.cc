/*
 * Tests the two simple loggers and the narrow level views. NilLogger reports every level off,
 * returns from Fatal, and does not throw from Panic. NewDefaultLogger enables every level and
 * sends each call as one write: a padded level tag, the formatted text, and a single line end. Its
 * Panic throws PanicError carrying the line, and its Fatal ends the process with code 1. Each
 * narrow view wraps a logger and exposes one level.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/tests/test_util.h"

namespace ov::log {
namespace {

TEST(NilLoggerTest, EverythingIsOff) {
  auto nil = NilLogger();
  EXPECT_FALSE(nil->IsTraceEnabled() || nil->IsDebugEnabled() || nil->IsInfoEnabled() ||
               nil->IsWarningEnabled() || nil->IsErrorEnabled() || nil->IsFatalEnabled() ||
               nil->IsPanicEnabled());
  // If this exited or aborted, the test process would end here and the test would fail.
  nil->Fatalfc(Background(), "the process goes on");
  EXPECT_NO_THROW(nil->Panicfc(Background(), "no panic"));
}

TEST(DefaultLoggerTest, PrefixedLinesInOneWrite) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto logger = NewDefaultLogger(sink);
  EXPECT_TRUE(logger->IsTraceEnabled() && logger->IsPanicEnabled());
  logger->Infofc(Background(), "loaded %d keys", 3);
  // A message that already ends in a line end does not get a second one.
  logger->Warningfc(Background(), "ends with a line end\n");
  // The text is printf-style formatted, so %% becomes a single %.
  logger->Tracefc(Background(), "100%%");
  EXPECT_EQ(sink->writes(), (std::vector<std::string>{"[INFO ] loaded 3 keys\n",
                                                      "[WARN ] ends with a line end\n",
                                                      "[TRACE] 100%\n"}));
}

TEST(DefaultLoggerTest, PanicCarriesTheLineText) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto logger = NewDefaultLogger(sink);
  try {
    logger->Panicfc(Background(), "bad %s", "state");
    FAIL() << "no panic";
  } catch (const panicutil::PanicError& e) {
    // The exception text has the tag but no line end, while the sink still received the full line
    // before the throw.
    EXPECT_STREQ(e.what(), "[PANIC] bad state");
  }
  EXPECT_EQ(sink->all(), "[PANIC] bad state\n");
}

TEST(DefaultLoggerTest, FatalExitsWithOne) {
  // Writes to stderr because EXPECT_EXIT matches its pattern against the child's stderr.
  auto logger = NewDefaultLogger(std::make_shared<FdSink>(STDERR_FILENO));
  EXPECT_EXIT(logger->Fatalfc(Background(), "gone"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] gone");
}

TEST(NarrowViewsTest, EveryLoggerIsEveryView) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto logger = NewDefaultLogger(sink);
  TraceLogger trace = logger;
  DebugLogger debug = logger;
  InfoLogger info = logger;
  WarningLogger warning = logger;
  ErrorLogger error = logger;
  trace.Tracefc(Background(), "t");
  debug.Debugfc(Background(), "d");
  info.Infofc(Background(), "i");
  warning.Warningfc(Background(), "w");
  error.Errorfc(Background(), "e");
  EXPECT_TRUE(trace.IsTraceEnabled() && debug.IsDebugEnabled() && info.IsInfoEnabled() &&
              warning.IsWarningEnabled() && error.IsErrorEnabled());
  // Each of the five calls reached the sink as its own write.
  EXPECT_EQ(sink->writes().size(), 5u);
  // A default-constructed view has no logger behind it and reports its level as off.
  EXPECT_FALSE(InfoLogger().IsInfoEnabled()) << "a default view logs nothing";
}

}  // namespace
}  // namespace ov::log
