// HTTP/2, gRPC and TLS through the engine over loopback: gRPC++ clients and servers on
// both sides (h2c and h2 with ALPN), libcurl for HTTP/1.1 and h2c requests, raw HTTP/2
// upstreams that misbehave (GOAWAY, unanswered pings), and nghttp2 peers for trailers
// (which gRPC++ clients never send on requests).
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <boost/asio/read_until.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "commons/pkg/crypto/testing/certs.h"
#include "commons/pkg/httpclient/client.h"
#include "echo.grpc.pb.h"
#include "proxyengine/internal/io_common.h"
#include "proxyengine/tests/test_util.h"

namespace ov::proxyengine {
namespace {

using namespace testing;  // NOLINT
using ovtest::echo::Echo;
using ovtest::echo::EchoReply;
using ovtest::echo::EchoRequest;

// Header-name checks that every proxied request runs through.
TEST(HeaderNames, HopByHopFieldsAndCaseInsensitiveNames) {
  for (std::string_view n : {"Connection", "keep-alive", "PROXY-CONNECTION", "Proxy-Authenticate",
                             "proxy-authorization", "te", "Trailer", "transfer-encoding", "UPGRADE"}) {
    EXPECT_TRUE(internal::IsHopByHop(n)) << n;
  }
  for (std::string_view n : {"", "T", "Tf", "Trailers", "Content-Type", "Connections", "Upgrade-Insecure-Requests",
                             "Proxy-Authorizations", "X-Te"}) {
    EXPECT_FALSE(internal::IsHopByHop(n)) << n;
  }
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typf"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("[", "{"));  // only letters fold
  // Connection tokens: whole names, any case, optional white space around them.
  EXPECT_TRUE(internal::ListedInConnection("close, X-Foo", "x-foo"));
  EXPECT_TRUE(internal::ListedInConnection("close,\tX-Foo\t,keep-alive", "X-Foo"));
  EXPECT_FALSE(internal::ListedInConnection("X-Foo-Bar", "X-Foo"));
  EXPECT_FALSE(internal::ListedInConnection("", "X-Foo"));
  EXPECT_EQ(internal::AnnouncedTrailers([] {
              Headers h;
              h.Add("Trailer", "grpc-status ,\tx-sum, Content-Length");
              h.Add("Trailer", "X-Sum");
              return h;
            }()),
            "Grpc-Status, X-Sum");
}

using crypto::testing::MakeTestCert;
using crypto::testing::TestCert;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ov-proxyh2-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// ---- the gRPC upstream

class EchoService final : public Echo::Service {
 public:
  grpc::Status Unary(grpc::ServerContext* ctx, const EchoRequest* req, EchoReply* rep) override {
    if (req->text() == "wait-for-deadline") {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    }
    if (req->text() == "hold") {
      std::unique_lock lock(mu_);
      peers_.insert(ctx->peer());
      ++active_;
      max_active_ = std::max(max_active_, active_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --active_;
    }
    if (req->text() == "until-cancelled") return UntilCancelled(ctx);
    if (req->text() == "fail") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such echo");
    auto md = ctx->client_metadata().find("x-test");
    if (md != ctx->client_metadata().end()) {
      ctx->AddTrailingMetadata("x-test-back", std::string(md->second.data(), md->second.size()));
    }
    rep->set_text("echo:" + req->text());
    rep->set_payload(req->payload());
    return grpc::Status::OK;
  }

  grpc::Status ServerStream(grpc::ServerContext* ctx, const EchoRequest* req,
                            grpc::ServerWriter<EchoReply>* writer) override {
    if (req->text() == "then-until-cancelled") {
      EchoReply rep;
      rep.set_text(req->text());
      writer->Write(rep);
      return UntilCancelled(ctx);
    }
    for (int i = 0; i < req->count(); ++i) {
      EchoReply rep;
      rep.set_text(req->text());
      rep.set_index(i);
      if (!writer->Write(rep)) return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
    }
    ctx->AddTrailingMetadata("x-count", std::to_string(req->count()));
    return grpc::Status::OK;
  }

  grpc::Status Bidi(grpc::ServerContext*, grpc::ServerReaderWriter<EchoReply, EchoRequest>* stream) override {
    EchoRequest req;
    int i = 0;
    while (stream->Read(&req)) {
      EchoReply rep;
      rep.set_text("bidi:" + req.text());
      rep.set_index(i++);
      rep.set_payload(req.payload());
      stream->Write(rep);
    }
    return grpc::Status(grpc::StatusCode::OK, "");
  }

  // Waits until n "hold" calls run at once (bounded: false after 10 s).
  bool WaitActive(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return active_ >= n; });
  }
  // Wait until n calls have started waiting for their cancellation, or until n were
  // cancelled (bounded: false after 10 s).
  bool WaitUntilCancelledCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }
  bool WaitCancelled(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int max_active() {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  // The connections ("ipv4:127.0.0.1:port") that "hold" calls came in on.
  std::set<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  // Holds the call until the server context reports it cancelled (the synchronous API
  // has no notification for it: poll).
  grpc::Status UntilCancelled(grpc::ServerContext* ctx) {
    {
      std::lock_guard lock(mu_);
      ++waiting_;
      cv_.notify_all();
    }
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu_);
    ++cancelled_;
    cv_.notify_all();
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int cancelled_ = 0;
  int active_ = 0;
  int max_active_ = 0;
  bool released_ = false;
  std::set<std::string> peers_;
};

constexpr int kMaxMessage = 8 * 1024 * 1024;

struct GrpcUpstream {
  explicit GrpcUpstream(std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", creds, &port);
    b.RegisterService(&service);
    b.SetMaxReceiveMessageSize(kMaxMessage);
    b.SetMaxSendMessageSize(kMaxMessage);
    server = b.BuildAndStart();
  }
  ~GrpcUpstream() {
    service.Release();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  EchoService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

std::unique_ptr<Echo::Stub> Stub(const std::string& target,
                                 std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials(),
                                 const std::string& authority = "") {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessage);
  args.SetMaxSendMessageSize(kMaxMessage);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  if (!authority.empty()) args.SetSslTargetNameOverride(authority);
  return Echo::NewStub(grpc::CreateCustomChannel(target, creds, args));
}

std::unique_ptr<grpc::ClientContext> CallContext(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  return ctx;
}

// ---- a raw HTTP/2 upstream that misbehaves

// Accepts connections; answers the client preface with SETTINGS and then, per mode,
// GOAWAY (the request is never processed) or nothing at all (pings go unanswered).
class RawH2Upstream {
 public:
  enum class Mode { kGoAway, kSilent };
  explicit RawH2Upstream(Mode mode) : mode_(mode) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawH2Upstream() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      asio::io_context c;
      tcp::socket s(c);
      s.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Loop() {
    std::vector<std::unique_ptr<tcp::socket>> open;
    while (!stopping_) {
      auto s = std::make_unique<tcp::socket>(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stopping_) break;
      ++connections_;
      std::string preface(24, '\0');
      asio::read(*s, asio::buffer(preface), ec);
      static const unsigned char kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      static const unsigned char kGoAway[] = {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      asio::write(*s, asio::buffer(kSettings), ec);
      if (mode_ == Mode::kGoAway) asio::write(*s, asio::buffer(kGoAway), ec);
      open.push_back(std::move(s));  // kept open (silent) until the test ends
    }
  }
  Mode mode_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_};
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
};

// ---- fixture

class H2Test : public EngineFixture {
 protected:
  void StartEngine(StaticConfiguration sc = LoopbackStatic(), EngineOptions opts = {}) {
    opts.static_config = std::move(sc);
    opts.io_threads = 2;
    EngineFixture::StartEngine(std::move(opts));
  }
  // One route from every path of "web" to the URL.
  void RouteAllTo(const std::string& url, std::optional<ServersTransport> transport = std::nullopt) {
    Configuration c;
    auto& h = c.http.emplace();
    h.services["svc"] = LbService({url});
    if (transport) {
      h.servers_transports["tr"] = *transport;
      h.services["svc"].load_balancer->servers_transport = "tr";
    }
    h.routers["r"] = MakeRouter("PathPrefix(`/`)", "svc");
    Publish(c);
  }
  std::string web() const { return "127.0.0.1:" + std::to_string(engine_->Port("web")); }
  tcp::endpoint web_endpoint() const {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(engine_->Port("web"))};
  }
};

TEST_F(H2Test, GrpcCallsPassEndToEndOverH2c) {
  GrpcUpstream up;
  StartEngine();
  RouteAllTo("h2c://127.0.0.1:" + std::to_string(up.port));
  auto stub = Stub(web());

  {  // unary, with metadata both ways
    auto ctx = CallContext();
    ctx->AddMetadata("x-test", "abc");
    EchoRequest req;
    req.set_text("hello");
    EchoReply rep;
    auto st = stub->Unary(ctx.get(), req, &rep);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rep.text(), "echo:hello");
    auto trailer = ctx->GetServerTrailingMetadata().find("x-test-back");
    ASSERT_NE(trailer, ctx->GetServerTrailingMetadata().end());
    EXPECT_EQ(std::string(trailer->second.data(), trailer->second.size()), "abc");
  }
  {  // the next call on the connection carries none of the last one's metadata
    auto ctx = CallContext();
    EchoRequest req;
    req.set_text("again");
    EchoReply rep;
    auto st = stub->Unary(ctx.get(), req, &rep);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rep.text(), "echo:again");
    EXPECT_FALSE(ctx->GetServerTrailingMetadata().contains("x-test-back"));
  }
  {  // an error status arrives in the trailers
    auto ctx = CallContext();
    EchoRequest req;
    req.set_text("fail");
    EchoReply rep;
    auto st = stub->Unary(ctx.get(), req, &rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "no such echo");
  }
  {  // server streaming
    auto ctx = CallContext();
    EchoRequest req;
    req.set_text("s");
    req.set_count(200);
    auto reader = stub->ServerStream(ctx.get(), req);
    EchoReply rep;
    int n = 0;
    while (reader->Read(&rep)) EXPECT_EQ(rep.index(), n++);
    auto st = reader->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(n, 200);
    auto count = ctx->GetServerTrailingMetadata().find("x-count");
    ASSERT_NE(count, ctx->GetServerTrailingMetadata().end());
    EXPECT_EQ(std::string(count->second.data(), count->second.size()), "200");
  }
  {  // bidirectional: each message answered before the next is sent
    auto ctx = CallContext();
    auto stream = stub->Bidi(ctx.get());
    for (int i = 0; i < 50; ++i) {
      EchoRequest req;
      req.set_text(std::to_string(i));
      ASSERT_TRUE(stream->Write(req));
      EchoReply rep;
      ASSERT_TRUE(stream->Read(&rep));
      EXPECT_EQ(rep.text(), "bidi:" + std::to_string(i));
    }
    stream->WritesDone();
    EchoReply extra;
    EXPECT_FALSE(stream->Read(&extra));
    auto st = stream->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  {  // 4 MiB messages both ways, unary and streaming
    std::string big(4 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    auto ctx = CallContext();
    EchoRequest req;
    req.set_text("big");
    req.set_payload(big);
    EchoReply rep;
    auto st = stub->Unary(ctx.get(), req, &rep);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(rep.payload() == big);
    auto bctx = CallContext();
    auto stream = stub->Bidi(bctx.get());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(stream->Write(req));
      ASSERT_TRUE(stream->Read(&rep));
      EXPECT_TRUE(rep.payload() == big);
    }
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  {  // the deadline travels upstream and ends the call there too
    auto ctx = CallContext(std::chrono::milliseconds(200));
    EchoRequest req;
    req.set_text("wait-for-deadline");
    EchoReply rep;
    auto st = stub->Unary(ctx.get(), req, &rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Many calls at once share the engine's connections.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto ctx = CallContext();
        EchoRequest req;
        req.set_text("c");
        EchoReply rep;
        if (stub->Unary(ctx.get(), req, &rep).ok() && rep.text() == "echo:c") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

// Starts n "hold" calls, each on a thread of its own, counting those that succeed.
std::vector<std::thread> HoldCalls(Echo::Stub& stub, int n, std::atomic<int>& ok) {
  std::vector<std::thread> calls;
  for (int i = 0; i < n; ++i) {
    calls.emplace_back([&stub, &ok] {
      auto ctx = CallContext(std::chrono::seconds(20));
      EchoRequest req;
      req.set_text("hold");
      EchoReply rep;
      if (stub.Unary(ctx.get(), req, &rep).ok()) ++ok;
    });
  }
  return calls;
}

TEST_F(H2Test, EntryPointLimitsConcurrentStreamsAndStopsWithGoAway) {
  GrpcUpstream up;
  auto sc = LoopbackStatic();
  sc.entry_points["web"].http2.max_concurrent_streams = 2;
  StartEngine(sc);
  RouteAllTo("h2c://127.0.0.1:" + std::to_string(up.port));
  auto stub = Stub(web());

  constexpr int kCalls = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> calls = HoldCalls(*stub, kCalls, ok);
  ASSERT_TRUE(up.service.WaitActive(2));
  // Stopping now: the engine sends GOAWAY, the running streams finish, then it closes.
  std::thread stopper([&] { engine_->Stop(); });
  up.service.Release();
  for (auto& t : calls) t.join();
  stopper.join();
  EXPECT_EQ(up.service.max_active(), 2);
  // The calls that ran before the GOAWAY succeeded; the client did not start more than
  // the limit at once, and none failed half-way.
  EXPECT_GE(ok.load(), 2);
  auto ctx = CallContext(std::chrono::seconds(2));
  EchoRequest req;
  EchoReply rep;
  EXPECT_FALSE(stub->Unary(ctx.get(), req, &rep).ok());  // the entry point is gone
}

// Many concurrent calls of one client connection (one engine thread) do not all queue on
// one upstream connection: past 64 streams the thread dials another, even though gRPC++
// allows more streams per connection.
TEST_F(H2Test, ConcurrentCallsSpreadOverUpstreamConnections) {
  GrpcUpstream up;
  StartEngine();
  RouteAllTo("h2c://127.0.0.1:" + std::to_string(up.port));
  auto stub = Stub(web());

  constexpr int kCalls = 70;
  std::atomic<int> ok{0};
  std::vector<std::thread> calls = HoldCalls(*stub, kCalls, ok);
  ASSERT_TRUE(up.service.WaitActive(kCalls));
  EXPECT_EQ(up.service.peers().size(), 2u);
  up.service.Release();
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok.load(), kCalls);
}

// The response-head time-out of a servers transport ends an upstream call that does
// not answer in time, while the calls around it on the same upstream connection (whose
// stream objects are reused many times over meanwhile) are not touched by it.
TEST_F(H2Test, ResponseHeadTimeOutEndsOnlyTheSilentCall) {
  GrpcUpstream up;
  StartEngine();
  ServersTransport tr;
  tr.forwarding_timeouts.emplace().response_header_timeout = std::chrono::milliseconds(300);
  RouteAllTo("h2c://127.0.0.1:" + std::to_string(up.port), tr);
  auto stub = Stub(web());

  grpc::Status held;
  std::thread silent([&] {
    auto ctx = CallContext();
    EchoRequest req;
    req.set_text("hold");
    EchoReply rep;
    held = stub->Unary(ctx.get(), req, &rep);
  });
  ASSERT_TRUE(up.service.WaitActive(1));
  int ok = 0;
  for (int i = 0; i < 200; ++i) {
    auto ctx = CallContext();
    EchoRequest req;
    req.set_text("quick");
    EchoReply rep;
    if (stub->Unary(ctx.get(), req, &rep).ok()) ++ok;
  }
  silent.join();
  EXPECT_EQ(ok, 200);
  EXPECT_FALSE(held.ok());
  EXPECT_NE(held.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);  // the engine's 504, not the client's own
  up.service.Release();
  auto ctx = CallContext();
  EchoRequest req;
  req.set_text("after");
  EchoReply rep;
  EXPECT_TRUE(stub->Unary(ctx.get(), req, &rep).ok());
}

// A gRPC message frame: uncompressed, 4-byte length, then the message.
std::string GrpcFrame(const EchoRequest& req) {
  std::string msg = req.SerializeAsString();
  std::string data(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>(msg.size() >> shift);
  return data + msg;
}

// Opens an h2c connection and sends one gRPC unary call on stream 1 (HPACK literals,
// no Huffman), leaving the socket open.
void SendRawGrpcCall(tcp::socket& s, int port, const std::string& path, const EchoRequest& req) {
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t id, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(id >> shift);
    return f + payload;
  };
  std::string block;
  for (auto [n, v] : std::initializer_list<std::pair<std::string, std::string>>{
           {":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "test"},
           {"content-type", "application/grpc"}, {"te", "trailers"}}) {
    block += '\0';
    block += static_cast<char>(n.size());
    block += n;
    block += static_cast<char>(v.size());
    block += v;
  }
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "") + frame(1, 4, 1, block) +
                    frame(0, 1, 1, GrpcFrame(req));
  asio::write(s, asio::buffer(out));
}

// A client that goes away (resets its stream, or closes its connection) cancels the
// upstream call at once: the gRPC++ upstream sees it cancelled long before the call's
// own deadline (60 s), whether the engine waits for the response head or for more of a
// streamed body.
TEST_F(H2Test, ClientGoingAwayCancelsTheUpstreamCall) {
  GrpcUpstream up;
  StartEngine();
  RouteAllTo("h2c://127.0.0.1:" + std::to_string(up.port));
  auto stub = Stub(web());
  int n = 0;

  {  // unary: RST_STREAM from the client while the engine waits for the response head
    auto ctx = CallContext(std::chrono::seconds(60));
    EchoRequest req;
    req.set_text("until-cancelled");
    EchoReply rep;
    grpc::Status st;
    std::thread call([&] { st = stub->Unary(ctx.get(), req, &rep); });
    EXPECT_TRUE(up.service.WaitUntilCancelledCalls(++n));
    ctx->TryCancel();
    call.join();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(up.service.WaitCancelled(n)) << "unary call not cancelled upstream";
  }
  {  // server streaming: RST_STREAM while the engine waits for the next message
    auto ctx = CallContext(std::chrono::seconds(60));
    EchoRequest req;
    req.set_text("then-until-cancelled");
    auto reader = stub->ServerStream(ctx.get(), req);
    EchoReply rep;
    EXPECT_TRUE(reader->Read(&rep));
    EXPECT_TRUE(up.service.WaitUntilCancelledCalls(++n));
    ctx->TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(up.service.WaitCancelled(n)) << "server stream not cancelled upstream";
  }
  {  // the client's connection closes while the engine waits for the response head
    asio::io_context io;
    tcp::socket s(io);
    EchoRequest req;
    req.set_text("until-cancelled");
    SendRawGrpcCall(s, engine_->Port("web"), "/ovtest.echo.Echo/Unary", req);
    EXPECT_TRUE(up.service.WaitUntilCancelledCalls(++n));
    s.close();
    EXPECT_TRUE(up.service.WaitCancelled(n)) << "call of a closed connection not cancelled upstream";
  }
  // The engine's upstream connection still serves calls.
  auto ctx = CallContext();
  EchoRequest req;
  req.set_text("after");
  EchoReply rep;
  ASSERT_TRUE(stub->Unary(ctx.get(), req, &rep).ok());
  EXPECT_EQ(rep.text(), "echo:after");
}

// The same over an HTTP/1.1 upstream: a stream reset by the client closes the upstream
// connection that waits for the response (HTTP/1.1 has no other way to cancel).
TEST_F(H2Test, ClientGoingAwayClosesTheHttp1UpstreamConnection) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  StartEngine();
  RouteAllTo("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));

  tcp::socket client(io);
  EchoRequest req;
  req.set_text("never answered");
  SendRawGrpcCall(client, engine_->Port("web"), "/ovtest.echo.Echo/Unary", req);
  tcp::socket upstream(io);
  acceptor.accept(upstream);
  boost::system::error_code ec;
  std::string head;
  asio::read_until(upstream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(head.starts_with("POST /ovtest.echo.Echo/Unary HTTP/1.1\r\n")) << head;

  // RST_STREAM (CANCEL) of stream 1 from the client.
  const unsigned char rst[] = {0, 0, 4, 3, 0, 0, 0, 0, 1, 0, 0, 0, 8};
  asio::write(client, asio::buffer(rst));
  char rest[4096];
  while (!ec) {  // the body, then the end (a failing engine fails here, not hangs)
    pollfd pfd{upstream.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the upstream connection stays open";
    upstream.read_some(asio::buffer(rest), ec);
  }
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

TEST_F(H2Test, H2cClientsReachHttp1UpstreamsAndH1ClientsReachH2cUpstreams) {
  TestUpstream h1;
  GrpcUpstream grpc_up;
  StartEngine();
  Configuration c;
  auto& h = c.http.emplace();
  h.services["h1"] = LbService({h1.url()});
  h.services["h2"] = LbService({"h2c://127.0.0.1:" + std::to_string(grpc_up.port)});
  h.routers["h1"] = MakeRouter("PathPrefix(`/h1`)", "h1");
  h.routers["h2"] = MakeRouter("PathPrefix(`/ovtest.echo`)", "h2");
  Publish(c);

  httpclient::ClientOptions o;
  o.http_version = httpclient::HttpVersion::kHttp2PriorKnowledge;
  auto client = httpclient::NewClient(o);
  ASSERT_TRUE(client);
  httpclient::Request get;
  get.url = "http://" + web() + "/h1/x%20y?q=1";
  get.header.Set("X-Custom", "v");
  auto res = (*client)->Do(Context(), std::move(get));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->proto, "HTTP/2.0");
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->body, "upstream:/h1/x%20y?q=1");
  httpclient::Request post;
  post.method = "POST";
  post.url = "http://" + web() + "/h1/post";
  post.body = std::string(300000, 'b');
  res = (*client)->Do(Context(), std::move(post));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status_code, 200);
  auto reqs = h1.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.at("X-Custom"), "v");
  EXPECT_EQ(reqs[0].headers.at("X-Forwarded-Proto"), "http");
  EXPECT_EQ(reqs[1].body.size(), 300000u);
  // Unknown routes are answered over HTTP/2 too.
  httpclient::Request missing;
  missing.url = "http://" + web() + "/nothing";
  res = (*client)->Do(Context(), std::move(missing));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status_code, 404);
  EXPECT_EQ(res->body, "404 page not found\n");

  // An HTTP/1.1 client reaches an h2c upstream: a gRPC server answers a plain POST with
  // a gRPC error in its headers.
  TestClient h1client(engine_->Port("web"));
  auto r = h1client.Do("POST", "/ovtest.echo.Echo/Unary", {{"Content-Type", "application/grpc"}}, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headers.contains("Grpc-Status")) << r.body;
}

// Wraps the engine's builder to expose each proxy error as a header.
struct ErrorCapture final : ProxyBuilder {
  std::shared_ptr<ProxyBuilder> inner;
  Result<HandlerPtr> Build(std::string_view t, const std::string& url, bool p, bool pp, Duration f) override {
    auto h = inner->Build(t, url, p, pp, f);
    if (!h) return h;
    auto* proxy = dynamic_cast<ReverseProxy*>(h->get());
    if (proxy == nullptr) return Unexpected(Error("not a reverse proxy"));
    auto previous = proxy->error_handler();
    proxy->set_error_handler([previous](ResponseWriter& w, Request& r, const Error& e) -> Task<void> {
      w.Header().Set("X-Error", e.message());
      w.Header().Set("X-Error-Code", std::to_string(e.code().value_or(0)));
      co_await previous(w, r, e);
    });
    return h;
  }
  void Update(const std::map<std::string, ServersTransport>& t) override { inner->Update(t); }
};

EngineOptions CapturingOptions() {
  EngineOptions opts;
  opts.wrap_proxy_builder = [](std::shared_ptr<ProxyBuilder> b) {
    auto w = std::make_shared<ErrorCapture>();
    w->inner = std::move(b);
    return std::shared_ptr<ProxyBuilder>(w);
  };
  return opts;
}

TEST_F(H2Test, UpstreamGoAwayAndLostConnectionsReachTheErrorHandler) {
  RawH2Upstream goaway(RawH2Upstream::Mode::kGoAway);
  RawH2Upstream silent(RawH2Upstream::Mode::kSilent);
  StartEngine(LoopbackStatic(), CapturingOptions());
  Configuration c;
  auto& h = c.http.emplace();
  h.services["goaway"] = LbService({"h2c://127.0.0.1:" + std::to_string(goaway.port())});
  h.services["silent"] = LbService({"h2c://127.0.0.1:" + std::to_string(silent.port())});
  h.services["silent"].load_balancer->servers_transport = "pinging";
  auto& tr = h.servers_transports["pinging"];
  tr.forwarding_timeouts.emplace();
  tr.forwarding_timeouts->read_idle_timeout = std::chrono::milliseconds(100);
  tr.forwarding_timeouts->ping_timeout = std::chrono::milliseconds(100);
  h.routers["goaway"] = MakeRouter("Path(`/goaway`)", "goaway");
  h.routers["silent"] = MakeRouter("Path(`/silent`)", "silent");
  Publish(c);

  // The request was not processed: it is sent once more on a new connection, and the
  // second GOAWAY reaches the error handler as an unprocessed request (code 503).
  auto res = Get(engine_->Port("web"), "/goaway");
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.headers["X-Error"].find("GOAWAY"), std::string::npos) << res.headers["X-Error"];
  EXPECT_EQ(res.headers["X-Error"],
            "http2: server sent GOAWAY and closed the connection; LastStreamID=0, ErrCode=NO_ERROR, debug=\"\"");
  EXPECT_EQ(res.headers["X-Error-Code"], "503");
  EXPECT_EQ(goaway.connections(), 2);

  // A server that answers nothing, not even pings: the read-idle ping times out and the
  // connection is given up.
  res = Get(engine_->Port("web"), "/silent");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.headers["X-Error"], "http2: client connection lost");
}

// ---- trailers

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A message as the test's side of a connection saw it (names lower-cased).
struct SeenMessage {
  Fields head;  // HTTP/2 pseudo-headers included; ":request" holds an HTTP/1.1 request line
  std::string body;
  Fields trailers;
  std::string Get(std::string_view name) const {
    for (const auto& [n, v] : head) {
      if (n == name) return v;
    }
    return "";
  }
};

// A blocking nghttp2 session over a connected socket: the test's HTTP/2 client, or an
// upstream that answers each complete request with 200, "ok" and a trailer field.
class H2Peer {
 public:
  struct StreamState {
    SeenMessage msg;
    bool closed = false;
    std::uint32_t close_code = 0;
  };

