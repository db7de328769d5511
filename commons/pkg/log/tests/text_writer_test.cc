/*
 * Tests the text line writer: the standard line built from one fixed event, column padding and
 * cutting by code points, level tags and timestamps, field order, CR/LF escaping, the panic stack,
 * console colours, the Colorize rules and the writers made by the factory functions. Most tests
 * format one event through Line and compare whole strings. kHead holds the prefix shared up to the
 * thread column, so each case spells out only its tail.
 */
#include "commons/pkg/log/text_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commons/pkg/log/tests/test_util.h"

namespace ov::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The 123456789 ns below the second show as ".123": the timestamp keeps milliseconds and drops the
// rest.
const system_clock::time_point kTime =
    sys_days{year{2024} / 3 / 5} + 7h + 8min + 9s + 123456789ns;
// 32 characters is longer than the 16-wide trace column, so every standard line also checks that
// the trace id is padded but never cut.
const std::string kTrace32 = "0123456789abcdef0123456789abcdef";

// The standard logger's event of an info line of the named logger "subscriptions".
Event BaseEvent() {
  Event e;
  e.level = Level::kInfo;
  e.time = kTime;
  e.application = "ovevt";
  e.threadid = "main";
  e.logger = "subscriptions";
  e.trace_id = kTrace32;
  e.tenant_id = "acme";
  // Only the part after the last slash is kept, so the caller column reads "dispatcher:87".
  e.caller = CallSite{"event/pkg/dispatcher", 87};
  e.message = "subscription created";
  return e;
}

// Builds a fresh writer on each call over an unused capture sink and formats through AppendLine,
// which appends the line and its line feed without writing to the sink.
std::string Line(const Event& e, bool tenant_column = true, bool color = false,
                 std::string service_color = "") {
  TextLineWriter writer({.color = color, .tenant_column = tenant_column,
                         .service_color = std::move(service_color)},
                        std::make_shared<testing::CaptureSink>());
  std::string line;
  writer.AppendLine(e, line);
  return line;
}

// Pads with blanks to n bytes and never shortens; counting bytes is enough because the expected
// texts it pads are ASCII.
std::string Pad(std::string s, size_t n) {
  s.resize(std::max(n, s.size()), ' ');
  return s;
}

// Ends with the blank after the thread column, so the tenant column or the "- " of the message
// follows it directly.
const std::string kHead = "2024-03-05T07:08:09.123Z [ovevt] [INFO ] [" + kTrace32 + "] [" +
                          Pad("dispatcher:87", 30) + "] [" + Pad("main", 20) + "] ";

TEST(TextLineTest, StandardLineParts) {
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    bool tenant_column;
    std::string want;
  };
  // In "tenant id in code points" the 18 two-byte letters are cut to 16 code points (32 bytes), so
  // widths count code points, not bytes. With no message and no stack the dash is skipped, and the
  // fields' leading blank follows the blank after the thread column, which gives two blanks.
  const Case cases[] = {
      {"tenant column on", [](Event&) {}, true,
       kHead + "[" + Pad("acme", 16) + "] - Subscription created [subscriptions]\n"},
      {"tenant column off", [](Event&) {}, false,
       kHead + "- Subscription created [subscriptions]\n"},
      {"empty tenant id", [](Event& e) { e.tenant_id = ""; }, true,
       kHead + "[" + Pad("", 16) + "] - Subscription created [subscriptions]\n"},
      {"tenant id cut to 16", [](Event& e) { e.tenant_id = "tenant-with-a-long-id"; }, true,
       kHead + "[tenant-with-a-lo] - Subscription created [subscriptions]\n"},
      {"tenant id in code points", [](Event& e) { e.tenant_id = "äöüäöüäöüäöüäöüäöü"; }, true,
       kHead + "[äöüäöüäöüäöüäöüä] - Subscription created [subscriptions]\n"},
      {"no message keeps the blank before it", [](Event& e) { e.message = ""; }, false,
       kHead + " [subscriptions]\n"},
      {"first letter upper-cased in Unicode", [](Event& e) { e.message = "été"; }, false,
       kHead + "- Été [subscriptions]\n"},
      {"digit first stays", [](Event& e) { e.message = "3 retries"; }, false,
       kHead + "- 3 retries [subscriptions]\n"},
      {"invalid first byte", [](Event& e) { e.message = "\xff" "ab"; }, false,
       kHead + "- \uFFFDab [subscriptions]\n"},
      {"no logger name, no fields", [](Event& e) { e.logger.reset(); }, false,
       kHead + "- Subscription created\n"},
  };
  for (const auto& c : cases) {
    Event e = BaseEvent();
    c.change(e);
    // Each case starts from a fresh BaseEvent, so the change of one case never leaks into the
    // next.
    EXPECT_EQ(Line(e, c.tenant_column), c.want) << c.name;
  }
}

