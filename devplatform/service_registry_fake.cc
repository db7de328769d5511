/*
 * Wires the service registry fake to its ScriptedMethod. The constructor names the service and
 * gives send_heartbeat a default "OK" answer. SendHeartbeat hands every incoming client stream to
 * that method's reactor, which records the messages and answers.
 */
#include "devplatform/service_registry_fake.h"

namespace ov::devplatform {

namespace {

// Passed to send_heartbeat's constructor as the answer used whenever nothing else is scripted.
Reply<serviceregistry_pb::SendHeartbeatResponse> HeartbeatOk() {
  serviceregistry_pb::SendHeartbeatResponse response;
  response.set_message("OK");
  return Reply<serviceregistry_pb::SendHeartbeatResponse>::Ok(std::move(response));
}

}  // namespace

FakeServiceRegistryResource::FakeServiceRegistryResource()
    : FakeServiceOf(serviceregistry_pb::ServiceRegistryResourcePaths::kService),
      send_heartbeat(env(), serviceregistry_pb::ServiceRegistryResourcePaths::kSendHeartbeat,
                     HeartbeatOk()) {}

grpc::ServerReadReactor<serviceregistry_pb::HeartbeatInfo>*
FakeServiceRegistryResource::SendHeartbeat(grpc::CallbackServerContext* context,
                                           serviceregistry_pb::SendHeartbeatResponse* response) {
  return send_heartbeat.ClientStream(context, response);
}

}  // namespace ov::devplatform
