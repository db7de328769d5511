// The gRPC upstream of bench/proxyengine_h2.sh: the test Echo service on the callback
// API (unary calls answered inline), on 127.0.0.1:<port>.
//
//   grpc_echo_server <port>
#include <grpcpp/grpcpp.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "echo.grpc.pb.h"

namespace {

// Answers each unary Echo call by copying the request text into the reply.
class EchoService final : public ovtest::echo::Echo::CallbackService {
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* ctx, const ovtest::echo::EchoRequest* req,
                                  ovtest::echo::EchoReply* rep) override {
    rep->set_text(req->text());
    // The context's default reactor is finished with OK before it is returned, so the call
    // completes without a reactor class of its own.
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  // SIGINT and SIGTERM are blocked before the server starts, so gRPC's threads inherit the mask
  // and only the sigwait below takes the signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  EchoService service;
  grpc::ServerBuilder b;
  b.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  // A null server means the port could not be bound; the exit status is then 1.
  if (!server) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown();
  return 0;
}
