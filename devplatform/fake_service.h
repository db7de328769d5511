// FakeService: a stand-in for one gRPC service of the platform around us.
//
// A fake derives from FakeServiceOf<generated base>, where the generated base is the
// schema's `<Service>Base` (every method UNIMPLEMENTED), declares one ScriptedMethod per
// method it plays, and overrides each of those methods by forwarding to the
// ScriptedMethod's handler of the method's kind:
//
//   class FakeLockResource final : public FakeServiceOf<lock::LockResourceBase> {
//    public:
//     FakeLockResource() : FakeServiceOf(lock::LockResourcePaths::kService) {}
//     ScriptedMethod<lock::LockRequest, lock::LockResponse> lock{env(),
//         lock::LockResourcePaths::kLock};
//     grpc::ServerUnaryReactor* Lock(grpc::CallbackServerContext* c,
//                                    const lock::LockRequest* q,
//                                    lock::LockResponse* r) override {
//       return lock.Unary(c, q, r);
//     }
//   };
//
// Methods that a fake does not override keep answering UNIMPLEMENTED. A fake is served
// by one FakeServer at a time and must outlive it.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>

#include <string>
#include <string_view>

#include "devplatform/call_record.h"

namespace ov::devplatform {

class FakeServer;

class FakeService {
 public:
  virtual ~FakeService() = default;
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Full name of the gRPC service, "com.orvex.router.v1.system.HealthResource".
  const std::string& full_name() const { return full_name_; }
  // The service that the server registers.
  virtual grpc::Service& grpc_service() = 0;

 protected:
  explicit FakeService(std::string_view full_name) : full_name_(full_name) {}
  // The environment that the fake's ScriptedMethods share; filled by FakeServer::Add.
  const CallEnv* env() const { return &env_; }

 private:
  friend class FakeServer;
  std::string full_name_;
  CallEnv env_;
};

// A fake over the generated callback base `GeneratedBase`.
template <class GeneratedBase>
class FakeServiceOf : public GeneratedBase, public FakeService {
 public:
  grpc::Service& grpc_service() override { return *this; }

 protected:
  explicit FakeServiceOf(std::string_view full_name) : FakeService(full_name) {}
};

}  // namespace ov::devplatform