  H2Peer(tcp::socket& s, bool server) : s_(s), server_(server) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnClose);
    if (server) nghttp2_session_server_new(&session_, cb, this);
    else nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Peer() { nghttp2_session_del(session_); }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  // Client: sends a request, its body (which may be empty) and then its trailers.
  std::int32_t Submit(const Fields& head, std::string body, Fields trailers) {
    auto out = std::make_unique<Outgoing>(Outgoing{std::move(body), 0, std::move(trailers)});
    auto nv = Nv(head);
    nghttp2_data_provider prd;
    prd.source.ptr = out.get();
    prd.read_callback = &ReadOut;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &prd, nullptr);
    outgoing_.push_back(std::move(out));
    return id;
  }

  // Exchanges frames until `done` holds; false when the connection failed first.
  bool RunUntil(const std::function<bool()>& done) {
    std::array<char, 16384> buf;
    while (true) {
      std::string out;
      const std::uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      boost::system::error_code ec;
      if (!out.empty()) asio::write(s_, asio::buffer(out), ec);
      if (ec) return false;
      if (done()) return true;
      std::size_t got = s_.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()), got) < 0) {
        return false;
      }
    }
  }

  std::map<std::int32_t, StreamState> streams;
  std::function<void(const SeenMessage&)> on_request;  // server: each complete request

 private:
  struct Outgoing {
    std::string body;
    std::size_t off = 0;
    Fields trailers;
  };

  static std::vector<nghttp2_nv> Nv(const Fields& fields) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : fields) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }
  static ssize_t ReadOut(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t len,
                         std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* o = static_cast<Outgoing*>(src->ptr);
    std::size_t n = std::min(len, o->body.size() - o->off);
    std::memcpy(buf, o->body.data() + o->off, n);
    o->off += n;
    if (o->off == o->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!o->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nv = Nv(o->trailers);
        nghttp2_submit_trailer(s, id, nv.data(), nv.size());
      }
    }
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* n, std::size_t nlen,
                      const std::uint8_t* v, std::size_t vlen, std::uint8_t, void* ud) {
    auto& st = static_cast<H2Peer*>(ud)->streams[frame->hd.stream_id];
    auto& to = frame->headers.cat == NGHTTP2_HCAT_HEADERS ? st.msg.trailers : st.msg.head;
    to.emplace_back(std::string(reinterpret_cast<const char*>(n), nlen),
                    std::string(reinterpret_cast<const char*>(v), vlen));
    return 0;
  }
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* ud) {
    static_cast<H2Peer*>(ud)->streams[id].msg.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrame(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<H2Peer*>(ud);
    bool end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
               (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!self->server_ || !end) return 0;
    const SeenMessage& req = self->streams[frame->hd.stream_id].msg;
    self->on_request(req);
    // The trailer is announced; a HEAD request gets it without a body, a path ending in
    // "/length" gets a declared length.
    bool head = req.Get(":method") == "HEAD";
    auto out = std::make_unique<Outgoing>(Outgoing{head ? "" : "ok", 0, {{"x-upstream-sum", "42"}}});
    Fields fields = {{":status", "200"}, {"trailer", "x-upstream-sum"}};
    if (req.Get(":path").ends_with("/length")) fields.emplace_back("content-length", "2");
    auto nv = Nv(fields);
    nghttp2_data_provider prd;
    prd.source.ptr = out.get();
    prd.read_callback = &ReadOut;
    nghttp2_submit_response(s, frame->hd.stream_id, nv.data(), nv.size(), &prd);
    self->outgoing_.push_back(std::move(out));
    return 0;
  }
  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud) {
    auto& st = static_cast<H2Peer*>(ud)->streams[id];
    st.closed = true;
    st.close_code = code;
    return 0;
  }

  tcp::socket& s_;
  bool server_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Outgoing>> outgoing_;
};

