// The reverse-proxy engine as a plain reverse proxy for load tests
// (bench/proxy_vs_nginx_haproxy.sh): one entry point, every path to one upstream over
// keep-alive connections, no access log, no metrics.
//
//   proxen_bench_server --listen 127.0.0.1:18081 --upstream http://127.0.0.1:18080 --threads 2
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proxyengine/engine.h"

namespace {

using namespace ov::proxyengine;  // NOLINT

// Hands the engine one fixed configuration, once, and never sends another.
class FixedProvider final : public Provider {
 public:
  explicit FixedProvider(Configuration c) : config_(std::move(c)) {}
  ov::Status Init() override { return ov::Ok(); }
  // Provide returns at once; the send runs on a pool routine, and the message is captured by value
  // so the configuration outlives this call.
  ov::Status Provide(std::shared_ptr<ConfigChannel> channel, std::shared_ptr<RoutinePool> pool) override {
    Message m{"bench", config_};
    pool->Go([channel, m](const ov::Context& ctx) { channel->Send(ctx, m); });
    return ov::Ok();
  }

 private:
  Configuration config_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:18081";
  std::string upstream = "http://127.0.0.1:18080";
  std::size_t threads = 2;
  // Arguments are read as key and value pairs: a trailing key without a value and any unknown key
  // are ignored, and a non-numeric thread count parses as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--listen") listen = argv[i + 1];
    else if (k == "--upstream") upstream = argv[i + 1];
    else if (k == "--threads") threads = std::strtoul(argv[i + 1], nullptr, 10);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

  EngineOptions opts;
  // The entry point name "web" must match the router's entry_points below, or no request is
  // routed.
  opts.static_config.entry_points["web"].address = listen;
  opts.static_config.entry_points["web"].transport.life_cycle.grace_time_out = std::chrono::seconds(1);
  opts.io_threads = threads;
  // Engine::New returns a result; on failure its message is printed and the program exits with 1.
  auto engine = Engine::New(std::move(opts));
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message().c_str());
    return 1;
  }
  Configuration c;
  auto& h = c.http.emplace();
  // The service name "upstream" is the one the router's service field names.
  auto& lb = h.services["upstream"].load_balancer.emplace();
  lb.servers.emplace_back().url = upstream;
  lb.pass_host_header = false;
  // With a single server, weighted round robin sends every request to it.
  lb.strategy = "wrr";
  lb.response_forwarding.emplace().flush_interval = std::chrono::milliseconds(100);
  auto& r = h.routers["all"];
  // A prefix of "/" matches every path.
  r.rule = "PathPrefix(`/`)";
  r.service = "upstream";
  r.entry_points = {"web"};
  (void)(*engine)->AddProvider(std::make_shared<FixedProvider>(c));
  (*engine)->Start(ov::Context());
  // The engine runs until SIGINT or SIGTERM arrives, then Stop is called.
  int sig = 0;
  sigwait(&set, &sig);
  (*engine)->Stop();
  return 0;
}
