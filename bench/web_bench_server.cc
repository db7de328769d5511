// The server that bench/web_vs_nginx.sh loads: a small GET answered through one
// middleware, on keep-alive connections.
//
//   web_bench_server --port 18080 --threads 2
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commons/pkg/web/web.h"

namespace {

// Counts requests and tags the answer, as a service's request middleware would.
ov::web::Middleware CountingMiddleware(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  return [counter](ov::web::Request&, ov::web::ResponseWriter& w,
                   ov::web::Next next) -> ov::web::Task<> {
    counter->fetch_add(1, std::memory_order_relaxed);
    w.Header().Set("X-Served-By", "ov-web");
    co_await next();
  };
}

}  // namespace

int main(int argc, char** argv) {
  ov::web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 18080;
  options.io_threads = 1;
  options.worker_threads = 1;
  options.name = "bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) options.port = std::uint16_t(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0) options.io_threads = std::size_t(std::atoi(argv[i + 1]));
  }
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto router = std::make_shared<ov::web::Router>();
  router->Use(CountingMiddleware(counter));
  router->GET("/", [](ov::web::Request&, ov::web::ResponseWriter& w) -> ov::web::Task<> {
    w.String(200, "Hello, World!");
    co_return;
  });

  // Stop cleanly on SIGINT/SIGTERM: block them here and wait for one below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ov::web::Server server(options, router);
  if (auto s = server.Start(); !s) {
    std::fprintf(stderr, "web_bench_server: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s with %zu I/O threads\n", server.address().String().c_str(),
              options.io_threads);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.Close();
  std::printf("served %llu requests\n", static_cast<unsigned long long>(counter->load()));
  return 0;
}
