// Fakes of the edge router's own gRPC API: the registration service and the health
// ping, for testing the services that register with the router.
//
// Thread-safety: as ScriptedMethod; the fakes add no state of their own.
#pragma once

#include "devplatform/fake_service.h"
#include "devplatform/scripted_method.h"
#include "health_server_base.h"
#include "registry_server_base.h"

namespace ov::devplatform {

namespace registry_pb = ::com::orvex::router::v1::registry;
namespace system_pb = ::com::orvex::router::v1::system;

// ServiceResource: records every registration and unregistration and answers OK,
// unless scripted otherwise. It does not check registrations as the router does.
class FakeServiceResource final : public FakeServiceOf<registry_pb::ServiceResourceBase> {
 public:
  FakeServiceResource();

  ScriptedMethod<registry_pb::RegisterServiceRequest, registry_pb::RegisterServiceResponse>
      register_service;
  ScriptedMethod<registry_pb::UnregisterServiceRequest, registry_pb::UnregisterServiceResponse>
      unregister_service;

  grpc::ServerUnaryReactor* RegisterService(
      grpc::CallbackServerContext* context, const registry_pb::RegisterServiceRequest* request,
      registry_pb::RegisterServiceResponse* response) override;
  grpc::ServerUnaryReactor* UnregisterService(
      grpc::CallbackServerContext* context, const registry_pb::UnregisterServiceRequest* request,
      registry_pb::UnregisterServiceResponse* response) override;
};

// HealthResource: Ping answers message "OK", unless scripted otherwise.
class FakeHealthResource final : public FakeServiceOf<system_pb::HealthResourceBase> {
 public:
  FakeHealthResource();

  ScriptedMethod<system_pb::PingRequest, system_pb::PingResponse> ping;

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context,
                                 const system_pb::PingRequest* request,
                                 system_pb::PingResponse* response) override;
};

}  // namespace ov::devplatform