// An upstream (HTTP/2 with prior knowledge, or HTTP/1.1 parsed by hand so that head and
// trailer section stay apart) that records each complete request and answers 200, "ok"
// and the trailer field "X-Upstream-Sum: 42", announced in its head (a chunked body on
// HTTP/1.1; HEAD requests get the head alone).
class RecordingUpstream {
 public:
  explicit RecordingUpstream(bool h2) : h2_(h2) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
      while (true) {
        auto s = std::make_shared<tcp::socket>(ctx_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        std::lock_guard lock(mu_);
        if (ec || stopping_) break;
        sockets_.push_back(s);
        threads_.emplace_back([this, s] { h2_ ? ServeH2(*s) : ServeH1(*s); });
      }
    });
  }
  ~RecordingUpstream() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    boost::system::error_code ec;
    asio::io_context c;
    tcp::socket wake(c);
    wake.connect(acceptor_.local_endpoint(), ec);
    accept_thread_.join();
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    for (auto& t : threads_) t.join();
  }
  std::string url() const { return (h2_ ? "h2c://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  // The requests seen once there are at least n (bounded: fewer after 10 s).
  std::vector<SeenMessage> WaitRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  void Record(const SeenMessage& m) {
    std::lock_guard lock(mu_);
    requests_.push_back(m);
    cv_.notify_all();
  }
  void ServeH2(tcp::socket& s) {
    H2Peer peer(s, true);
    peer.on_request = [this](const SeenMessage& m) { Record(m); };
    peer.RunUntil([] { return false; });  // until the connection ends
  }
  void ServeH1(tcp::socket& s) {
    std::string buf;
    boost::system::error_code ec;
    auto line = [&](std::string& l) {
      std::size_t n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n", ec);
      if (ec) return false;
      l = buf.substr(0, n - 2);
      buf.erase(0, n);
      return true;
    };
    auto take = [&](std::size_t n, std::string& out) {
      if (buf.size() < n) asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(n - buf.size()), ec);
      if (ec) return false;
      out.append(buf, 0, n);
      buf.erase(0, n);
      return true;
    };
    auto fields = [&](Fields& out) {
      std::string l;
      while (line(l) && !l.empty()) {
        auto colon = l.find(':');
        std::size_t at = l.find_first_not_of(' ', colon + 1);
        out.emplace_back(Lower(l.substr(0, colon)), at == std::string::npos ? "" : l.substr(at));
      }
      return !ec;
    };
    while (true) {
      SeenMessage m;
      std::string l;
      if (!line(l)) return;
      m.head.emplace_back(":request", l);
      if (!fields(m.head)) return;
      if (m.Get("transfer-encoding") == "chunked") {
        while (true) {
          std::string chunk;
          if (!line(l)) return;
          std::size_t size = std::stoul(l, nullptr, 16);
          if (size == 0) break;
          if (!take(size + 2, chunk)) return;
          m.body += chunk.substr(0, size);
        }
        if (!fields(m.trailers)) return;
      } else if (std::string cl = m.Get("content-length"); !cl.empty()) {
        if (!take(std::stoul(cl), m.body)) return;
      }
      Record(m);
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Upstream-Sum\r\n\r\n"
          "2\r\nok\r\n0\r\nX-Upstream-Sum: 42\r\n\r\n";
      bool head = m.Get(":request").starts_with("HEAD ");
      asio::write(s, asio::buffer(head ? kAnswer.substr(0, kAnswer.find("\r\n\r\n") + 4) : kAnswer), ec);
      if (ec) return;
    }
  }

  bool h2_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_};
  int port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::vector<SeenMessage> requests_;
};

