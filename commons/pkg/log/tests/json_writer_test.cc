/*
 * Tests the JSON line writers. JsonLogWriter turns an application Event into one ordered JSON
 * object: the log name comes first, and the event fields sit under "app". The request writers
 * split a pipe-separated message into positional parts and place each part under "request" or
 * "response". Each test writes into a CaptureSink and either compares the exact text or searches
 * for a fragment, so key order and escaping are both checked. A custom encoder and an error sink
 * show that a failed encoding writes nothing to the main output.
 */
#include "commons/pkg/log/json_writer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "commons/pkg/log/tests/test_util.h"

namespace ov::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a fully populated info event whose time carries nanoseconds. The expected datetime
// "…09.123Z" shows the writer cuts it to milliseconds in UTC form. The caller path
// "event/pkg/dispatcher" becomes just "dispatcher" under "class".
Event AppEvent() {
  Event e;
  e.level = Level::kInfo;
  e.time = sys_days{year{2024} / 3 / 5} + 7h + 8min + 9s + 123456789ns;
  e.application = "ovevt";
  e.threadid = "main";
  e.logger = "subscriptions";
  // The tenant id is present but empty, which still yields "tenantid":"" in the line.
  e.tenant_id = "";
  e.caller = CallSite{"event/pkg/dispatcher", 87};
  e.message = "created";
  return e;
}

TEST(JsonLogWriterTest, ApplicationLineKeysInOrder) {
  auto sink = std::make_shared<testing::CaptureSink>();
  JsonLogWriter writer(sink, "event-service.log");
  Event e = AppEvent();
  MdcMap mdc{{"event_id", "e1"}};
  e.mdc = &mdc;
  ASSERT_TRUE(writer.Write(e));
  // The expected text fixes the key order inside "app": datetime, service, loglevel, the three
  // span/trace ids (empty strings when unset), class, line (a string, not a number), thread,
  // tenantid, message. The MDC entry set above does not appear anywhere in the line.
  EXPECT_EQ(sink->all(),
            R"({"log_name":"event-service.log","app":{"datetime":"2024-03-05T07:08:09.123Z",)"
            R"("service":"ovevt","loglevel":"INFO","span.id":"","trace.id":"","traceid":"",)"
            R"("class":"dispatcher","line":"87","thread":"main","tenantid":"","message":"created"}})"
            "\n");
}

TEST(JsonLogWriterTest, CallerDigitsEscapingAndSpans) {
  auto sink = std::make_shared<testing::CaptureSink>();
  JsonLogWriter writer(sink, "x.log");
  Event e = AppEvent();
  e.caller = CallSite{"commons/pkg/web/http2server2.cc", 7};
  e.message = "<b> & \u2028 line\nbreak";
  e.span_id = "s1";
  e.span_trace_id = "t1";
  e.trace_id = "tr";
  e.tenant_id = "acme";
  ASSERT_TRUE(writer.Write(e));
  std::string line = sink->all();
  EXPECT_NE(line.find(R"("span.id":"s1","trace.id":"t1","traceid":"tr","class":"http2server2.cc","line":"7")"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("tenantid":"acme","message":"\u003cb\u003e \u0026 \u2028 line\nbreak")"),
            std::string::npos)
      << line;

  // Without a caller, both "class" and "line" fall back to ".".
  e.caller.reset();
  ASSERT_TRUE(writer.Write(e));
  // writes() keeps each Write separately, so back() holds only the second line.
  EXPECT_NE(sink->writes().back().find(R"("class":".","line":".")"), std::string::npos);
}

// The encoder always fails. Write returns that error unchanged, the main sink receives no write at
// all, and the error sink gets "Error: " plus the message and a line end.
TEST(JsonLogWriterTest, EncodingFailureGoesToTheErrorSinkOnly) {
  auto out = std::make_shared<testing::CaptureSink>();
  auto errors = std::make_shared<testing::CaptureSink>();
  JsonLineOptions options{
      .encoder = [](const nlohmann::ordered_json&, std::string&) -> Status {
        return Unexpected("unsupported value");
      },
      .errors = errors};
  JsonLogWriter writer(out, "x.log", options);
  Status st = writer.Write(AppEvent());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported value");
  EXPECT_TRUE(out->writes().empty());
  EXPECT_EQ(errors->all(), "Error: unsupported value\n");
}

// Writes one event, with only the message and tenant set, through a fresh standard request writer,
// and returns everything the sink received. An empty result therefore means the writer refused the
// line. When status is given, it receives Write's result.
std::string ReqLine(const std::string& message, std::optional<std::string_view> tenant = "",
                    Status* status = nullptr) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto writer = NewStandardJsonReqLogWriter(sink, "request.log");
  Event e;
  e.message = message;
  e.tenant_id = tenant;
  Status st = writer->Write(e);
  if (status != nullptr) *status = st;
  return sink->all();
}

