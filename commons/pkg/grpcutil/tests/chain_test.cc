// The chain and the server handler on a real gRPC server over loopback.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "chain_test.grpc.pb.h"
#include "commons/pkg/grpcutil/chain.h"
#include "commons/pkg/grpcutil/server_handler.h"
#include "commons/pkg/grpcutil/stages.h"
#include "commons/pkg/log/tests/test_util.h"
#include "commons/pkg/opentracing/tracer.h"

namespace ov::grpcutil {
namespace {

namespace pb = ::ovtest::grpcutil;
using log::testing::CaptureSink;

pb::Msg M(std::string text) {
  pb::Msg m;
  m.set_text(std::move(text));
  return m;
}

// Refuses calls without "x-tenant" and puts the tenant into the context.
class TenantStage final : public ServerStage {
 public:
  grpc::Status OnStart(ServerCall& call) override {
    auto tenant = call.Metadata("x-tenant");
    if (!tenant) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no tenant");
    call.SetContext(WithValue(call.context(), "tenant", std::string(*tenant)));
    return grpc::Status::OK;
  }
};

// Records the status code of every call that reached it (the request log's place).
class StatusStage final : public ServerStage {
 public:
  void OnFinish(ServerCall& call, const grpc::Status& status) override {
    std::lock_guard lock(mu);
    seen.emplace_back(call.method(), GetResponseStatusCode(status));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, grpc::StatusCode>> seen;
};

// Outermost: counts ended calls, so that a test can wait until every stage has seen
// the end of a stream (that happens after the client has its status).
class EndedStage final : public ServerStage {
 public:
  void OnFinish(ServerCall&, const grpc::Status&) override {
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

// Runs every job on a thread of its own, joined at the end of the test.
class ThreadExecutor {
 public:
  void Run(std::move_only_function<void()> job) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(job));
  }
  ~ThreadExecutor() {
    std::lock_guard lock(mu_);
    threads_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

class CountStream final : public ServerWriteStream<pb::Msg> {
 public:
  CountStream(StreamInit init, const pb::Msg* request) : ServerWriteStream(std::move(init)) {
    if (request->text() == "panic") throw std::runtime_error("stream boom");
    late_ = request->text() == "late";
    Next();
  }

 private:
  void Next() {
    if (left_ == 0) {
      Finish(grpc::Status::OK);
      return;
    }
    const std::string* tenant = context().ValueAs<std::string>("tenant");
    msg_.set_text(std::to_string(left_--) + "/" + (tenant ? *tenant : ""));
    StartWrite(&msg_);
  }
  void WriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    if (late_) throw std::runtime_error("late boom");
    Next();
  }

  int left_ = 3;
  bool late_ = false;
  pb::Msg msg_;
};

class EchoService final : public pb::Echo::CallbackService {
 public:
  explicit EchoService(const ServerChain* chain) : chain_(chain) {}

  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* c, const pb::Msg* q,
                                pb::Msg* r) override {
    return chain_->Unary(c, "/ovtest.grpcutil.Echo/Say", [this, q, r](const Context& ctx) {
      return DoSay(ctx, *q, r);
    });
  }
  grpc::ServerWriteReactor<pb::Msg>* Count(grpc::CallbackServerContext* c,
                                           const pb::Msg* q) override {
    return chain_->Stream<CountStream>(c, "/ovtest.grpcutil.Echo/Count", q);
  }

  std::promise<void> entered;           // set when a "wait" call is running
  std::promise<void> release;           // a "wait" call returns when this is set
  std::shared_future<void> released = release.get_future().share();