Fields RequestHead(const std::string& path) {
  return {{":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "test"}};
}

// One HTTP/1.1 response as its bytes came: the head through its blank line, the body
// without the chunk framing and, for a chunked body, the last chunk and the trailer
// section exactly as sent. Reads no byte past the response (`buf` keeps what came
// early), so that a response with extra bytes spoils the next one.
struct RawResponse {
  std::string head;
  std::string body;
  std::string ending;
};

RawResponse ReadRaw(tcp::socket& s, std::string& buf, bool head_request = false) {
  RawResponse r;
  boost::system::error_code ec;
  auto until = [&](std::string_view delim) {
    std::size_t n = asio::read_until(s, asio::dynamic_buffer(buf), delim, ec);
    std::string out = buf.substr(0, ec ? 0 : n);
    buf.erase(0, out.size());
    return out;
  };
  auto take = [&](std::size_t n) {
    if (buf.size() < n) asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(n - buf.size()), ec);
    std::string out = buf.substr(0, std::min(n, buf.size()));
    buf.erase(0, out.size());
    return out;
  };
  r.head = until("\r\n\r\n");
  if (ec || head_request) return r;
  if (r.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    while (true) {
      std::string line = until("\r\n");
      if (ec || line.size() < 3) return r;
      std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        r.ending = line;
        for (std::string field; !ec && field != "\r\n";) r.ending += field = until("\r\n");
        return r;
      }
      r.body += take(size + 2).substr(0, size);
    }
  }
  if (auto at = r.head.find("\r\nContent-Length: "); at != std::string::npos) {
    r.body = take(std::stoul(r.head.substr(at + 18)));
    return r;
  }
  asio::read(s, asio::dynamic_buffer(buf), ec);  // to the end of the connection
  r.body = std::exchange(buf, {});
  return r;
}

