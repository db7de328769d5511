// End-to-end tests of the engine over loopback: routing, proxying, the API, reloads
// and stops.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/read_until.hpp>

#include <nlohmann/json.hpp>

#include "proxyengine/tests/test_util.h"
#include "proxyengine/watcher.h"

namespace ov::proxyengine {
namespace {

using namespace testing;  // NOLINT

// Looks up the port the running engine bound for the "web" or "api" entry point by name, so it is
// only meaningful after StartEngine.
class EngineTest : public EngineFixture {
 protected:
  int web() const { return engine_->Port("web"); }
  int api() const { return engine_->Port("api"); }
};

// One client connection sends five keep-alive GETs and then a 100000-byte POST, so the upstream
// must record exactly six requests, all arriving over a single upstream connection.
TEST_F(EngineTest, ProxiesWithForwardedHeadersOverKeptAliveConnections) {
  TestUpstream up;
  StartEngine();
  Configuration c;
  auto& h = c.http.emplace();
  h.services["svc"] = LbService({up.url()});
  h.routers["r"] = MakeRouter("PathPrefix(`/a`)", "svc");
  Publish(c);

  TestClient client(web());
  for (int i = 0; i < 5; ++i) {
    // X-Drop is named as a token in Connection, which makes it hop-by-hop, so the engine must
    // strip it. The percent-encoded target must reach the upstream byte for byte, as the echoed
    // body shows.
    auto res = client.Do("GET", "/a/x%20y?q=1", {{"X-Custom", "v"}, {"Connection", "keep-alive, X-Drop"}, {"X-Drop", "1"}});
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "upstream:/a/x%20y?q=1");
  }
  auto res = client.Do("POST", "/a/post", {}, std::string(100000, 'b'));
  EXPECT_EQ(res.status, 200);
  auto reqs = up.requests();
  // Six requests in all: the five GETs in the loop plus the POST.
  ASSERT_EQ(reqs.size(), 6u);
  const auto& r = reqs[0];
  // The upstream sees its own address and port as Host, not the Host the client sent.
  EXPECT_EQ(r.headers.at("Host"), "127.0.0.1:" + std::to_string(up.port()));  // passHostHeader off
  EXPECT_EQ(r.headers.at("X-Custom"), "v");
  EXPECT_FALSE(r.headers.contains("X-Drop"));  // listed in Connection
  EXPECT_EQ(r.headers.at("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(r.headers.at("X-Forwarded-Proto"), "http");
  EXPECT_EQ(r.headers.at("X-Forwarded-Host"), "127.0.0.1");
  EXPECT_EQ(r.headers.at("X-Real-Ip"), "127.0.0.1");
  EXPECT_EQ(reqs[5].body.size(), 100000u);
  EXPECT_EQ(up.connections(), 1);  // one upstream connection served them all
}

// Covers three failure answers: 404 when no router matches, 503 when a service lists no servers,
// and 502 when the only server refuses connections.
TEST_F(EngineTest, AnswersForMissingRoutesServersAndUpstreams) {
  // The scoped TestUpstream reserves a loopback port and is destroyed at once, leaving dead_port
  // with nothing listening behind it.
  int dead_port;
  {
    TestUpstream gone;
    dead_port = gone.port();
  }
  // The embedder reaches each built proxy's error handler through the builder wrapper.
  struct Wrapper final : ProxyBuilder {
    std::shared_ptr<ProxyBuilder> inner;
    // Failed builds pass through unchanged. A built handler that is not a ReverseProxy turns the
    // whole build into an error, because only a ReverseProxy exposes the error handler this
    // wrapper needs.
    Result<HandlerPtr> Build(std::string_view t, const std::string& url, bool p, bool pp, Duration f) override {
      auto h = inner->Build(t, url, p, pp, f);
      if (!h) return h;
      auto* proxy = dynamic_cast<ReverseProxy*>(h->get());
      if (proxy == nullptr) return Unexpected(Error("not a reverse proxy"));
      auto previous = proxy->error_handler();
      // X-Error is set before awaiting the previous handler, because that handler writes the
      // status and body. The header must be in place before the response head goes out.
      proxy->set_error_handler([previous](ResponseWriter& w, Request& r, const Error& e) -> Task<void> {
        w.Header().Set("X-Error", e.message());
        co_await previous(w, r, e);
      });
      return h;
    }
    // Transport updates are forwarded unchanged, so the inner builder keeps dialling with the
    // current servers transports.
    void Update(const std::map<std::string, ServersTransport>& t) override { inner->Update(t); }
  };
  EngineOptions opts;
  // The engine passes in its own proxy builder, and the returned wrapper is the one it uses from
  // then on.
  opts.wrap_proxy_builder = [](std::shared_ptr<ProxyBuilder> b) {
    auto w = std::make_shared<Wrapper>();
    w->inner = std::move(b);
    return std::shared_ptr<ProxyBuilder>(w);
  };
  StartEngine(std::move(opts));
  Configuration c;
  auto& h = c.http.emplace();
  h.services["empty"] = LbService({});
  h.services["dead"] = LbService({"http://127.0.0.1:" + std::to_string(dead_port)});
  h.routers["empty"] = MakeRouter("Path(`/empty`)", "empty");
  h.routers["dead"] = MakeRouter("Path(`/dead`)", "dead");
  Publish(c);

  auto missing = Get(web(), "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // An empty server list is answered with 503, not the 502 of a server that cannot be reached.
  EXPECT_EQ(Get(web(), "/empty").status, 503);
  auto dead = Get(web(), "/dead");
  EXPECT_EQ(dead.status, 502);
  EXPECT_EQ(dead.body, "Bad Gateway\n");
  // The proxy's error message travels out in X-Error and is printed when the check fails.
  EXPECT_NE(dead.headers["X-Error"].find("connection refused"), std::string::npos) << dead.headers["X-Error"];
}

// Broken routers must appear as disabled in the raw data without taking down a valid router on the
// same service.
TEST_F(EngineTest, ApiServesRawDataAndPing) {
  TestUpstream up;
  StartEngine();
  Configuration c;
  auto& h = c.http.emplace();
  h.services["svc"] = LbService({up.url()});
  // The extra arguments give an empty middleware list, the "web" entry point and priority 700,
  // which the raw data must echo back.
  h.routers["ok"] = MakeRouter("PathPrefix(`/a`)", "svc", {}, {"web"}, 700);
  // The pattern "(" opens a group it never closes, so the regular expression cannot compile and
  // the router is disabled.
  h.routers["bad-rule"] = MakeRouter("PathRegexp(`(`)", "svc");
  // The entry point "nope" does not exist, which also disables the router.
  h.routers["bad-ep"] = MakeRouter("PathPrefix(`/b`)", "svc", {}, {"nope"});
  h.routers["api"] = MakeRouter("PathPrefix(`/api`)", "api@internal", {}, {"api"});
  Publish(c);

  auto raw = Get(api(), "/api/rawdata");
  ASSERT_EQ(raw.status, 200);
  auto j = nlohmann::json::parse(raw.body);
  // Router and service names come back qualified with "@test".
  EXPECT_EQ(j["routers"]["ok@test"]["status"], "enabled");
  EXPECT_EQ(j["routers"]["ok@test"]["priority"], 700);
  EXPECT_EQ(j["routers"]["ok@test"]["rule"], "PathPrefix(`/a`)");
  EXPECT_EQ(j["routers"]["ok@test"]["service"], "svc@test");
  EXPECT_EQ(j["routers"]["ok@test"]["entryPoints"], nlohmann::json::array({"web"}));
  EXPECT_EQ(j["routers"]["bad-rule@test"]["status"], "disabled");
  EXPECT_EQ(j["routers"]["bad-ep@test"]["status"], "disabled");
  EXPECT_EQ(j["services"]["svc@test"]["loadBalancer"]["servers"][0]["url"], up.url());
  EXPECT_EQ(j["services"]["svc@test"]["loadBalancer"]["passHostHeader"], false);
  // Server health is keyed by the server's URL.
  EXPECT_EQ(j["services"]["svc@test"]["serverStatus"][up.url()], "UP");
  EXPECT_EQ(Get(api(), "/ping").body, "OK");
  EXPECT_EQ(Get(web(), "/ping").status, 404);  // ping is on its own entry point
  EXPECT_EQ(Get(web(), "/a").status, 200);     // the disabled routers took nothing down
}

// An embedder-supplied builder adds its own routes to the API router. Handle returns true for a
// valid pattern and false for the malformed "{broken".
TEST_F(EngineTest, ApiBuilderMountsEmbedderRoutesWithVariables) {
  EngineOptions opts;
  opts.api_handler_builder = [](const StaticConfiguration& sc, std::shared_ptr<const RuntimeInfo> rt) {
    auto router = NewApiRouter(sc, std::move(rt));
    EXPECT_TRUE(router->Handle({"PUT"}, "/router/bundle/{id}",
                               MakeHandler([](ResponseWriter& w, Request& r) -> Task<void> {
                                 co_await WriteBody(w, 200, "text/plain", "bundle " + RouteVars(r)["id"]);
                               })));
    EXPECT_FALSE(router->Handle({"GET"}, "/router/{broken", nullptr));
    return HandlerPtr(router);
  };
  StartEngine(std::move(opts));
  Configuration c;
  c.http.emplace().routers["api"] = MakeRouter("PathPrefix(`/`)", "api@internal", {}, {"api"});
  Publish(c);
  TestClient client(api());
  auto res = client.Do("PUT", "/router/bundle/b-1");
  EXPECT_EQ(res.body, "bundle b-1");
  // A known path with the wrong method gets 405. An empty {id}, or an extra segment after it,
  // matches no route and gets 404.
  EXPECT_EQ(client.Do("GET", "/router/bundle/b-1").status, 405);
  EXPECT_EQ(client.Do("PUT", "/router/bundle/").status, 404);
  EXPECT_EQ(client.Do("PUT", "/router/bundle/a/b").status, 404);
}

// Four client threads keep sending requests while thirty configurations are published.
TEST_F(EngineTest, HotReloadUnderLoadFailsNoRequest) {
  // Each answer echoes its request's target: answers must never mix between requests.
  TestUpstream a([](const UpstreamRequest& r) { return UpstreamResponse{.status = 200, .headers = {{"X-Echo", r.target}}, .body = "a"}; });
  TestUpstream b([](const UpstreamRequest& r) { return UpstreamResponse{.status = 200, .headers = {{"X-Echo", r.target}}, .body = "b"}; });
  StartEngine();
  // Each generation gets a different X-Gen header value, so no two configurations published in a
  // row are equal.
  auto config_for = [&](const TestUpstream& u, int gen) {
    Configuration c;
    auto& h = c.http.emplace();
    h.services["svc"] = LbService({u.url()});
    h.routers["r"] = MakeRouter("PathPrefix(`/`)", "svc");
    h.middlewares["gen"].headers.emplace().custom_request_headers["X-Gen"] = std::to_string(gen);
    h.routers["r"].middlewares = {"gen"};
    return c;
  };
  Publish(config_for(a, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      TestClient client(web());
      for (int i = 0; !stop; ++i) {
        std::string target = "/x/" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client.Do("GET", target);
        if (res.status != 200 || (res.body != "a" && res.body != "b") ||
            res.headers["X-Echo"] != target || res.header_fields != 3) {
          ++failures;
        }
        ++served;
      }
    });
  }
  // Odd generations point at b and even ones at a. For example, generation 1 goes to b, generation
  // 2 to a, and the last one, generation 30, leaves traffic on a.
  for (int gen = 1; gen <= 30; ++gen) Publish(config_for(gen % 2 ? b : a, gen));
  // After the last publish, 200 more requests must complete, so the final configuration also
  // serves traffic before the clients stop.
  int before = served.load();
  while (served.load() < before + 200) std::this_thread::yield();
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(served.load(), 200);
}

// Broken upstreams and broken clients must not add to the engine's count of failed tasks, and the
// engine must still answer afterwards.
TEST_F(EngineTest, SlowAndVanishingPeersLeakNothing) {
  std::atomic<int> hits{0};
  TestUpstream up([&](const UpstreamRequest& r) {
    ++hits;
    UpstreamResponse resp;
    // Every target, including "/big" (whose client never reads the answer), gets this 200000-byte
    // body.
    resp.body = std::string(200000, 'z');
    if (r.target == "/half") resp.close_mid_body = true;
    if (r.target == "/hang") resp.never_answer = true;
    return resp;
  });
  StartEngine();
  Configuration c;
  auto& h = c.http.emplace();
  h.services["svc"] = LbService({up.url()});
  // The service dials through transport "fast", whose 300 ms response-header time-out turns
  // "/hang" into a 504.
  h.services["svc"].load_balancer->servers_transport = "fast";
  h.servers_transports["fast"].forwarding_timeouts.emplace().response_header_timeout =
      std::chrono::milliseconds(300);
  h.routers["r"] = MakeRouter("PathPrefix(`/`)", "svc");
  Publish(c);
  // The baseline is taken after setup, so only failures caused by the traffic below are counted.
  unsigned long failures_before = TaskFailureCount();

  // The upstream dies in the middle of the body: the client's connection is cut.
  TestClient c1(web());
  auto half = c1.Do("GET", "/half");
  EXPECT_NE(half.error, "");
  // The upstream never answers: the response-header time-out answers 504.
  EXPECT_EQ(Get(web(), "/hang").status, 504);
  // Clients that vanish: mid-headers, mid-body, and before reading a large answer.
  for (const char* partial : {"GET /x HTTP/1.1\r\nHost: a\r\n", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc",
                              "GET /big HTTP/1.1\r\nHost: a\r\n\r\n"}) {
    TestClient gone(web());
    boost::asio::write(gone.socket(), boost::asio::buffer(std::string(partial)));
    gone.socket().close();
  }
  // Garbage gets 400 and a closed connection.
  {
    TestClient bad(web());
    boost::asio::write(bad.socket(), boost::asio::buffer(std::string("NOT HTTP\r\n\r\n")));
    // Exactly 12 bytes are read. ec absorbs an early close, which then shows up as a mismatch in
    // the comparison instead of an exception.
    std::string reply(12, '\0');
    boost::system::error_code ec;
    boost::asio::read(bad.socket(), boost::asio::buffer(reply), ec);
    EXPECT_EQ(reply, "HTTP/1.1 400");
  }
  // Still serving.
  EXPECT_EQ(Get(web(), "/ok").status, 200);
  // The engine and the upstream are both stopped before counting, so the tasks of the hung request
  // have ended and any failure among them is counted.
  engine_->Stop();
  up.Stop();
  EXPECT_EQ(TaskFailureCount(), failures_before);
}

// A client that goes away while the last piece of a known-length answer is on its way:
// the write fails and the copy ends (it once wrote the same piece again and again, and
// the I/O thread never served anything else).
TEST_F(EngineTest, ClientGoneAtTheLastPieceOfAKnownLengthAnswer) {
  TestUpstream ok_up;
  asio::io_context io;
  // A hand-driven upstream listens on an ephemeral loopback port, so the test decides exactly when
  // each byte of the answer is sent.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EngineOptions opts;
  opts.io_threads = 1;  // a stuck thread would stop everything
  StartEngine(std::move(opts));
  Configuration c;
  auto& h = c.http.emplace();
  h.services["halting"] = LbService({"http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())});
  h.services["ok"] = LbService({ok_up.url()});
  h.routers["halting"] = MakeRouter("Path(`/halting`)", "halting");
  h.routers["ok"] = MakeRouter("Path(`/ok`)", "ok");
  Publish(c);

  TestClient client(web());
  boost::asio::write(client.socket(), boost::asio::buffer(std::string("GET /halting HTTP/1.1\r\nHost: a\r\n\r\n")));
  tcp::socket upstream(io);
  acceptor.accept(upstream);
  std::string head;
  asio::read_until(upstream, asio::dynamic_buffer(head), "\r\n\r\n");
  // Half of the body, then (once the client is gone) the other half.
  const std::size_t half = 30000;
  // The declared length is 60000, but only the first 30000 body bytes are sent now.
  asio::write(upstream, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * half) + "\r\n\r\n" +
                                     std::string(half, 'a')));
  // The client takes the first half: the engine has passed it on and waits for the rest.
  std::string got;
  // read_until may read past the head. Only the shortfall is read: with head_end 38 and 1000 bytes
  // already in got, another 38 + 30000 − 1000 = 29038 bytes are read.
  std::size_t head_end = asio::read_until(client.socket(), asio::dynamic_buffer(got), "\r\n\r\n");
  if (got.size() < head_end + half) {
    std::string more(head_end + half - got.size(), '\0');
    asio::read(client.socket(), asio::buffer(more));
  }
  // Linger on with a zero time-out makes close send a reset instead of a FIN, so the engine's next
  // write to this client fails rather than landing in a buffer.
  client.socket().set_option(tcp::socket::linger(true, 0));
  client.socket().close();  // reset: the engine's next write fails
  // The second half arrives while the client's side is already reset.
  asio::write(upstream, asio::buffer(std::string(half, 'b')));

  // The engine's only I/O thread still serves (bounded wait: a stuck thread fails here).
  tcp::socket next(io);
  next.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(web())));
  asio::write(next, asio::buffer(std::string("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n")));
  // poll returns 1 once the reply is readable, and 0 if nothing arrives within 10000 ms.
  pollfd pfd{next.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the I/O thread is stuck";
  std::string status(12, '\0');
  asio::read(next, asio::buffer(status));
  EXPECT_EQ(status, "HTTP/1.1 200");
}

TEST_F(EngineTest, StopDrainsRunningRequestsAndEngineCanBeAssembledAgain) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool arrived = false;
  // The upstream marks the request as arrived, then blocks until the test sets release, holding
  // the request in flight through the stop.
  TestUpstream up([&](const UpstreamRequest&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return UpstreamResponse{.status = 200, .headers = {}, .body = "late"};
  });
  StaticConfiguration sc = LoopbackStatic();
  // Port 0 lets the first engine take any free port, which the second engine then asks for by
  // number.
  sc.entry_points["web"].address = "127.0.0.1:0";
  EngineOptions opts;
  opts.static_config = sc;
  StartEngine(std::move(opts));
  Configuration c;
  auto& h = c.http.emplace();
  h.services["svc"] = LbService({up.url()});
  h.routers["r"] = MakeRouter("PathPrefix(`/`)", "svc");
  Publish(c);
  int port = web();
  // Opened before the stop and never used, so the stop meets an idle keep-alive connection.
  TestClient idle(port);  // an idle keep-alive connection is closed at stop
  ClientResponse running;
  std::thread t([&] { running = Get(port, "/slow"); });
  {
    std::unique_lock lock(mu);
    // Stop begins only after the request has reached the upstream.
    cv.wait(lock, [&] { return arrived; });
  }
  // Stop runs on its own thread because it waits for the held request, which is released only
  // further down.
  std::thread stopper([&] { engine_->Stop(); });
  // The running request still completes.
  while (Get(api(), "/ping").status == 200) std::this_thread::yield();
  {
    // release is set under the mutex, so the upstream's wait cannot miss the change between
    // checking and sleeping.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  stopper.join();
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.body, "late");
  EXPECT_TRUE(engine_->stopped());

