/*
 * Loopback helpers for the engine tests. TestUpstream accepts connections on a kernel-chosen port
 * and serves each one on its own thread; every parsed request is recorded under mu_ before the
 * test's function decides the reply. TestClient sends one request and reads one response per Do
 * over a single connection that it keeps open. TestProvider hands published configurations to the
 * engine's pool. EngineFixture wires a new engine to such a provider and an AppliedCounter, then
 * blocks until each configuration is applied.
 */
#include "proxyengine/tests/test_util.h"

#include <chrono>

namespace ov::proxyengine::testing {

// With no function given, the upstream echoes the target: a request for "/a" gets status 200 and
// body "upstream:/a".
TestUpstream::TestUpstream(Fn fn) : fn_(std::move(fn)) {
  if (!fn_) {
    fn_ = [](const UpstreamRequest& r) {
      UpstreamResponse resp;
      resp.body = "upstream:" + r.target;
      return resp;
    };
  }
  // Port 0 lets the OS pick a free port; it is read back below so that url() and Stop's wake-up
  // connect use the real one.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] {
    int id = 0;
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket s(ctx_);
      acceptor_.accept(s, ec);
      // The wake-up connection from Stop arrives with stopping_ already set, so it is dropped
      // rather than served.
      if (ec || stopping_) break;
      ++connections_;
      std::lock_guard lock(mu_);
      // Connection ids start at 1. threads_ is guarded because Stop swaps it out from another
      // thread.
      threads_.emplace_back([this, sock = std::move(s), n = ++id]() mutable { Serve(std::move(sock), n); });
    }
  });
}

TestUpstream::~TestUpstream() { Stop(); }

void TestUpstream::Stop() {
  // exchange makes Stop run once: a later call, such as the destructor's after an explicit Stop,
  // returns at once.
  if (stopping_.exchange(true)) return;
  boost::system::error_code ec;
  acceptor_.close(ec);
  // Wake the accept call.
  {
    asio::io_context c;
    tcp::socket s(c);
    // Connecting to our own port makes a blocking accept return. Its error is ignored because the
    // accept may already have failed on the closed acceptor.
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  }
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Shutting down every socket unblocks the reads in Serve, including a never_answer wait. The
    // threads are joined outside the lock because Serve takes mu_ to record requests.
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<UpstreamRequest> TestUpstream::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestUpstream::Serve(tcp::socket s, int id) {
  // Shared so that Stop can shut the socket down through sockets_ while Serve still uses it.
  auto sock = std::make_shared<tcp::socket>(std::move(s));
  {
    std::lock_guard lock(mu_);
    sockets_.push_back(sock);
  }
  // The buffer lives across requests because a read may pull in bytes of the next request on the
  // connection.
  boost::beast::flat_buffer buf;
  while (!stopping_) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*sock, buf, req, ec);
    if (ec) return;
    UpstreamRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers[CanonicalHeaderKey(std::string(f.name_string()))] = std::string(f.value());
    r.body = req.body();
    r.connection = id;
    {
      std::lock_guard lock(mu_);
      // Recorded before fn_ runs, so requests() shows it even when no response is ever sent.
      requests_.push_back(r);
    }
    UpstreamResponse resp = fn_(r);
    if (resp.never_answer) {
      char c;
      sock->read_some(asio::buffer(&c, 1), ec);  // until the peer or Stop closes it
      return;
    }
    if (resp.close_mid_body) {
      // Example: body "abcd" announces Content-Length 4, sends "ab", then closes. The reason
      // phrase is "OK" whatever the status.
      std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " OK\r\nContent-Length: " +
                         std::to_string(resp.body.size()) + "\r\n\r\n" +
                         resp.body.substr(0, resp.body.size() / 2);
      asio::write(*sock, asio::buffer(head), ec);
      sock->close(ec);
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(resp.status), req.version()};
    for (auto& [k, v] : resp.headers) res.set(k, v);
    res.body() = resp.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(*sock, res, ec);
    // The connection ends after a failed write or when the client did not ask for keep-alive,
    // which the response echoed.
    if (ec || !req.keep_alive()) return;
  }
}

TestClient::TestClient(int port) {
  boost::system::error_code ec;
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) connect_error_ = ec.message();
}