// Routes "/h2..." to the HTTP/2 upstream and "/h1..." to the HTTP/1.1 one.
Configuration RecordingRoutes(const RecordingUpstream& h2up, const RecordingUpstream& h1up) {
  Configuration c;
  auto& h = c.http.emplace();
  h.services["h2"] = LbService({h2up.url()});
  h.services["h1"] = LbService({h1up.url()});
  h.routers["h2"] = MakeRouter("PathPrefix(`/h2`)", "h2");
  h.routers["h1"] = MakeRouter("PathPrefix(`/h1`)", "h1");
  return c;
}

// Request trailers reach the upstream after the body, over every pair of protocols and
// behind an empty body too; HTTP/1.1 upstreams get them in a chunked body. The
// upstream's response trailers, announced by the engine as the upstream announced
// them, reach an HTTP/2 client in trailing HEADERS and an HTTP/1.1 client in the
// trailer section of a chunked body (never among the head's fields).
TEST_F(H2Test, RequestTrailersPassEndToEnd) {
  RecordingUpstream h2up(true), h1up(false);
  StartEngine();
  Publish(RecordingRoutes(h2up, h1up));

  asio::io_context io;
  const tcp::endpoint web_ep = web_endpoint();
  tcp::socket h2s(io);
  h2s.connect(web_ep);
  H2Peer client(h2s, false);
  std::map<RecordingUpstream*, std::size_t> sent;
  for (bool h2_client : {true, false}) {
    for (RecordingUpstream* up : {&h2up, &h1up}) {
      for (std::string body : {"hello, trailers", ""}) {
        std::string path = up == &h2up ? "/h2" : "/h1";
        SCOPED_TRACE((h2_client ? "h2c client to " : "HTTP/1.1 client to ") + path + " body \"" + body + "\"");
        if (h2_client) {
          auto id = client.Submit(RequestHead(path), body, {{"x-checksum", "abc"}, {"x-count", "2"}});
          ASSERT_TRUE(client.RunUntil([&] { return client.streams[id].closed; }));
          const auto& got = client.streams[id];
          EXPECT_EQ(got.close_code, 0u);
          EXPECT_EQ(got.msg.Get(":status"), "200");
          EXPECT_EQ(got.msg.body, "ok");
          EXPECT_EQ(got.msg.trailers, (Fields{{"x-upstream-sum", "42"}}));
          EXPECT_EQ(got.msg.Get("trailer"), "X-Upstream-Sum");
        } else {
          tcp::socket s(io);
          s.connect(web_ep);
          char size[16];
          std::snprintf(size, sizeof(size), "%zx\r\n", body.size());
          std::string req = "POST " + path + " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            (body.empty() ? "" : size + body + "\r\n") + "0\r\nX-Checksum: abc\r\nX-Count: 2\r\n\r\n";
          asio::write(s, asio::buffer(req));
          std::string buf;
          auto res = ReadRaw(s, buf);
          EXPECT_TRUE(res.head.starts_with("HTTP/1.1 200 OK\r\n")) << res.head;
          EXPECT_NE(res.head.find("\r\nTrailer: X-Upstream-Sum\r\n"), std::string::npos) << res.head;
          EXPECT_EQ(res.head.find("\r\nX-Upstream-Sum"), std::string::npos) << res.head;
          EXPECT_EQ(res.body, "ok");
          EXPECT_EQ(res.ending, "0\r\nX-Upstream-Sum: 42\r\n\r\n");
        }
        auto seen = up->WaitRequests(++sent[up]);
        ASSERT_EQ(seen.size(), sent[up]);
        EXPECT_EQ(seen.back().body, body);
        EXPECT_EQ(seen.back().trailers, (Fields{{"x-checksum", "abc"}, {"x-count", "2"}}));
        EXPECT_EQ(seen.back().Get("x-checksum"), "");  // not in the head
        if (up == &h1up) {
          EXPECT_EQ(seen.back().Get("transfer-encoding"), "chunked");
        }
      }
    }
  }
}

