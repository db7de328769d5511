/*
 * Builds the registry and health fakes. Each constructor names the gRPC service and builds its
 * ScriptedMethods on the shared env. Each overridden handler forwards the call to its
 * ScriptedMethod's unary handler. Ping is given a reply with message "OK" from the start.
 */
#include "devplatform/router_fakes.h"

namespace ov::devplatform {

namespace {

Reply<system_pb::PingResponse> PingOk() {
  system_pb::PingResponse response;
  response.set_message("OK");
  return Reply<system_pb::PingResponse>::Ok(std::move(response));
}

}  // namespace

// env() points at the CallEnv in the FakeService base, which is built before these members and
// filled in later by FakeServer::Add.
FakeServiceResource::FakeServiceResource()
    : FakeServiceOf(registry_pb::ServiceResourcePaths::kService),
      register_service(env(), registry_pb::ServiceResourcePaths::kRegisterService),
      unregister_service(env(), registry_pb::ServiceResourcePaths::kUnregisterService) {}

grpc::ServerUnaryReactor* FakeServiceResource::RegisterService(
    grpc::CallbackServerContext* context, const registry_pb::RegisterServiceRequest* request,
    registry_pb::RegisterServiceResponse* response) {
  return register_service.Unary(context, request, response);
}

grpc::ServerUnaryReactor* FakeServiceResource::UnregisterService(
    grpc::CallbackServerContext* context, const registry_pb::UnregisterServiceRequest* request,
    registry_pb::UnregisterServiceResponse* response) {
  return unregister_service.Unary(context, request, response);
}

FakeHealthResource::FakeHealthResource()
    : FakeServiceOf(system_pb::HealthResourcePaths::kService),
      ping(env(), system_pb::HealthResourcePaths::kPing, PingOk()) {}

grpc::ServerUnaryReactor* FakeHealthResource::Ping(grpc::CallbackServerContext* context,
                                                   const system_pb::PingRequest* request,
                                                   system_pb::PingResponse* response) {
  return ping.Unary(context, request, response);
}

}  // namespace ov::devplatform
