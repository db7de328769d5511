// FakeServer: a gRPC server on loopback that serves fakes of the platform's services.
//
// Add the fakes, Start (port 0 picks a free port; port() tells which), point the code
// under test at address(), and Stop. Calls are served by gRPC's callback API: no thread
// per call; scripted delays run on the server's DelayTimer (real time by default, or a
// FakeClock that the test moves with timer().Advance()).
//
// Thread-safety: Add and SetCallObserver before Start, from one thread; port(),
// address(), services() and timer() from any thread; Start and Stop from the owning
// thread. Stop returns after every call has ended, so the fakes may be destroyed then.
#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/error.h"
#include "devplatform/call_record.h"
#include "devplatform/delay_timer.h"
#include "devplatform/fake_service.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace ov::devplatform {

struct FakeServerOptions {
  // Loopback address to listen on.
  std::string host = "127.0.0.1";
  // 0 picks a free port.
  int port = 0;
  // When set, scripted delays pass only when the test calls timer().Advance() (which
  // moves this clock); otherwise they pass in real time.
  FakeClock* clock = nullptr;
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerOptions options = {});
  // Stops at once (cancelling calls in flight) when still running.
  ~FakeServer();

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Serves `service` once started. Before Start; the fake must outlive the server.
  void Add(FakeService& service);
  // Sees every call as it happens (for logging). Before Start.
  void SetCallObserver(CallObserver observer);

  // Binds the port and starts serving. Fails when the port cannot be bound or the
  // server was started before.
  Status Start();
  // The bound port (0 before Start).
  int port() const { return port_.load(); }
  // "host:port" of the bound port.
  std::string address() const;
  // The fakes, in the order they were added.
  const std::vector<FakeService*>& services() const { return services_; }
  DelayTimer& timer() { return *timer_; }

  // Stops taking calls, lets calls in flight end for up to `grace`, then cancels
  // those left (a call waiting on a scripted delay ends with CANCELLED). Returns when
  // every call has ended. Does nothing when not running.
  void Stop(std::chrono::nanoseconds grace = std::chrono::nanoseconds::zero());

  // A new plaintext channel to address(), for tests.
  std::shared_ptr<grpc::Channel> NewChannel() const;

 private:
  FakeServerOptions options_;
  std::unique_ptr<DelayTimer> timer_;
  CallObserver observer_;
  std::atomic<std::uint64_t> next_call_id_{0};
  std::vector<FakeService*> services_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int> port_{0};
};

}  // namespace ov::devplatform