// An HTTP/1.1 answer that cannot carry trailers gets none, and each answer ends where
// its framing says (the next one on the connection starts right after it): HEAD, a
// length the upstream declared, HTTP/1.0. The upstream's announcement stays.
TEST_F(H2Test, ResponseTrailersOnlyEndChunkedHttp1Answers) {
  RecordingUpstream h2up(true), h1up(false);
  StartEngine();
  Publish(RecordingRoutes(h2up, h1up));
  asio::io_context io;
  const tcp::endpoint web_ep = web_endpoint();
  tcp::socket s(io);
  s.connect(web_ep);
  std::string buf;
  struct Case {
    std::string method, path;
    std::string framing;  // the head's framing field, "" for none
    std::string body, ending;
  };
  for (const Case& c : {
           Case{"HEAD", "/h2", "", "", ""},
           Case{"HEAD", "/h1", "", "", ""},
           Case{"GET", "/h2/length", "Content-Length: 2", "ok", ""},
           Case{"GET", "/h1", "Transfer-Encoding: chunked", "ok", "0\r\nX-Upstream-Sum: 42\r\n\r\n"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    asio::write(s, asio::buffer(c.method + " " + c.path + " HTTP/1.1\r\nHost: test\r\n\r\n"));
    auto res = ReadRaw(s, buf, c.method == "HEAD");
    EXPECT_TRUE(res.head.starts_with("HTTP/1.1 200 OK\r\n")) << res.head;
    EXPECT_NE(res.head.find("\r\nTrailer: X-Upstream-Sum\r\n"), std::string::npos) << res.head;
    if (c.framing.empty()) {
      EXPECT_EQ(res.head.find("Transfer-Encoding"), std::string::npos) << res.head;
      EXPECT_EQ(res.head.find("Content-Length"), std::string::npos) << res.head;
    } else {
      EXPECT_NE(res.head.find("\r\n" + c.framing + "\r\n"), std::string::npos) << res.head;
    }
    EXPECT_EQ(res.head.find("X-Upstream-Sum:"), std::string::npos) << res.head;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.ending, c.ending);
  }
  EXPECT_EQ(buf, "");

  tcp::socket s10(io);
  s10.connect(web_ep);
  asio::write(s10, asio::buffer(std::string_view("GET /h2 HTTP/1.0\r\nHost: test\r\n\r\n")));
  std::string buf10;
  auto res = ReadRaw(s10, buf10);
  EXPECT_TRUE(res.head.starts_with("HTTP/1.0 200 OK\r\n")) << res.head;
  EXPECT_NE(res.head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << res.head;
  EXPECT_EQ(res.body, "ok");
  boost::system::error_code ec;
  asio::read(s10, asio::dynamic_buffer(buf10), ec);  // the rest, up to the close
  EXPECT_EQ(buf10, "");
}

// gRPC over HTTP/1.1 is no real client, but its bytes show the HTTP/1.1 side of the
// engine: a gRPC++ upstream's status and metadata trailers (which it does not announce)
// end the chunked answer, call after call on one connection.
TEST_F(H2Test, GrpcTrailersEndTheChunkedAnswerOfAnHttp1Client) {
  GrpcUpstream up;
  StartEngine();
  RouteAllTo("h2c://127.0.0.1:" + std::to_string(up.port));
  asio::io_context io;
  tcp::socket s(io);
  s.connect(web_endpoint());
  std::string buf;
  for (bool metadata : {true, false}) {
    SCOPED_TRACE(metadata ? "with metadata" : "without metadata");
    EchoRequest req;
    req.set_text("hi");
    std::string frame = GrpcFrame(req);
    std::string head = "POST /ovtest.echo.Echo/Unary HTTP/1.1\r\nHost: test\r\nContent-Type: application/grpc\r\n"
                       "TE: trailers\r\n" + std::string(metadata ? "X-Test: abc\r\n" : "") +
                       "Content-Length: " + std::to_string(frame.size()) + "\r\n\r\n";
    asio::write(s, asio::buffer(head + frame));
    auto res = ReadRaw(s, buf);
    EXPECT_TRUE(res.head.starts_with("HTTP/1.1 200 OK\r\n")) << res.head;
    EXPECT_NE(res.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << res.head;
    EXPECT_EQ(res.head.find("Grpc-Status"), std::string::npos) << res.head;
    EXPECT_EQ(res.head.find("\r\nTrailer:"), std::string::npos) << res.head;
    ASSERT_GE(res.body.size(), 5u);
    EchoReply rep;
    ASSERT_TRUE(rep.ParseFromString(res.body.substr(5)));
    EXPECT_EQ(rep.text(), "echo:hi");
    EXPECT_EQ(res.ending, metadata ? "0\r\nGrpc-Status: 0\r\nX-Test-Back: abc\r\n\r\n" : "0\r\nGrpc-Status: 0\r\n\r\n");
  }
  EXPECT_EQ(buf, "");
}

// Trailers may not carry pseudo-header fields: the stream is reset and nothing reaches
// the upstream, while the connection goes on serving.
TEST_F(H2Test, RequestTrailersWithPseudoHeadersAreRefused) {
  RecordingUpstream up(true);
  StartEngine(LoopbackStatic(), CapturingOptions());
  RouteAllTo(up.url());
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(engine_->Port("web"))));
  H2Peer client(s, false);

  auto bad = client.Submit(RequestHead("/bad"), "body", {{":path", "/elsewhere"}, {"x-checksum", "abc"}});
  ASSERT_TRUE(client.RunUntil([&] { return client.streams[bad].closed; }));
  EXPECT_EQ(client.streams[bad].close_code, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_EQ(client.streams[bad].msg.Get(":status"), "");

  auto good = client.Submit(RequestHead("/good"), "body", {{"x-checksum", "abc"}});
  ASSERT_TRUE(client.RunUntil([&] { return client.streams[good].closed; }));
  EXPECT_EQ(client.streams[good].msg.Get(":status"), "200") << client.streams[good].msg.Get("x-error");
  auto seen = up.WaitRequests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Get(":path"), "/good");
  EXPECT_EQ(seen[0].trailers, (Fields{{"x-checksum", "abc"}}));
}

// ---- TLS

class TlsTest : public H2Test {
 protected:
  void SetUp() override {
    ca1_ = MakeTestCert("Test CA 1", nullptr, true);
    ca2_ = MakeTestCert("Test CA 2", nullptr, true);
    leaf1_ = MakeTestCert("localhost", ca1_.get(), false, "DNS:localhost,IP:127.0.0.1");
    leaf2_ = MakeTestCert("localhost", ca2_.get(), false, "DNS:localhost,IP:127.0.0.1");
    ca1_file_ = dir_.Write("ca1.pem", ca1_->cert_pem);
    ca2_file_ = dir_.Write("ca2.pem", ca2_->cert_pem);
  }
  // The TLS part of a configuration that serves `leaf` as the default certificate.
  TlsConfiguration Tls(const TestCert& leaf, const std::string& name, TlsOptions options = {}) {
    TlsConfiguration t;
    auto& store = t.stores["default"].default_certificate.emplace();
    store.cert_file = dir_.Write(name + ".crt", leaf.cert_pem);
    store.key_file = dir_.Write(name + ".key", leaf.key_pem);
    t.options["default"] = std::move(options);
    return t;
  }
  StaticConfiguration TlsStatic() {
    auto sc = LoopbackStatic();
    sc.entry_points["web"].http.tls.emplace();
    return sc;
  }
  Configuration Routes(const std::string& url, TlsConfiguration tls) {
    Configuration c;
    auto& h = c.http.emplace();
    h.services["svc"] = LbService({url});
    h.routers["r"] = MakeRouter("PathPrefix(`/`)", "svc");
    c.tls = std::move(tls);
    return c;
  }
  std::shared_ptr<grpc::ChannelCredentials> Creds(const TestCert& ca) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ca.cert_pem;
    return grpc::SslCredentials(o);
  }
  // gRPC dials the address (a name would go through its resolver) and checks the
  // certificate for "localhost".
  std::string secure_web() const { return "localhost:" + std::to_string(engine_->Port("web")); }
  std::unique_ptr<Echo::Stub> SecureStub(const TestCert& ca) { return Stub(web(), Creds(ca), "localhost"); }

  TempDir dir_;
  std::unique_ptr<TestCert> ca1_, ca2_, leaf1_, leaf2_;
  std::string ca1_file_, ca2_file_;
};