 private:
  grpc::Status DoSay(const Context& ctx, const pb::Msg& q, pb::Msg* r) {
    if (q.text() == "panic") throw std::runtime_error("boom");
    if (q.text() == "wait") {
      entered.set_value();
      released.wait();
      return grpc::Status::OK;
    }
    if (q.text() == "wait-ctx") {
      entered.set_value();
      ctx.Done().Wait();
      return grpc::Status(grpc::StatusCode::ABORTED, "context ended");
    }
    const std::string* header = ctx.ValueAs<std::string>(opentracing::kTraceHeaderKey);
    r->set_text(opentracing::ExtractTraceId(ctx) + "|" + (header ? *header : "-") + "|" +
                *ctx.ValueAs<std::string>("tenant"));
    return grpc::Status::OK;
  }
  const ServerChain* chain_;
};

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = log::NewDefaultLogger(sink_);
    tracer_ = std::make_shared<opentracing::InnerTracer>("ovtest", false);
    status_ = std::make_shared<StatusStage>();
    chain_ = std::make_unique<ServerChain>(
        std::vector<std::shared_ptr<ServerStage>>{
            ended_,
            std::make_shared<PanicRecoveryStage>(logger_),
            std::make_shared<TracingStage>(tracer_),
            std::make_shared<SpanInContextStage>(logger_),
            std::make_shared<TenantStage>(),
            status_,
        },
        ChainOptions{.base_context = Background(), .executor = [this](auto job) { executor_.Run(std::move(job)); }});
    service_ = std::make_unique<EchoService>(chain_.get());
    handler_ = NewServerHandler(0, logger_);
    auto address = handler_->Listen(Background());
    ASSERT_TRUE(address.has_value()) << address.error().message();
    ASSERT_NE(address->port, 0);
    address_ = address->String();
    serving_ = std::jthread([this] {
      serve_status_ = handler_->Serve(ServeConfig{
          .register_services = [this](grpc::ServerBuilder& b) { b.RegisterService(service_.get()); }});
    });
    stub_ = pb::Echo::NewStub(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    handler_->Stop();
    serving_ = {};
  }

  grpc::Status Say(const std::string& text, pb::Msg* out,
                   std::vector<std::pair<std::string, std::string>> md = {{"x-tenant", "t1"}}) {
    grpc::ClientContext ctx;
    for (auto& [k, v] : md) ctx.AddMetadata(k, v);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return stub_->Say(&ctx, M(text), out);
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<opentracing::InnerTracer> tracer_;
  std::shared_ptr<StatusStage> status_;
  std::shared_ptr<EndedStage> ended_ = std::make_shared<EndedStage>();
  ThreadExecutor executor_;
  std::unique_ptr<ServerChain> chain_;
  std::unique_ptr<EchoService> service_;
  std::unique_ptr<Server> handler_;
  std::string address_;
  Status serve_status_;
  std::jthread serving_;
  std::unique_ptr<pb::Echo::Stub> stub_;
};

TEST_F(ChainTest, UnaryPanicAnswersUnknownAndServerKeepsServing) {
  pb::Msg out;
  grpc::Status st = Say("panic", &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "boom");
  EXPECT_TRUE(out.text().empty());

  EXPECT_TRUE(Say("hello", &out).ok());
  ended_->WaitFor(2);
  std::string log = sink_->all();
  EXPECT_NE(log.find("[ERROR] Panic occurred: boom, "), std::string::npos) << log;
  std::lock_guard lock(status_->mu);
  ASSERT_EQ(status_->seen.size(), 2u);
  EXPECT_EQ(status_->seen[0].second, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status_->seen[1].second, grpc::StatusCode::OK);
}

TEST_F(ChainTest, TraceValuesAndStageContextReachTheHandler) {
  // A new trace when the caller sends none.
  pb::Msg out;
  ASSERT_TRUE(Say("x", &out).ok());
  std::string trace_id = out.text().substr(0, out.text().find('|'));
  EXPECT_EQ(trace_id.size(), 16u) << out.text();
  EXPECT_NE(out.text().find("|" + trace_id + ":"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().substr(out.text().rfind('|') + 1), "t1");

  // The caller's trace continues: same trace id, its span as the parent.
  ASSERT_TRUE(Say("x", &out,
                  {{"x-tenant", "t2"}, {"uber-trace-id", "abc:00000000000000de:0:1"}})
                  .ok());
  EXPECT_EQ(out.text().rfind("0000000000000abc|0000000000000abc:", 0), 0u) << out.text();
  EXPECT_NE(out.text().find(":00000000000000de:1|t2"), std::string::npos) << out.text();
}

TEST_F(ChainTest, StageRefusalSkipsInnerStagesAndHandler) {
  pb::Msg out;
  grpc::Status st = Say("x", &out, {});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "no tenant");
  std::lock_guard lock(status_->mu);
  EXPECT_TRUE(status_->seen.empty());  // the stage inside the refusing one never ran
}

TEST_F(ChainTest, StreamsRunTheChainAndRecoverPanics) {
  auto read_all = [&](const std::string& text, std::vector<std::string>& got) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-tenant", "t3");
    auto reader = stub_->Count(&ctx, M(text));
    pb::Msg m;
    while (reader->Read(&m)) got.push_back(m.text());
    return reader->Finish();
  };
  std::vector<std::string> got;
  ASSERT_TRUE(read_all("go", got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"3/t3", "2/t3", "1/t3"}));

