// The fakes of the router's registration and health API and of the service registry's
// heartbeat stream, through the generated client stubs.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "devplatform/fake_server.h"
#include "devplatform/router_fakes.h"
#include "devplatform/service_registry_fake.h"

namespace ov::devplatform {
namespace {

using namespace std::chrono_literals;

// One FakeServer carries all three fakes; the three stubs share one channel to it.
class PlatformFakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ServesTheFullServiceNames expects services() to list the fakes in this same order.
    server_.Add(registry_);
    server_.Add(health_);
    server_.Add(heartbeats_);
    ASSERT_TRUE(server_.Start());
    auto channel = server_.NewChannel();
    registry_stub_ = registry_pb::ServiceResource::NewStub(channel);
    health_stub_ = system_pb::HealthResource::NewStub(channel);
    heartbeat_stub_ = serviceregistry_pb::ServiceRegistryResource::NewStub(channel);
  }

  // Marks each id HEALTHY; an empty list gives a heartbeat with no services.
  static serviceregistry_pb::HeartbeatInfo Heartbeat(std::vector<std::string> service_ids) {
    serviceregistry_pb::HeartbeatInfo info;
    for (const auto& id : service_ids) {
      auto* service = info.add_services();
      service->set_service_id(id);
      service->set_state(serviceregistry_pb::HEALTHY);
    }
    return info;
  }

  // Sends `beats` on one stream with the router's metadata; returns the call's end.
  std::pair<grpc::Status, std::string> SendHeartbeats(
      grpc::ClientContext& context, const std::vector<serviceregistry_pb::HeartbeatInfo>& beats) {
    // Metadata must be added before SendHeartbeat starts the call, since it goes out with the
    // call's start.
    context.AddMetadata("authorization", "Bearer router-token");
    context.AddMetadata("x-orvex-tenant-id", "tenant-7");
    serviceregistry_pb::SendHeartbeatResponse response;
    auto writer = heartbeat_stub_->SendHeartbeat(&context, &response);
    for (const auto& beat : beats) writer->Write(beat);
    // The fake answers only once the client ends its stream. Finish then blocks until that answer
    // arrives.
    writer->WritesDone();
    grpc::Status status = writer->Finish();
    return {status, response.message()};
  }

  // Members are destroyed in reverse order, so server_ goes before the fakes and the clock it was
  // given. The stubs go first.
  FakeClock clock_;
  FakeServiceResource registry_;
  FakeHealthResource health_;
  FakeServiceRegistryResource heartbeats_;
  // With the fake clock, scripted delays wait on server_.timer() until a test advances it.
  FakeServer server_{{.clock = &clock_}};
  std::unique_ptr<registry_pb::ServiceResource::Stub> registry_stub_;
  std::unique_ptr<system_pb::HealthResource::Stub> health_stub_;
  std::unique_ptr<serviceregistry_pb::ServiceRegistryResource::Stub> heartbeat_stub_;
};

TEST_F(PlatformFakesTest, ServesTheFullServiceNames) {
  std::vector<std::string> names;
  for (const FakeService* service : server_.services()) names.push_back(service->full_name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "com.orvex.router.v1.registry.ServiceResource",
                       "com.orvex.router.v1.system.HealthResource",
                       "com.orvex.access.v1.serviceregistry.ServiceRegistryResource"}));
}

TEST_F(PlatformFakesTest, RegistrationsAreRecordedAndAnsweredAsScripted) {
  registry_pb::RegisterServiceRequest request;
  request.set_service_id("ovmd@01hqz5k4y3c2x1w0v9t8s7r6q5");
  request.set_node_id("node-1");
  auto* endpoint = request.add_endpoints();
  endpoint->set_port(8086);
  endpoint->set_protocol(registry_pb::HTTP1);
  endpoint->add_paths()->set_match("/metadata/(.*)");

  // Only one reply is scripted: the first call gets INVALID_ARGUMENT, and the second finds the
  // script empty and gets OK.
  registry_.register_service.Push(
      Reply<registry_pb::RegisterServiceResponse>::Fail(grpc::StatusCode::INVALID_ARGUMENT,
                                                        "empty node id"));
  for (grpc::StatusCode want : {grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::OK}) {
    grpc::ClientContext context;
    registry_pb::RegisterServiceResponse response;
    EXPECT_EQ(registry_stub_->RegisterService(&context, request, &response).error_code(), want);
  }
  registry_pb::UnregisterServiceRequest unregister;
  unregister.set_service_id(request.service_id());
  unregister.set_node_id("node-1");
  grpc::ClientContext context;
  registry_pb::UnregisterServiceResponse response;
  EXPECT_TRUE(registry_stub_->UnregisterService(&context, unregister, &response).ok());

  // The failed registration is recorded too, so index 1 is the second call.
  auto registrations = registry_.register_service.Requests();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].endpoints(0).paths(0).match(), "/metadata/(.*)");
  ASSERT_EQ(registry_.unregister_service.Requests().size(), 1u);
  EXPECT_EQ(registry_.unregister_service.Requests()[0].node_id(), "node-1");
}

TEST_F(PlatformFakesTest, PingAnswersOk) {
  grpc::ClientContext context;
  system_pb::PingResponse response;
  ASSERT_TRUE(health_stub_->Ping(&context, {}, &response).ok());
  EXPECT_EQ(response.message(), "OK");
}

TEST_F(PlatformFakesTest, HeartbeatStreamIsRecordedWithItsMetadataAndAnsweredAtItsEnd) {
  grpc::ClientContext context;
  auto [status, message] = SendHeartbeats(
      context, {Heartbeat({"ovmd@a", "ovevt@b"}), Heartbeat({}), Heartbeat({"ovob@c"})});
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(message, "OK");

  auto call = heartbeats_.send_heartbeat.CallAt(0);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->method,
            "/com.orvex.access.v1.serviceregistry.ServiceRegistryResource/SendHeartbeat");
  EXPECT_EQ(call->Header("authorization"), "Bearer router-token");
  // The header was sent in lower case and is looked up in mixed case, so lookup ignores case.
  EXPECT_EQ(call->Header("X-Orvex-Tenant-Id"), "tenant-7");
  EXPECT_TRUE(call->client_done);
  ASSERT_EQ(call->requests.size(), 3u);
  EXPECT_EQ(call->requests[0].services(1).service_id(), "ovevt@b");
  EXPECT_EQ(call->requests[1].services_size(), 0);
  EXPECT_EQ(call->requests[2].services(0).service_id(), "ovob@c");
}

TEST_F(PlatformFakesTest, HeartbeatAnswerWaitsForItsDelayOrFails) {
  using HeartbeatReply = Reply<serviceregistry_pb::SendHeartbeatResponse>;
  heartbeats_.send_heartbeat.Push(
      HeartbeatReply::Fail(grpc::StatusCode::UNAVAILABLE, "registry down").Delayed(3s));
  // SendHeartbeats blocks until the answer arrives, so it runs on another thread while this one
  // moves the fake clock.
  auto sent = std::async(std::launch::async, [this] {
    grpc::ClientContext context;
    return SendHeartbeats(context, {Heartbeat({"ovmd@a"})});
  });
  // Waits until the delayed answer is armed on the timer; advancing before that could leave the
  // delay unstarted.
  ASSERT_TRUE(server_.timer().WaitForPending(1, kDefaultWait));
  server_.timer().Advance(2s);
  // After 2 s of the 3 s delay no answer has come; one more second reaches 3 s and releases the
  // failure.
  EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout);
  server_.timer().Advance(1s);
  auto [status, message] = sent.get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "registry down");
}

}  // namespace
}  // namespace ov::devplatform
