/*
 * Tests the service template over loopback: HttpServerHandler's stop order and warnings, the
 * tracing middleware's spans, the application context ending on Close, and join time-out parsing.
 * Serve runs on a jthread, and assigning an empty one joins it, so Serve must have returned by
 * then.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "commons/pkg/apptemplate/appcontext.h"
#include "commons/pkg/apptemplate/http_server.h"
#include "commons/pkg/apptemplate/http_tracing.h"
#include "commons/pkg/apptemplate/join.h"
#include "commons/pkg/apptemplate/nodeinfo.h"
#include "commons/pkg/log/tests/test_util.h"
#include "commons/pkg/web/router.h"
#include "commons/pkg/web/tests/test_client.h"

namespace ov::apptemplate {
namespace {

using log::testing::CaptureSink;

// Stops while a handler is blocked: the already-canceled context makes the shutdown fail, yet both
// closers still run in registration order and each failure is logged as a warning.
TEST(HttpServerHandlerTest, GracefulStopWithActiveRequestStillClosesEveryCloser) {
  auto sink = std::make_shared<CaptureSink>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto router = std::make_shared<web::Router>();
  // The handler signals entry and then blocks until the test releases it, which keeps one request
  // active during GracefulStop.
  router->GET("/slow", [&](web::Request&, web::ResponseWriter& w) {
    entered.set_value();
    released.wait();
    w.String(200, "late");
  });
  HttpServerHandler handler(web::testing::LoopbackOptions(), router, log::NewDefaultLogger(sink));
  auto address = handler.Listen();
  ASSERT_TRUE(address.has_value());
  std::vector<std::string> closed;
  handler.AddCloser([&] {
    closed.push_back("routes");
    return Unexpected("route handler refused");
  });
  handler.AddCloser([&] {
    closed.push_back("cache");
    return Ok();
  });
  std::jthread serving([&] { EXPECT_TRUE(handler.Serve().has_value()); });

  web::testing::TestClient client(address->port);
  ASSERT_TRUE(client.SendRequest("GET", "/slow"));
  // Waiting for entry makes sure the request is in flight before the stop begins.
  entered.get_future().wait();

  // The stop's context has already ended: the active request cannot finish in time.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::latch done(1);
  handler.GracefulStop(ctx, done);
  // try_wait does not block, so the latch must already be at zero when GracefulStop returns.
  EXPECT_TRUE(done.try_wait());
  // Releasing the handler lets its request finish; assigning an empty jthread then joins the
  // serving thread.
  release.set_value();
  serving = {};

  EXPECT_EQ(closed, (std::vector<std::string>{"routes", "cache"}));
  std::string log = sink->all();
  EXPECT_NE(log.find("[WARN ] Failed shutting down http server: server shutdown: context canceled\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN ] Failed when shutting down http route handler: route handler refused\n"),
            std::string::npos)
      << log;
}

// First an idle server shuts down with no warnings and runs its one closer; then a handler that
// never listened counts down without calling its closer.
TEST(HttpServerHandlerTest, IdleServerStopsQuietlyAndUnstartedOnlyCountsDown) {
  auto sink = std::make_shared<CaptureSink>();
  auto router = std::make_shared<web::Router>();
  {
    HttpServerHandler handler(web::testing::LoopbackOptions(), router, log::NewDefaultLogger(sink));
    ASSERT_TRUE(handler.Listen().has_value());
    std::jthread serving([&] { EXPECT_TRUE(handler.Serve().has_value()); });
    int closes = 0;
    handler.AddCloser([&] {
      ++closes;
      return Ok();
    });
    std::latch done(1);
    handler.GracefulStop(Background(), done);
    serving = {};
    EXPECT_EQ(closes, 1);
  }
  HttpServerHandler never(web::testing::LoopbackOptions(), router, log::NewDefaultLogger(sink));
  bool called = false;
  never.AddCloser([&] {
    called = true;
    return Ok();
  });
  std::latch done(1);
  never.GracefulStop(Background(), done);
  EXPECT_TRUE(done.try_wait());
  EXPECT_FALSE(called);  // nothing was started, so nothing is shut down
  // Both handlers share the sink, so empty text also shows that the idle stop logged nothing.
  EXPECT_EQ(sink->all(), "");
}

// A request without a trace header starts a new trace; one that carries uber-trace-id continues
// the caller's trace.
TEST(HttpTracingTest, EveryRequestGetsASpanContinuingTheCallersTrace) {
  auto tracer = std::make_shared<opentracing::InnerTracer>("ovtest", false);
  auto router = std::make_shared<web::Router>();
  router->Use(HttpTracingMiddleware(tracer));
  std::shared_ptr<opentracing::Span> seen;
  router->GET("/t", [&](web::Request& r, web::ResponseWriter& w) {
    seen = opentracing::SpanFromContext(r.context());
    auto ids = opentracing::GetOpentracingSpanIdAndName(r.context());
    w.String(200, ids ? ids->trace_id + "|" + ids->header : "error");
  });
  HttpServerHandler handler(web::testing::LoopbackOptions(), router, log::NilLogger());
  auto address = handler.Listen();
  ASSERT_TRUE(address.has_value());
  std::jthread serving([&] { EXPECT_TRUE(handler.Serve().has_value()); });

  auto fresh = web::testing::Fetch(address->port, "GET", "/t");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->body.size(), 16 + 1 + 16 * 3 + 3 + 1) << fresh->body;  // new trace, flags 0
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->operation_name(), "HTTP GET");
  // The span is finished by the time the response is read, because the middleware finishes it when
  // the chain returns.
  EXPECT_TRUE(seen->finished());

  auto continued =
      web::testing::Fetch(address->port, "GET", "/t", {{"uber-trace-id", "abc:de:0:1"}});
  ASSERT_TRUE(continued.has_value());
  // rfind at 0 is a prefix check: the header's trace id "abc" comes back padded to 16 hex digits,
  // both as the trace id and at the start of the header text.
  EXPECT_EQ(continued->body.rfind("0000000000000abc|0000000000000abc:", 0), 0u) << continued->body;
  // The caller's span id 0xde becomes the new span's parent.
  EXPECT_EQ(seen->context().parent_id, 0xdeu);

  std::latch done(1);
  // Stopping lets Serve return, so the serving jthread, destroyed before the handler, can join.
  handler.GracefulStop(Background(), done);
}

struct FakeConfig {
  std::string name = "cfg";
};

// Counts Close calls and hands out no inner tracer, so the test can check that the application
// context closes its tracer exactly once.
class CountingTracer final : public opentracing::Tracer {
 public:
  Status Close() override {
    ++closes;
    return Ok();
  }
  std::shared_ptr<opentracing::InnerTracer> GetInnerTracer() const override { return nullptr; }
  std::pair<Context, opentracing::FinishFunc> StartSpanFromContext(const Context& ctx,
                                                                   std::string_view) const override {
    return {ctx, [] {}};
  }
  int closes = 0;
};

TEST(AppContextTest, CarriesCollaboratorsAndEndsOnClose) {
  auto tracer = std::make_shared<CountingTracer>();
  auto node = nodeinfo::NewNodeInfo(ServiceId("ovevt", "01abc"), "node-1");
  Context start = WithValue(Background(), "ov.app.startTime", 42);
  auto app = appcontext::Context<FakeConfig>::Create(start, nullptr, std::make_shared<FakeConfig>(),
                                                     node, nullptr, tracer);
  EXPECT_EQ(app->Config()->name, "cfg");
  EXPECT_EQ(app->NodeInfo()->ServiceId().GetFormatName(), "ovevt@01abc");
  EXPECT_EQ(app->NodeInfo()->NodeId(), "node-1");
  ASSERT_NE(app->Value("ov.app.startTime"), nullptr);

  // Work bound to the application context ends when the application closes.
  const Context& ctx = *app;
  // A child of the application context sees its end, so the application context acts as a
  // cancellation parent.
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(child.IsDone());
  EXPECT_TRUE(app->Close().has_value());
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(app->Done().IsDone());
  ASSERT_TRUE(app->Err().has_value());
  EXPECT_TRUE(app->Err()->Is(ErrorKind::kCanceled));
  // A second Close also succeeds, and the count below shows that it did not close the tracer
  // again.
  EXPECT_TRUE(app->Close().has_value());
  EXPECT_EQ(tracer->closes, 1);
}

TEST(JoinTimeoutTest, ReadsConfiguredDurations) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"", std::chrono::minutes(5)},
      {"5m", std::chrono::minutes(5)},
      {"90s", std::chrono::seconds(90)},
      {"1h2m", std::chrono::minutes(62)},
      {"0s", std::nullopt},
      {"-1m", std::nullopt},
      {"five", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseJoinTimeout(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  // A minimal JoinTimeoutOption that records the value it is handed.
  struct Option final : JoinTimeoutOption {
    void WithJoinTimeout(std::chrono::nanoseconds t) override { timeout = t; }
    std::chrono::nanoseconds timeout{0};
  } option;
  ASSERT_TRUE(ApplyJoinTimeout("2m", option).has_value());
  EXPECT_EQ(option.timeout, std::chrono::minutes(2));
}

}  // namespace
}  // namespace ov::apptemplate