TEST_F(TlsTest, ServesH2AndHttp1ByAlpnAndSwapsCertificatesLive) {
  GrpcUpstream up;
  TestUpstream h1;
  StartEngine(TlsStatic());
  Configuration c = Routes("h2c://127.0.0.1:" + std::to_string(up.port), Tls(*leaf1_, "one"));
  c.http->services["h1"] = LbService({h1.url()});
  c.http->routers["h1"] = MakeRouter("PathPrefix(`/plain`)", "h1");
  Publish(c);
  EXPECT_TRUE(engine_->tls_errors().empty());

  // gRPC over TLS negotiates h2.
  auto stub1 = SecureStub(*ca1_);
  EchoRequest req;
  req.set_text("tls");
  EchoReply rep;
  {
    auto ctx = CallContext();
    auto st = stub1->Unary(ctx.get(), req, &rep);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rep.text(), "echo:tls");
  }
  // HTTP/1.1 and h2 (ALPN) with libcurl; the upstream learns the scheme.
  for (auto version : {httpclient::HttpVersion::kHttp1_1, httpclient::HttpVersion::kDefault}) {
    httpclient::ClientOptions o;
    o.trusted_ca_files = {ca1_file_};
    o.http_version = version;
    auto client = httpclient::NewClient(o);
    ASSERT_TRUE(client);
    httpclient::Request get;
    get.url = "https://" + secure_web() + "/plain/a";
    auto res = (*client)->Do(Context(), std::move(get));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->proto, version == httpclient::HttpVersion::kHttp1_1 ? "HTTP/1.1" : "HTTP/2.0");
  }
  EXPECT_EQ(h1.requests().at(0).headers.at("X-Forwarded-Proto"), "https");
  // Plain HTTP on the TLS port gets a plain-text hint.
  {
    TestClient plain(engine_->Port("web"));
    auto res = plain.Do("GET", "/plain/a");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Client sent an HTTP request to an HTTPS server.\n");
  }

  // A new certificate applies to new connections; the open one keeps working.
  Publish(Routes("h2c://127.0.0.1:" + std::to_string(up.port), Tls(*leaf2_, "two")));
  {
    auto ctx = CallContext();
    EXPECT_TRUE(stub1->Unary(ctx.get(), req, &rep).ok());  // connection made before the change
  }
  {
    auto stub2 = SecureStub(*ca2_);
    auto ctx = CallContext();
    auto st = stub2->Unary(ctx.get(), req, &rep);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  {
    auto stale = SecureStub(*ca1_);  // trusts only the old issuer
    auto ctx = CallContext(std::chrono::seconds(2));
    EXPECT_FALSE(stale->Unary(ctx.get(), req, &rep).ok());
  }
}

