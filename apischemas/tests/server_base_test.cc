// The generated server bases on a real gRPC server: every method that a server does not
// override answers UNIMPLEMENTED "method <Name> not implemented", whatever its kind, and
// an overridden method is served.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "health_server_base.h"
#include "project_server_base.h"
#include "registry_server_base.h"
#include "serviceregistry_server_base.h"

namespace {

namespace project = com::orvex::access::v1::project;
namespace registry = com::orvex::router::v1::registry;
namespace sr = com::orvex::access::v1::serviceregistry;
namespace sys = com::orvex::router::v1::system;

// Serves Ping only; RegisterService and UnregisterService stay unimplemented.
class PingOnly : public sys::HealthResourceBase {
 public:
  // Fills the response before calling Finish on the context's default reactor, then returns that
  // reactor; in the callback API, returning a finished reactor is how a unary method completes its
  // call.
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context, const sys::PingRequest*,
                                 sys::PingResponse* response) override {
    response->set_message("OK");
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// Each test gets a fresh server that hosts all four services on one port, plus a channel to it.
class ServerBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the operating system pick a free port, and BuildAndStart writes the chosen one
    // into port; the ASSERT_GT below relies on that.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // Services are registered by address, so the members below must outlive server_.
    builder.RegisterService(&registry_);
    builder.RegisterService(&health_);
    builder.RegisterService(&heartbeat_);
    builder.RegisterService(&projects_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }
  // server_ is null when an assertion in SetUp failed, hence the guard before Shutdown.
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // The services are declared before server_ and channel_, so they are destroyed after them, and
  // the server never points at a destroyed service.
  registry::ServiceResourceBase registry_;
  PingOnly health_;
  sr::ServiceRegistryResourceBase heartbeat_;
  project::ProjectResourceBase projects_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServerBaseTest, UnaryMethodsAnswerUnimplementedWithTheirName) {
  auto stub = registry::ServiceResource::NewStub(channel_);
  {
    grpc::ClientContext context;
    registry::RegisterServiceRequest request;
    request.set_service_id("ovmd@a");
    registry::RegisterServiceResponse response;
    grpc::Status status = stub->RegisterService(&context, request, &response);
    // 12 is the numeric value of grpc::StatusCode::UNIMPLEMENTED, which the next block checks by
    // name.
    EXPECT_EQ(status.error_code(), 12);
    EXPECT_EQ(status.error_message(), "method RegisterService not implemented");
  }
  {
    grpc::ClientContext context;
    registry::UnregisterServiceResponse response;
    // An empty request is enough because the base answers without reading the request.
    grpc::Status status = stub->UnregisterService(&context, {}, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method UnregisterService not implemented");
  }
}

// Confirms that overriding one method in a derived base replaces the UNIMPLEMENTED default for
// that method only.
TEST_F(ServerBaseTest, OverriddenMethodIsServed) {
  auto stub = sys::HealthResource::NewStub(channel_);
  grpc::ClientContext context;
  sys::PingResponse response;
  grpc::Status status = stub->Ping(&context, {}, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.message(), "OK");
}

TEST_F(ServerBaseTest, ClientStreamAnswersUnimplementedAfterTheClientSends) {
  auto stub = sr::ServiceRegistryResource::NewStub(channel_);
  grpc::ClientContext context;
  sr::SendHeartbeatResponse response;
  auto writer = stub->SendHeartbeat(&context, &response);
  sr::HeartbeatInfo info;
  info.add_services()->set_service_id("ovmd@a");
  writer->Write(info);  // may fail once the server has finished the call
  writer->WritesDone();
  // The status comes only from Finish, whatever happened to the Write above.
  grpc::Status status = writer->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method SendHeartbeat not implemented");
}

TEST_F(ServerBaseTest, ServerAndBidiStreamsAnswerUnimplemented) {
  auto stub = project::ProjectResource::NewStub(channel_);
  {
    grpc::ClientContext context;
    project::GetProjectsRequest request;
    request.set_project_key("p1");
    auto reader = stub->GetProjects(&context, request);
    project::ProjectsModel message;
    // Read returns false because the server ends the call without sending a message.
    EXPECT_FALSE(reader->Read(&message));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method GetProjects not implemented");
  }
  {
    grpc::ClientContext context;
    // For a bidi stream the client still writes, closes its side and drains reads before Finish
    // reports the status.
    auto stream = stub->OnProjectsUpdate(&context);
    project::OnProjectsAffectedRequest request;
    request.set_messageid("m1");
    stream->Write(request);  // may fail once the server has finished the call
    stream->WritesDone();
    project::AffectedProjectsResponse message;
    // The stream yields no message before the UNIMPLEMENTED status.
    EXPECT_FALSE(stream->Read(&message));
    grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method OnProjectsUpdate not implemented");
  }
}

// Needs no server: the paths are compile-time string_view constants, compared by content with the
// literals. kService is the bare full name, while each method path is "/" + full name + "/" +
// method name.
TEST(ServerBasePaths, FullPathsOfTheMethods) {
  EXPECT_EQ(registry::ServiceResourcePaths::kService, "com.orvex.router.v1.registry.ServiceResource");
  EXPECT_EQ(registry::ServiceResourcePaths::kRegisterService,
            "/com.orvex.router.v1.registry.ServiceResource/RegisterService");
  EXPECT_EQ(sr::ServiceRegistryResourcePaths::kSendHeartbeat,
            "/com.orvex.access.v1.serviceregistry.ServiceRegistryResource/SendHeartbeat");
  EXPECT_EQ(sys::HealthResourcePaths::kPing, "/com.orvex.router.v1.system.HealthResource/Ping");
  EXPECT_EQ(project::ProjectResourcePaths::kOnProjectsUpdate,
            "/com.orvex.access.v1.project.ProjectResource/OnProjectsUpdate");
}

}  // namespace
