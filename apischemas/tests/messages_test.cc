// Wire behaviour of the generated messages that callers rely on: round trips, zero
// values of absent messages, enumeration numbers without a name.
#include <gtest/gtest.h>

#include "apischemas/enum_name.h"
#include "registry.pb.h"
#include "serviceregistry.pb.h"

namespace {

namespace registry = com::orvex::router::v1::registry;
namespace sr = com::orvex::access::v1::serviceregistry;

TEST(Messages, RegistrationRoundTrip) {
  registry::RegisterServiceRequest request;
  request.set_service_id("ovevt@1");
  request.set_node_id("node-1");
  auto* http = request.add_endpoints();
  http->set_port(8086);
  http->set_protocol(registry::HTTP1);
  auto* path = http->add_paths();
  path->set_match("/event/(.*)");
  path->set_replace("/$1");
  http->add_excludedpaths("/event/internal/.*");
  request.mutable_health_check_endpoint()->set_path("/api/v1/system/readiness");

  std::string wire;
  ASSERT_TRUE(request.SerializeToString(&wire));
  registry::RegisterServiceRequest back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.SerializeAsString(), wire);
  EXPECT_EQ(back.endpoints(0).paths(0).replace(), "/$1");
  EXPECT_EQ(back.endpoints(0).excludedpaths(0), "/event/internal/.*");
  EXPECT_TRUE(back.has_health_check_endpoint());
  EXPECT_EQ(back.health_check_endpoint().port(), 0);
  // An absent message reads as its zero value.
  EXPECT_FALSE(back.has_node_status_endpoint());
  EXPECT_EQ(back.node_status_endpoint().path(), "");
}

TEST(Messages, UnknownEnumNumberSurvivesAndPrintsInDecimal) {
  registry::LocalEndpoint endpoint;
  endpoint.set_protocol(static_cast<registry::EndpointProtocol>(3));
  registry::LocalEndpoint back;
  ASSERT_TRUE(back.ParseFromString(endpoint.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.protocol()), 3);

  struct Case {
    int number;
    const char* name;
  };
  for (const Case& c : {Case{0, "ENDPOINT_PROTOCOL_UNSPECIFIED"}, Case{1, "HTTP1"},
                        Case{2, "HTTP2"}, Case{3, "3"}, Case{-7, "-7"}}) {
    EXPECT_EQ(ov::apischemas::EnumName(static_cast<registry::EndpointProtocol>(c.number)), c.name);
  }
  EXPECT_EQ(ov::apischemas::EnumName(sr::UNHEALTHY_PEER), "UNHEALTHY_PEER");
  EXPECT_EQ(ov::apischemas::EnumName(sr::ServiceState_descriptor(), 2147483647), "2147483647");
  EXPECT_EQ(ov::apischemas::EnumName(nullptr, 5), "5");
}

}  // namespace