ClientResponse TestClient::Do(const std::string& method, const std::string& target,
                              std::vector<std::pair<std::string, std::string>> headers,
                              const std::string& body) {
  ClientResponse out;
  if (!connect_error_.empty()) {
    out.error = connect_error_;
    return out;
  }
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  // Setting the method text again keeps methods that string_to_verb does not know.
  req.method_string(method);
  // A body and Content-Length are sent only when there is a body or the method is POST or PUT. An
  // empty POST thus carries Content-Length: 0, while a plain GET carries none.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  boost::system::error_code ec;
  http::write(socket_, req, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  http::response_parser<http::string_body> parser;
  // 64 MiB, above Beast's default body limit, so that large responses can be read whole.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response announces a length but has no body; without skip, the read would wait for that
  // body.
  if (method == "HEAD") parser.skip(true);
  // buf_ is a member so that bytes read past this response are kept for the next Do.
  http::read(socket_, buf_, parser, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& f : res) {
    out.headers[CanonicalHeaderKey(std::string(f.name_string()))] = std::string(f.value());
    // Duplicate fields collapse in the map but are each counted here.
    ++out.header_fields;
  }
  out.body = res.body();
  return out;
}

ClientResponse Get(int port, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers) {
  TestClient c(port);
  return c.Do("GET", target, std::move(headers));
}

Status TestProvider::Provide(std::shared_ptr<ConfigChannel> channel, std::shared_ptr<RoutinePool> pool) {
  std::lock_guard lock(mu_);
  channel_ = std::move(channel);
  pool_ = std::move(pool);
  // A configuration published before Provide is delivered now that there is a pool and a channel.
  if (pending_) {
    auto msg = Message{name_, *pending_};
    auto ch = channel_;
    pool_->Go([ch, msg](const Context& ctx) { ch->Send(ctx, msg); });
  }
  return Ok();
}

void TestProvider::Publish(Configuration config) {
  std::lock_guard lock(mu_);
  // Kept even after it is sent, so that a later Provide redelivers the latest configuration.
  pending_ = config;
  if (!pool_) return;
  auto msg = Message{name_, std::move(config)};
  auto ch = channel_;
  pool_->Go([ch, msg](const Context& ctx) { ch->Send(ctx, msg); });
}

bool AppliedCounter::WaitFor(int n) {
  std::unique_lock lock(mu_);
  // Returns false when 10 seconds pass without n applies.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
}

StaticConfiguration LoopbackStatic() {
  StaticConfiguration c;
  for (const char* name : {"web", "api"}) {
    auto& ep = c.entry_points[name];
    ep.address = "127.0.0.1:0";
    ep.forwarded_headers.insecure = true;
    ep.transport.life_cycle.grace_time_out = std::chrono::seconds(5);
  }
  // A 1 ns throttle lets consecutive publishes through without delay.
  c.providers.emplace().providers_throttle_duration = std::chrono::nanoseconds(1);
  c.api.emplace();
  c.ping.emplace().entry_point = "api";
  return c;
}

Service LbService(std::vector<std::string> urls, bool pass_host) {
  Service s;
  auto& lb = s.load_balancer.emplace();
  for (auto& u : urls) lb.servers.emplace_back().url = u;
  lb.pass_host_header = pass_host;
  lb.strategy = "wrr";
  lb.response_forwarding.emplace().flush_interval = std::chrono::milliseconds(100);
  return s;
}

Router MakeRouter(std::string rule, std::string service, std::vector<std::string> middlewares,
                  std::vector<std::string> entry_points, std::int64_t priority) {
  Router r;
  r.rule = std::move(rule);
  r.service = std::move(service);
  r.middlewares = std::move(middlewares);
  r.entry_points = std::move(entry_points);
  r.priority = priority;
  r.observability.emplace().metrics = true;
  return r;
}

void EngineFixture::StartEngine(EngineOptions opts) {
  if (opts.static_config.entry_points.empty()) opts.static_config = LoopbackStatic();
  if (opts.io_threads == 0) opts.io_threads = 2;
  auto e = Engine::New(std::move(opts));
  // On failure, ASSERT_TRUE returns from this function, leaving engine_ null so that TearDown
  // skips Stop.
  ASSERT_TRUE(e) << e.error().message();
  engine_ = std::move(*e);
  provider_ = std::make_shared<TestProvider>("test");
  ASSERT_TRUE(engine_->AddProvider(provider_));
  applied_ = std::make_shared<AppliedCounter>();
  engine_->AddConfigListener([counter = applied_](const Configuration& c) { (*counter)(c); });
  engine_->Start(ctx_);
  ASSERT_TRUE(applied_->WaitFor(1));  // the internal provider's configuration
}

void EngineFixture::Publish(Configuration c) {
  // The count is read before publishing so that the wait targets the next apply. Publishing a set
  // equal to the one already applied is skipped by the watcher, and this wait then fails after the
  // timeout.
  int n = applied_->count();
  provider_->Publish(std::move(c));
  ASSERT_TRUE(applied_->WaitFor(n + 1));
}

}  // namespace ov::proxyengine::testing
