// Fake of the platform's service registry: the heartbeat stream that the edge router
// sends for the services of its node.
//
// Thread-safety: as ScriptedMethod; the fake adds no state of its own.
#pragma once

#include "devplatform/fake_service.h"
#include "devplatform/scripted_method.h"
#include "serviceregistry_server_base.h"

namespace ov::devplatform {

namespace serviceregistry_pb = ::com::orvex::access::v1::serviceregistry;

// ServiceRegistryResource: SendHeartbeat records every HeartbeatInfo of the stream and
// answers once, when the client ends its stream, with message "OK", unless scripted
// otherwise (a delay before the answer tests the client's close time-out; a failure
// status a refused heartbeat).
class FakeServiceRegistryResource final
    : public FakeServiceOf<serviceregistry_pb::ServiceRegistryResourceBase> {
 public:
  FakeServiceRegistryResource();

  ScriptedMethod<serviceregistry_pb::HeartbeatInfo, serviceregistry_pb::SendHeartbeatResponse>
      send_heartbeat;

  grpc::ServerReadReactor<serviceregistry_pb::HeartbeatInfo>* SendHeartbeat(
      grpc::CallbackServerContext* context,
      serviceregistry_pb::SendHeartbeatResponse* response) override;
};

}  // namespace ov::devplatform