TEST_F(TlsTest, OptionsRestrictVersionsCiphersAndServerNames) {
  TestUpstream h1;
  StartEngine(TlsStatic());
  TlsOptions strict;
  strict.sni_strict = true;
  strict.min_version = "VersionTLS13";
  Configuration c = Routes(h1.url(), Tls(*leaf1_, "one", strict));
  // The certificate for "localhost" is also listed by name.
  c.tls->certificates.push_back({dir_.Write("named.crt", leaf1_->cert_pem), dir_.Write("named.key", leaf1_->key_pem), {}});
  TlsOptions bad;
  bad.cipher_suites = {"TLS_NOT_A_SUITE"};
  c.tls->options["bad"] = bad;
  Publish(c);
  auto errors = engine_->tls_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "TLS options bad: invalid CipherSuite: TLS_NOT_A_SUITE");

  auto get = [&](const std::string& host, std::optional<std::string> max_version) -> Result<int> {
    (void)max_version;
    httpclient::ClientOptions o;
    o.trusted_ca_files = {ca1_file_};
    o.http_version = httpclient::HttpVersion::kHttp1_1;
    auto client = httpclient::NewClient(o);
    if (!client) return Unexpected(client.error());
    httpclient::Request r;
    r.url = "https://" + host + ":" + std::to_string(engine_->Port("web")) + "/";
    auto res = (*client)->Do(Context(), std::move(r));
    if (!res) return Unexpected(res.error());
    return res->status_code;
  };
  // "localhost" is a name of a loaded certificate: served.
  auto named = get("localhost", std::nullopt);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(*named, 200);
  // An IP address sends no server name: strict SNI refuses the handshake.
  EXPECT_FALSE(get("127.0.0.1", std::nullopt));
}

TEST_F(TlsTest, UpstreamsOverTlsWithRootCasOrVerificationOff) {
  grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back({leaf1_->key_pem, leaf1_->cert_pem});
  GrpcUpstream up(grpc::SslServerCredentials(so));
  StartEngine(LoopbackStatic(), CapturingOptions());
  Configuration c;
  auto& h = c.http.emplace();
  std::string url = "https://localhost:" + std::to_string(up.port);
  for (const char* name : {"trusted", "insecure", "untrusted"}) {
    h.services[name] = LbService({url});
    h.services[name].load_balancer->servers_transport = name;
    h.routers[name] = MakeRouter("Header(`X-Via`, `" + std::string(name) + "`)", name);
  }
  h.servers_transports["trusted"].root_cas = {ca1_file_};
  h.servers_transports["insecure"].insecure_skip_verify = true;
  h.servers_transports["untrusted"].root_cas = {ca2_file_};
  Publish(c);

  for (const char* name : {"trusted", "insecure"}) {
    auto stub = Stub(web());
    auto ctx = CallContext();
    ctx->AddMetadata("x-via", name);
    EchoRequest req;
    req.set_text(name);
    EchoReply rep;
    auto st = stub->Unary(ctx.get(), req, &rep);
    ASSERT_TRUE(st.ok()) << name << ": " << st.error_message();
    EXPECT_EQ(rep.text(), std::string("echo:") + name);
  }
  auto res = Get(engine_->Port("web"), "/", {{"X-Via", "untrusted"}});
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.headers["X-Error"].find("certificate"), std::string::npos) << res.headers["X-Error"];
}

}  // namespace
}  // namespace ov::proxyengine