  got.clear();
  grpc::Status st = read_all("panic", got);  // thrown by the stream's constructor
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "stream boom");
  EXPECT_TRUE(got.empty());

  got.clear();
  st = read_all("late", got);  // thrown by a callback
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "late boom");
  EXPECT_EQ(got.size(), 1u);

  ended_->WaitFor(3);
  std::string log = sink_->all();
  EXPECT_NE(log.find("[WARN ] panic occurred: stream boom, "), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN ] panic occurred: late boom, "), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

TEST_F(ChainTest, GracefulStopLetsCallsInProgressFinish) {
  pb::Msg out;
  std::future<grpc::Status> call = std::async(std::launch::async, [&] { return Say("wait", &out); });
  service_->entered.get_future().wait();
  std::latch done(1);
  std::jthread stopper([&] { handler_->GracefulStop(Background(), done); });
  service_->release.set_value();
  EXPECT_TRUE(call.get().ok());
  done.wait();
  serving_ = {};
  EXPECT_TRUE(serve_status_.has_value());
  EXPECT_NE(sink_->all().find("[DEBUG] GRPC server stopped"), std::string::npos);
  // New calls are refused.
  EXPECT_FALSE(Say("x", &out).ok());
}

TEST_F(ChainTest, StopCancelsCallsAndEndsAWaitingGracefulStop) {
  pb::Msg out;
  std::future<grpc::Status> call =
      std::async(std::launch::async, [&] { return Say("wait-ctx", &out); });
  service_->entered.get_future().wait();
  std::latch done(1);
  std::jthread stopper([&] { handler_->GracefulStop(Background(), done); });
  handler_->Stop();
  // The call's context ended, so the handler returned; the client sees the call cut off
  // (cancelled, or unavailable as its connection closed).
  grpc::StatusCode code = call.get().error_code();
  EXPECT_TRUE(code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE) << code;
  done.wait();
}

TEST(ServerHandlerTest, ListenOnPortZeroAndStopBeforeServing) {
  auto sink = std::make_shared<CaptureSink>();
  auto handler = NewServerHandler(0, log::NewDefaultLogger(sink));
  auto address = handler->Listen(Background());
  ASSERT_TRUE(address.has_value());
  EXPECT_GT(address->port, 0);
  EXPECT_EQ(sink->writes().at(0),
            "[WARN ] GRPC port is set to 0, an available port will be chosen automatically.\n");
  EXPECT_EQ(sink->writes().at(1), "[DEBUG] GRPC server listening on: " + address->String() + "\n");

  std::latch done(1);
  handler->GracefulStop(Background(), done);
  EXPECT_TRUE(done.try_wait());
  EXPECT_EQ(sink->writes().back(), "[DEBUG] GRPC server was not started\n");
  handler->Stop();  // nothing to stop
}

TEST(TcpListenerTest, KeepAliveListenerTurnsKeepAliveOn) {
  auto inner = ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(inner.has_value());
  TcpKeepAliveListener listener(std::move(*inner));
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener.address().port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto conn = listener.Accept();
  ASSERT_TRUE(conn.has_value());
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  ::getsockopt(conn->get(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  len = sizeof idle;
  ::getsockopt(conn->get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 180);
  ::close(client);

  // Close wakes a waiting Accept.
  std::jthread closer([&] { listener.Close(); });
  auto none = listener.Accept();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace ov::grpcutil
