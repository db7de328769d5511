/*
 * Owns the gRPC server, the delay timer, the call-id counter and the observer that each added fake
 * reaches through its CallEnv. Start builds and binds the server once with the registered fakes.
 * Stop shuts it down with a deadline and waits for it. The destructor stops it with no grace.
 */
#include "devplatform/fake_server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace ov::devplatform {

FakeServer::FakeServer(FakeServerOptions options)
    : options_(std::move(options)),
      timer_(options_.clock != nullptr ? std::make_unique<DelayTimer>(*options_.clock)
                                       : std::make_unique<DelayTimer>()) {}

FakeServer::~FakeServer() { Stop(); }

void FakeServer::Add(FakeService& service) {
  // The fake keeps pointers to members of this server. The observer is read through its pointer,
  // so SetCallObserver still takes effect after Add.
  service.env_ = CallEnv{timer_.get(), &observer_, &next_call_id_};
  services_.push_back(&service);
}

void FakeServer::SetCallObserver(CallObserver observer) { observer_ = std::move(observer); }

Status FakeServer::Start() {
  if (server_ != nullptr) return Unexpected("fake server already started");
  const std::string listen = options_.host + ":" + std::to_string(options_.port);
  int bound = 0;
  grpc::ServerBuilder builder;
  // Without SO_REUSEPORT a second server on a taken port fails instead of sharing it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &bound);
  for (FakeService* service : services_) builder.RegisterService(&service->grpc_service());
  server_ = builder.BuildAndStart();
  // bound stays 0 when the port could not be bound, for instance a taken port with reuse off.
  // server_ is reset so that a later Start is not refused as already started.
  if (server_ == nullptr || bound == 0) {
    server_.reset();
    return Unexpected("cannot listen on " + listen, ErrorKind::kUnavailable);
  }
  port_.store(bound);
  return Ok();
}

std::string FakeServer::address() const { return options_.host + ":" + std::to_string(port()); }

void FakeServer::Stop(std::chrono::nanoseconds grace) {
  if (server_ == nullptr) return;
  server_->Shutdown(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
  server_->Wait();
  server_.reset();
}

std::shared_ptr<grpc::Channel> FakeServer::NewChannel() const {
  return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
}

}  // namespace ov::devplatform
