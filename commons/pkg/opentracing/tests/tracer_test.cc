/*
 * Checks the tracing layer from header text to request context: a table of headers through
 * SpanContext::Parse and String, root and child spans of an InnerTracer, the Tracer made by
 * NewTracer, and the helpers that read trace values from a context. Tests that look at logging
 * build their own logger over a capturing sink, so exact lines can be compared.
 */
#include "commons/pkg/opentracing/tracer.h"

#include <gtest/gtest.h>

#include <set>

#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/tests/test_util.h"

namespace ov::opentracing {
namespace {

using log::testing::CaptureSink;

TEST(SpanContextTest, HeaderTextAndParseTable) {
  struct Case {
    std::string header;
    bool ok;
    std::string text;  // String() of the parsed context
  };
  // Parsed headers come back padded: "1:2:0:1" prints as three 16-digit ids and flags "1";
  // "AbC%3A1%3a0%3A3" mixes separator and digit case yet prints lower-case with flags "3"; a
  // 32-digit trace id keeps its high half in the text.
  const Case cases[] = {
      {"1:2:0:1", true, "0000000000000001:0000000000000002:0000000000000000:1"},
      {"00000000000000ff:0000000000000abc:0000000000000001:0", true,
       "00000000000000ff:0000000000000abc:0000000000000001:0"},
      {"AbC%3A1%3a0%3A3", true, "0000000000000abc:0000000000000001:0000000000000000:3"},
      {"1234567890abcdef1234567890abcdef:1:0:1", true,
       "1234567890abcdef1234567890abcdef:0000000000000001:0000000000000000:1"},
      {"0:1:0:1", false, ""},    // zero trace id
      {"1:0:0:1", false, ""},    // zero span id
      {"1:2:3", false, ""},      // three parts
      {"1:2:3:4:5", false, ""},  // five parts
      {"xyz:2:0:1", false, ""},
      {"1234567890abcdef1234567890abcdef0:1:0:1", false, ""},  // 33 digits
      {"1:12345678901234567:0:1", false, ""},                  // 17-digit span id
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto sc = SpanContext::Parse(c.header);
    EXPECT_EQ(sc.has_value(), c.ok) << c.header;
    // Only successful parses have a text to compare; failing cases check has_value alone.
    if (sc && c.ok) {
      EXPECT_EQ(sc->String(), c.text) << c.header;
    }
  }
}

TEST(InnerTracerTest, RootAndChildSpans) {
  // An unsampled tracer, so root spans carry no sampled flag and sampler.param reads "false".
  InnerTracer tracer("svc", /*sampled=*/false);
  EXPECT_EQ(tracer.tags().at("sampler.type"), "const");
  EXPECT_EQ(tracer.tags().at("sampler.param"), "false");

  auto root = tracer.StartSpan("root");
  ASSERT_TRUE(root->context().IsValid());
  EXPECT_EQ(root->context().trace_id.high, 0u);
  EXPECT_EQ(root->context().parent_id, 0u);
  EXPECT_FALSE(root->context().IsSampled());
  // A root trace id has zero high bits, hence 16 digits.
  EXPECT_EQ(root->context().trace_id.String().size(), 16u);

  auto child = tracer.StartSpan("child", root->context());
  EXPECT_EQ(child->context().trace_id, root->context().trace_id);
  EXPECT_EQ(child->context().parent_id, root->context().span_id);
  EXPECT_NE(child->context().span_id, root->context().span_id);

  // A remote parent's sampling decision is kept.
  auto remote = SpanContext::Parse("abc:def:0:1");
  // The parsed parent has flags 1, so the child is sampled even though this tracer never samples
  // new traces.
  auto continued = tracer.StartSpan("server", *remote);
  EXPECT_TRUE(continued->context().IsSampled());
  EXPECT_EQ(continued->context().trace_id.String(), "0000000000000abc");

  std::set<std::uint64_t> ids;
  // A thousand draws from NewSpanId are expected to hold no repeat.
  for (int i = 0; i < 1000; ++i) ids.insert(NewSpanId());
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(TracerTest, StartSpanFromContextSetsTraceValues) {
  auto sink = std::make_shared<CaptureSink>();
  auto tracer = NewTracer("ovevt", log::NewDefaultLogger(sink));
  // NewTracer installs its inner tracer as the process-wide one.
  EXPECT_EQ(GlobalTracer(), tracer->GetInnerTracer());

  auto [ctx, finish] = tracer->StartSpanFromContext(Background(), "startUp");
  auto span = SpanFromContext(ctx);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(ExtractTraceId(ctx), span->context().trace_id.String());
  ASSERT_NE(ctx.ValueAs<std::string>(kTraceHeaderKey), nullptr);
  EXPECT_EQ(*ctx.ValueAs<std::string>(kTraceHeaderKey), span->context().String());

  auto [span_id, trace_id] = ExtractSpanAndTraceId(ctx);
  EXPECT_EQ(trace_id, ExtractTraceId(ctx));
  // The header reads "<trace>:<span>:...", so the span id starts one character past the trace id
  // and is 16 digits long.
  EXPECT_EQ(span_id, span->context().String().substr(trace_id.size() + 1, 16));
  // A context without a span yields a pair of empty strings.
  EXPECT_EQ(ExtractSpanAndTraceId(Background()), (std::pair<std::string, std::string>{}));

  auto [inner, finish_inner] = tracer->StartSpanFromContext(ctx, "step");
  EXPECT_EQ(ExtractTraceId(inner), ExtractTraceId(ctx));
  EXPECT_EQ(SpanFromContext(inner)->context().parent_id, span->context().span_id);

  EXPECT_FALSE(span->finished());
  finish();
  finish_inner();
  EXPECT_TRUE(span->finished());
  EXPECT_TRUE(tracer->Close().has_value());
  // A valid span gives no warning, so nothing was logged at all.
  EXPECT_TRUE(sink->all().empty());
}

TEST(TracerTest, ExtractTraceIdOnlyReadsText) {
  EXPECT_EQ(ExtractTraceId(Background()), "");
  // A value of another type under the trace id key reads as empty, since ExtractTraceId only takes
  // a std::string.
  EXPECT_EQ(ExtractTraceId(WithValue(Background(), std::string(kTraceIdKey), 42)), "");
  EXPECT_EQ(ExtractTraceId(WithValue(Background(), std::string(kTraceIdKey), std::string("ab"))),
            "ab");
}

TEST(TracerTest, GetContextWithOpentracing) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = log::NewDefaultLogger(sink);

  // No span: a debug line and two empty values.
  Context plain = GetContextWithOpentracing(Background(), *logger);
  // Even without a span both keys are set, to empty strings.
  ASSERT_NE(plain.ValueAs<std::string>(kTraceIdKey), nullptr);
  EXPECT_EQ(*plain.ValueAs<std::string>(kTraceIdKey), "");
  EXPECT_EQ(*plain.ValueAs<std::string>(kTraceHeaderKey), "");
  // The debug line is the only thing logged for a context without a span.
  EXPECT_EQ(sink->all(), "[DEBUG] Span is empty when processing headers for trace-id\n");

  // A span: its ids.
  InnerTracer tracer("svc", false);
  auto span = tracer.StartSpan("op");
  Context traced = GetContextWithOpentracing(ContextWithSpan(Background(), span), *logger);
  EXPECT_EQ(ExtractTraceId(traced), span->context().trace_id.String());
  EXPECT_EQ(*traced.ValueAs<std::string>(kTraceHeaderKey), span->context().String());

  // A span without a trace id: the error as a warning, the context unchanged.
  auto broken = std::make_shared<Span>("op", SpanContext{}, std::chrono::steady_clock::now());
  Context base = ContextWithSpan(Background(), broken);
  Context same = GetContextWithOpentracing(base, *logger);
  // On that error the input context comes back without trace values.
  EXPECT_EQ(same.ValueAs<std::string>(kTraceIdKey), nullptr);
  EXPECT_NE(sink->all().find("[WARN ] Unexpected OpenTracing span type: *opentracing.Span\n"),
            std::string::npos)
      << sink->all();
}

}  // namespace
}  // namespace ov::opentracing
