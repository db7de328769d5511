// Test helpers: a programmable upstream HTTP server, a blocking HTTP client, a provider
// that publishes what the test gives it, and an engine fixture over loopback.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proxyengine/engine.h"

namespace ov::proxyengine::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct UpstreamRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // canonical names; last value wins
  std::string body;
  int connection = 0;  // which connection of the upstream carried it
};

struct UpstreamResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close_mid_body = false;  // announce the length, send half, close
  bool never_answer = false;    // read the request, then wait until the upstream stops
};

// A blocking HTTP/1.1 server on 127.0.0.1, one thread per connection, keep-alive.
class TestUpstream {
 public:
  using Fn = std::function<UpstreamResponse(const UpstreamRequest&)>;
  explicit TestUpstream(Fn fn = nullptr);
  ~TestUpstream();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<UpstreamRequest> requests();
  int connections() const { return connections_.load(); }
  void Stop();

 private:
  void Serve(tcp::socket s, int id);
  Fn fn_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_};
  int port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<UpstreamRequest> requests_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

struct ClientResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // canonical names
  int header_fields = 0;                        // fields as received (duplicates count)
  std::string body;
  std::string error;  // transport failure
};

// A keep-alive client connection to 127.0.0.1:port (a failed connect makes every Do
// answer with the error).
class TestClient {
 public:
  explicit TestClient(int port);
  ClientResponse Do(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    const std::string& body = "");
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ctx_;
  tcp::socket socket_{ctx_};
  boost::beast::flat_buffer buf_;
  std::string connect_error_;
};

// One request on a fresh connection.
ClientResponse Get(int port, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {});

// Publishes the configuration the test sets, as provider `name`.
class TestProvider final : public Provider {
 public:
  explicit TestProvider(std::string name) : name_(std::move(name)) {}
  Status Init() override { return Ok(); }
  Status Provide(std::shared_ptr<ConfigChannel> channel, std::shared_ptr<RoutinePool> pool) override;
  void Publish(Configuration config);

 private:
  std::string name_;
  std::mutex mu_;
  std::shared_ptr<ConfigChannel> channel_;
  std::shared_ptr<RoutinePool> pool_;
  std::optional<Configuration> pending_;
};

// Counts applied configurations so that a test can wait for one.
class AppliedCounter {
 public:
  void operator()(const Configuration&) {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits until at least n configurations were applied (bounded: fails after 10 s).
  bool WaitFor(int n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A static configuration with entry points "web" and "api" on free loopback ports.
StaticConfiguration LoopbackStatic();

// A load-balanced service over the URLs.
Service LbService(std::vector<std::string> urls, bool pass_host = false);
Router MakeRouter(std::string rule, std::string service, std::vector<std::string> middlewares = {},
                  std::vector<std::string> entry_points = {"web"}, std::int64_t priority = 0);

// A fixture that runs an engine with a provider through which the test publishes its
// configurations; the engine stops at the end of the test.
class EngineFixture : public ::testing::Test {
 protected:
  // Starts the engine (entry points of LoopbackStatic when `opts` has none, two I/O
  // threads unless set) and waits for its first configuration.
  void StartEngine(EngineOptions opts = {});
  // Publishes `c` and waits until the engine has applied it.
  void Publish(Configuration c);
  void TearDown() override {
    if (engine_) engine_->Stop();
  }

  Context ctx_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<TestProvider> provider_;
  std::shared_ptr<AppliedCounter> applied_;
};

}  // namespace ov::proxyengine::testing