TEST(TextLineTest, ColumnsPadAndCut) {
  Event e = BaseEvent();
  e.logger.reset();
  e.trace_id = "";
  // "a_source_file_with_a_very_long_name.cc:1234" is longer than 30 and is cut to its first 30
  // characters. An empty trace id still fills its 16 blanks.
  e.caller = CallSite{"a/b/a_source_file_with_a_very_long_name.cc", 1234};
  e.threadid.reset();
  std::string want = "2024-03-05T07:08:09.123Z [ovevt] [INFO ] [" + Pad("", 16) +
                     "] [a_source_file_with_a_very_long] [" + Pad("", 20) +
                     "] - Subscription created\n";
  EXPECT_EQ(Line(e, false), want);

  e.trace_id = "short";
  // Without a caller the column holds "." padded to 30, and a missing application leaves empty
  // brackets.
  e.caller.reset();
  e.application.reset();
  want = "2024-03-05T07:08:09.123Z [] [INFO ] [short           ] [" + Pad(".", 30) + "] [" +
         Pad("", 20) + "] - Subscription created\n";
  EXPECT_EQ(Line(e, false), want);
}

TEST(TextLineTest, LevelsAndTimes) {
  Event e = BaseEvent();
  e.logger.reset();
  const std::pair<Level, std::string> levels[] = {
      {Level::kTrace, "[TRACE]"}, {Level::kDebug, "[DEBUG]"}, {Level::kWarn, "[WARN ]"},
      {Level::kError, "[ERROR]"}, {Level::kFatal, "[FATAL]"}, {Level::kPanic, "[PANIC]"}};
  for (const auto& [level, part] : levels) {
    e.level = level;
    EXPECT_NE(Line(e, false).find(" " + part + " "), std::string::npos) << part;
  }
  e.time = sys_days{year{2024} / 3 / 5} + 7h + 8min + 9s;
  // A time with no fraction shows ".000".
  EXPECT_EQ(Line(e, false).substr(0, 25), "2024-03-05T07:08:09.000Z ");
  // Before the epoch the millisecond count is negative, so the writer skips its per-second cache
  // and formats the whole time directly; the fraction still reads .999.
  e.time = sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 999ms;
  EXPECT_EQ(Line(e, false).substr(0, 25), "1969-12-31T23:59:59.999Z ");
}

TEST(TextLineTest, FieldsSortedWithErrorFirst) {
  Event e = BaseEvent();
  e.span_id = "span1";
  e.span_trace_id = "trace1";
  // "application" and "tenantId" would shadow the line's own fields and are dropped. The rest sort
  // as alpha, error, logger, spanId, spanTraceId, zeta, and then error moves to the front; the
  // logger shows as its value alone.
  MdcMap mdc{{"zeta", "z"}, {"error", "boom"}, {"alpha", "a"}, {"application", "x"},
             {"tenantId", "forged"}};
  e.mdc = &mdc;
  EXPECT_EQ(Line(e, false), kHead +
                                "- Subscription created [error][boom] [alpha][a] [subscriptions] "
                                "[spanId][span1] [spanTraceId][trace1] [zeta][z]\n");
}