TEST(JsonReqLogWriterTest, PartsByPosition) {
  // The eleven parts map by position to datetime, traceid, client, user, method, path, status,
  // request length, response length, duration and useragent. The output regroups them into request
  // and response objects. Passing std::nullopt as the tenant leaves the tenantid key out entirely.
  const std::string eleven = "2024-03-05T07:08:09Z|tr|10.0.0.1|bob|GET|/api|200|12|34|5|curl";
  EXPECT_EQ(ReqLine(eleven, std::nullopt),
            R"({"log_name":"request.log","request":{"traceid":"tr","client":"10.0.0.1","user":"bob",)"
            R"("method":"GET","path":"/api","length":"12","useragent":"curl"},"response":)"
            R"({"datetime":"2024-03-05T07:08:09Z","length":"34","status":"200","duration":"5"}})"
            "\n");
  // A twelfth part becomes request "span.id". With a tenant given, "tenantid" follows it inside
  // "request".
  std::string twelve = ReqLine(eleven + "|sp", "acme");
  EXPECT_NE(twelve.find(R"("useragent":"curl","span.id":"sp","tenantid":"acme"},)"), std::string::npos)
      << twelve;
  // A thirteenth part becomes "trace.id", and anything after it is dropped. An empty tenant string
  // still writes "tenantid":"".
  std::string fourteen = ReqLine(eleven + "|sp|tt|extra");
  EXPECT_NE(fourteen.find(R"("span.id":"sp","trace.id":"tt","tenantid":""},)"), std::string::npos)
      << fourteen;
  EXPECT_EQ(fourteen.find("extra"), std::string::npos);
  // An empty part stays an empty string in its own slot; later parts do not shift left.
  std::string empty_part = ReqLine("d|tr||bob|GET|/api|200|12|34|5|curl");
  EXPECT_NE(empty_part.find(R"("client":"","user":"bob")"), std::string::npos) << empty_part;
}

// Ten parts fail the at-least-eleven check, and an empty message fails with a separate error. In
// both cases nothing is written.
TEST(JsonReqLogWriterTest, RefusedLines) {
  Status st;
  EXPECT_EQ(ReqLine("a|b|c|d|e|f|g|h|i|j", "", &st), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "request message not in expected format, parts length is not at least 11");
  EXPECT_EQ(ReqLine("", "", &st), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "request message not in expected format, expected string");
}

// The outgoing format has eight parts: datetime, traceid, path, method, status, response length,
// request length and duration. In the example, 10 lands in "response" and 20 in "request".
TEST(JsonReqLogWriterTest, OutgoingAndCustomWriters) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto out_writer = NewStandardJsonReqOutLogWriter(sink, "request-out.log");
  Event e;
  e.message = "d|tr|/p|POST|201|10|20|3";
  ASSERT_TRUE(out_writer->Write(e));
  EXPECT_EQ(sink->all(),
            R"({"log_name":"request-out.log","request":{"traceid":"tr","path":"/p","method":"POST",)"
            R"("length":"20"},"response":{"datetime":"d","status":"201","length":"10","duration":"3"}})"
            "\n");

  // A minimum of 0 means every key is required.
  JsonReqLogWriter custom(sink, "c.log", {"a", "b", "c"}, {"a", "b"}, {"c"}, 0);
  // Two parts against three keys fall short, and the error names 3 as the count needed.
  e.message = "1|2";
  Status st = custom.Write(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "request message not in expected format, parts length is not at least 3");
}

}  // namespace
}  // namespace ov::log