  // A new engine on the same port.
  sc.entry_points["web"].address = "127.0.0.1:" + std::to_string(port);
  EngineOptions again;
  again.static_config = sc;
  StartEngine(std::move(again));
  EXPECT_EQ(web(), port);
  Publish(c);
  EXPECT_EQ(Get(port, "/x").status, 200);
}

// Messages are throttled per provider with a 2 s window measured from the last message taken, and
// only the newest held message is kept.
TEST(ProviderThrottleTest, KeepsTheLatestMessageUntilItsTime) {
  ProviderThrottle t(std::chrono::seconds(2));
  // Builds steady_clock time points the given number of milliseconds after the clock's epoch.
  auto at = [](int ms) { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)); };
  auto msg = [](std::string p, std::string router) {
    Message m{std::move(p), {}};
    m.configuration.http.emplace().routers[router] = {};
    return m;
  };
  EXPECT_TRUE(t.Offer(msg("a", "1"), at(0)));       // the first is taken at once
  EXPECT_FALSE(t.Offer(msg("a", "2"), at(500)));    // within 2 s: kept
  EXPECT_FALSE(t.Offer(msg("a", "3"), at(900)));    // replaces the kept one
  EXPECT_TRUE(t.Offer(msg("b", "x"), at(1000)));    // another provider is not held up
  // The first message was taken at 0 ms, so the kept one falls due at 0 + 2000 ms.
  EXPECT_EQ(t.NextDue(), at(2000));
  EXPECT_TRUE(t.Due(at(1999)).empty());
  auto due = t.Due(at(2000));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due[0].configuration.http->routers.contains("3"));
  // Taking the due message leaves nothing kept, so there is no next due time.
  EXPECT_FALSE(t.NextDue());
  EXPECT_FALSE(t.Offer(msg("a", "4"), at(3000)));   // 1 s after the last taken
  // 4100 ms is past 2000 + 2000 ms, so this offer is taken at once.
  EXPECT_TRUE(t.Offer(msg("a", "5"), at(4100)).has_value());
}

}  // namespace
}  // namespace ov::proxyengine