TEST(TextLineTest, LineBreaksInValuesAreEscaped) {
  Event e = BaseEvent();
  e.logger.reset();
  // The message carries what looks like a whole log line, and only the CR/LF escaping keeps it on
  // the same physical line.
  e.message = "user bob\n2024-03-05T07:08:09.123Z [ovevt] [INFO ] forged\rline";
  e.trace_id = "t\n1";
  e.tenant_id = "ac\nme";
  MdcMap mdc{{"path", "/a\r\n/b"}, {"na\nme", "v"}};
  e.mdc = &mdc;
  std::string line = Line(e, true);
  // The only LF left is the one that ends the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_NE(line.find("[t\\n1            ]"), std::string::npos) << line;
  EXPECT_NE(line.find("[ac\\nme          ]"), std::string::npos) << line;
  EXPECT_NE(line.find("- User bob\\n2024-03-05T07:08:09.123Z [ovevt] [INFO ] forged\\rline"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("[na\\nme][v] [path][/a\\r\\n/b]"), std::string::npos) << line;

  TextLineWriter::Options bare_options;
  bare_options.message_only = true;
  TextLineWriter message_only(bare_options, std::make_shared<testing::CaptureSink>());
  std::string bare;
  message_only.AppendLine(e, bare);
  // Message-only output escapes CR and LF the same way but keeps the first letter lower-case.
  EXPECT_EQ(bare, "user bob\\n2024-03-05T07:08:09.123Z [ovevt] [INFO ] forged\\rline\n");
}

TEST(TextLineTest, PanicStackStaysMultiLine) {
  Event e = BaseEvent();
  e.level = Level::kPanic;
  e.logger.reset();
  e.message = "bad\nstate";
  // The LF in the message is escaped, but the stack after it keeps its own line breaks.
  e.stack = " 0# f() at a.cc:1\n 1# main at b.cc:2";
  EXPECT_EQ(Line(e, false), "2024-03-05T07:08:09.123Z [ovevt] [PANIC] [" + kTrace32 + "] [" +
                                Pad("dispatcher:87", 30) + "] [" + Pad("main", 20) +
                                "] - Bad\\nstate\n 0# f() at a.cc:1\n 1# main at b.cc:2\n");
}

TEST(TextLineTest, ColoursOnTheConsole) {
  Event e = BaseEvent();
  e.logger.reset();
  e.level = Level::kPanic;
  // With colour on, a panic is shown and coloured as ERROR (31;1m), and the service name takes the
  // given service colour.
  std::string line = Line(e, false, true, "36;1m");
  EXPECT_NE(line.find("\x1b[36;1m[ovevt]\x1b[0m \x1b[31;1m[ERROR]\x1b[0m ["), std::string::npos)
      << line;
  e.level = Level::kDebug;
  // An empty service colour leaves the name plain, and debug has no level colour, so this part has
  // no escape sequences. Offset 25 is just past the timestamp and its blank.
  line = Line(e, false, true, "");
  EXPECT_EQ(line.substr(25, 16), "[ovevt] [DEBUG] ") << line;
  e.level = Level::kInfo;
  EXPECT_NE(Line(e, false, true).find("\x1b[34m[INFO ]\x1b[0m"), std::string::npos);
  e.level = Level::kWarn;
  EXPECT_NE(Line(e, false, true).find("\x1b[31m[WARN ]\x1b[0m"), std::string::npos);
}

TEST(TextLineTest, ColorizeTable) {
  EXPECT_EQ(Colorize("x", "36m", "", false), "\x1b[36mx\x1b[0m");
  EXPECT_EQ(Colorize("x", "36m", "", true), "x");
  EXPECT_EQ(Colorize("x", "", "", false), "x");
  // A known level name overrides the colour that was passed in.
  EXPECT_EQ(Colorize("x", "36m", "info", false), "\x1b[34mx\x1b[0m");
  // "debug" is not in the level table, so the colour that was passed in is kept.
  EXPECT_EQ(Colorize("x", "36m", "debug", false), "\x1b[36mx\x1b[0m");
}

TEST(TextLineTest, MessageOnlyWritesTheMessageAloneInOneWrite) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto writer = GetMessageOnlyWriter({sink});
  Event e = BaseEvent();
  ASSERT_TRUE(writer->Write(e));
  e.message = "";
  ASSERT_TRUE(writer->Write(e));
  // Each event is one write to the sink, and an empty message still yields its line feed.
  EXPECT_EQ(sink->writes(), (std::vector<std::string>{"subscription created\n", "\n"}));
}

TEST(TextLineTest, JoinedOutputsStopAtTheFirstFailure) {
  auto first = std::make_shared<testing::CaptureSink>();
  auto failing = std::make_shared<testing::CaptureSink>();
  auto last = std::make_shared<testing::CaptureSink>();
  failing->set_fail(true);
  // The joined outputs are tried in order and stop at the first failure, so the last sink receives
  // nothing.
  auto writer = GetWriterWithServiceColor("", false, false, {first, failing, last});
  EXPECT_TRUE(writer->Write(BaseEvent()));  // a failing output is not the caller's error
  EXPECT_EQ(first->writes().size(), 1u);
  EXPECT_TRUE(last->writes().empty());
}

}  // namespace
}  // namespace ov::log
