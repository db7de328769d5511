// Wire behaviour of the generated messages that callers rely on: presence of wrapper
// fields, oneofs, maps, packed enumerations, unknown and reserved field numbers, JSON
// names, and enumeration numbers without a name.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

#include "apischemas/enum_name.h"
#include "authentication.pb.h"
#include "platform_config.pb.h"
#include "project.pb.h"
#include "registry.pb.h"
#include "role.pb.h"
#include "serviceregistry.pb.h"
#include "token.pb.h"

namespace {

namespace auth = com::orvex::access::v1::authentication;
namespace config = com::orvex::access::v1::config;
namespace project = com::orvex::access::v1::project;
namespace registry = com::orvex::router::v1::registry;
namespace role = com::orvex::access::v1::role;
namespace sr = com::orvex::access::v1::serviceregistry;
namespace token = com::orvex::access::v1::token;

// Serializes the message, parses the bytes into a fresh copy, and checks that serializing the copy
// again gives the same bytes, so each test sees what a peer would decode. The checks use EXPECT
// rather than ASSERT because gtest's ASSERT macros can only return from void functions. If parsing
// fails, the partly filled copy is still returned.
template <class M>
M RoundTrip(const M& message) {
  std::string wire;
  EXPECT_TRUE(message.SerializeToString(&wire));
  M back;
  EXPECT_TRUE(back.ParseFromString(wire));
  // Comparing whole byte strings also covers unknown fields, which the parsed copy must write back
  // unchanged.
  EXPECT_EQ(back.SerializeAsString(), wire);
  return back;
}

// Builds a registration with one HTTP1 endpoint that has a rewrite rule and an excluded path, and
// checks that the nested repeated fields survive the wire.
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
  // Setting only the path is enough to make health_check_endpoint present, so after the round trip
  // has_ is true while port still reads 0.
  request.mutable_health_check_endpoint()->set_path("/api/v1/system/readiness");

  const auto back = RoundTrip(request);
  EXPECT_EQ(back.endpoints(0).paths(0).replace(), "/$1");
  EXPECT_EQ(back.endpoints(0).excludedpaths(0), "/event/internal/.*");
  EXPECT_TRUE(back.has_health_check_endpoint());
  EXPECT_EQ(back.health_check_endpoint().port(), 0);
  // An absent message reads as its zero value.
  EXPECT_FALSE(back.has_node_status_endpoint());
  EXPECT_EQ(back.node_status_endpoint().path(), "");
}

// Wrapper fields such as Int64Value and StringValue carry presence, so a wrapper that holds its
// zero value must stay distinguishable from an absent one after the wire.
TEST(Messages, WrapperPresenceSurvivesTheWire) {
  token::TokenCreateRefreshRequest request;
  request.set_grant_type("client_credentials");
  request.mutable_expires_in()->set_value(0);  // present, holding 0
  request.mutable_audience()->set_value("");   // present, holding the empty text
  const auto back = RoundTrip(request);
  EXPECT_TRUE(back.has_expires_in());
  EXPECT_EQ(back.expires_in().value(), 0);
  EXPECT_TRUE(back.has_audience());
  // Wrappers that were never touched stay absent, and reading one yields the default instance, so
  // username().value() is empty rather than an error.
  EXPECT_FALSE(back.has_username());
  EXPECT_FALSE(back.has_refresh_token());
  EXPECT_EQ(back.username().value(), "");

  // A response with only access_token set must not gain the optional refresh or reference token on
  // the way back.
  token::CreatedTokenResponse response;
  response.set_access_token("t");
  const auto answer = RoundTrip(response);
  EXPECT_FALSE(answer.has_refresh_token());
  EXPECT_FALSE(answer.has_reference_token());
}

// Checks that setting a second oneof member clears the first, that a member holding its zero value
// still selects its case, and that two oneofs in one message do not affect each other.
TEST(Messages, OneofsKeepTheirMember) {
  auth::AuthenticateRequest request;
  request.mutable_usercredentials()->set_username("admin");
  request.mutable_mtls()->set_certificate("-----BEGIN CERTIFICATE-----");  // replaces it
  auto back = RoundTrip(request);
  EXPECT_EQ(back.AuthMethods_case(), auth::AuthenticateRequest::kMtls);
  EXPECT_FALSE(back.has_usercredentials());
  EXPECT_EQ(back.mtls().certificate(), "-----BEGIN CERTIFICATE-----");

  config::GetFeatureFlagRequest flag;
  flag.set_key("feature");
  flag.set_default_int_value(0);  // a member set to its zero value is still set
  const auto flag_back = RoundTrip(flag);
  EXPECT_EQ(flag_back.DefaultValue_case(), config::GetFeatureFlagRequest::kDefaultIntValue);
  EXPECT_FALSE(flag_back.has_options());

  project::IsMemberRequest member;  // two oneofs in one message
  member.set_project_key("p1");
  member.mutable_group()->set_name("readers");
  const auto member_back = RoundTrip(member);
  // project_key is field 4 yet shares the ProjectIdentifier oneof with field 1, so oneof
  // membership does not follow field-number order.
  EXPECT_EQ(member_back.ProjectIdentifier_case(), project::IsMemberRequest::kProjectKey);
  EXPECT_EQ(member_back.ProjectMemberParam_case(), project::IsMemberRequest::kGroup);
}

// Covers maps whose values are messages, a map nested inside a map value (environments'
// custom_data), map values of the RoleModel type from the imported role schema, and a deprecated
// field.
TEST(Messages, ProjectMapsAndRolesRoundTrip) {
  project::ProjectModel model;
  model.set_project_key("p1");
  (*model.mutable_users())["alice"].add_roles("Project Admin");
  auto& repo = (*model.mutable_resources())["repo"];
  auto* entity = repo.add_resources();
  entity->set_resource_name("p1-libs");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  entity->set_shared_read_only(true);  // deprecated, still written and read
#pragma GCC diagnostic pop
  auto& dev = (*model.mutable_roles())["Developer"];
  dev.set_name("Developer");
  dev.add_actions(role::READ_REPOSITORY);
  dev.add_actions(role::DELETE_VIRTUAL_REPO);
  dev.add_environments("DEV");
  (*(*model.mutable_environments())["DEV"].mutable_custom_data())["k"] = "v";

  const auto back = RoundTrip(model);
  // at() throws std::out_of_range when a key is missing, and gtest reports that as a failure of
  // this test instead of crashing the run.
  EXPECT_EQ(back.users().at("alice").roles(0), "Project Admin");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_TRUE(back.resources().at("repo").resources(0).shared_read_only());
#pragma GCC diagnostic pop
  // Repeated enumerations keep the order in which they were added, so index 1 is the second action
  // added.
  EXPECT_EQ(back.roles().at("Developer").actions(1), role::DELETE_VIRTUAL_REPO);
  EXPECT_EQ(back.environments().at("DEV").custom_data().at("k"), "v");
}

// Proto3 packs repeated enumerations by default, so the three actions are written as one
// length-delimited field rather than as three separately tagged values.
TEST(Messages, RoleActionsAreWrittenPacked) {
  role::RoleModel model;
  model.add_actions(role::READ_REPOSITORY);    // 1
  model.add_actions(role::WATCHES_SECURITY);   // 28
  model.add_actions(role::DELETE_VIRTUAL_REPO);  // 79
  // Field 3, wire type 2 (length-delimited), 3 bytes of varints.
  EXPECT_EQ(model.SerializeAsString(), std::string("\x1a\x03\x01\x1c\x4f", 5));
}

// Checks that numbers the schema does not list, a reserved field number and an unlisted
// enumeration value, are kept rather than dropped.
TEST(Messages, ReservedAndUnknownNumbersAreCarried) {
  // Field 14 is reserved in ProjectModel: a peer's value there stays an unknown field
  // and is written back unchanged.
  const std::string wire = std::string("\x4a\x02p1", 4) + std::string("\x70\x01", 2);
  project::ProjectModel model;
  ASSERT_TRUE(model.ParseFromString(wire));
  EXPECT_EQ(model.project_key(), "p1");
  // Equality with the input bytes shows that the reserved field's value was kept as an unknown
  // field and written out again.
  EXPECT_EQ(model.SerializeAsString(), wire);

  // An enumeration number beyond the listed values is kept as that number.
  project::AffectedProjectsResponse change;
  // Proto3 enumerations are open, so the cast value is stored and written as 42 rather than being
  // replaced by UNSPECIFIED.
  change.set_entity_type(static_cast<project::ProjectUpdateType>(42));
  EXPECT_EQ(static_cast<int>(RoundTrip(change).entity_type()), 42);
}

// Checks the JSON names protoc derives: snake_case becomes lowerCamelCase, while names already in
// camel case, including one that starts with a capital letter, stay as they are.
TEST(Messages, JsonNames) {
  struct Case {
    const google::protobuf::Descriptor* message;
    const char* field;
    const char* json;
  };
  for (const Case& c : {
           Case{registry::LocalEndpoint::descriptor(), "excludedPaths", "excludedPaths"},
           Case{registry::RegisterServiceRequest::descriptor(), "health_check_endpoint",
                "healthCheckEndpoint"},
           Case{sr::ServiceInfo::descriptor(), "availability_zone_id", "availabilityZoneId"},
           Case{auth::AuthenticateRequest::descriptor(), "TokenVerifyRequest", "TokenVerifyRequest"},
           Case{auth::TokenVerifyRequest::descriptor(), "verify_audience", "verifyAudience"},
           Case{config::ConfigModel::descriptor(), "configKey", "configKey"},
           Case{token::TokenCreateRefreshRequest::descriptor(), "include_reference_token",
                "includeReferenceToken"},
       }) {
    // FindFieldByName takes the name as the schema declares it, not the JSON name. A null result
    // means the field was renamed or removed, and ASSERT ends the test at that case.
    const auto* field = c.message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.field;
    EXPECT_EQ(field->json_name(), c.json);
  }

  // Wrappers print as their bare value; absent ones not at all.
  token::TokenCreateRefreshRequest request;
  request.set_grant_type("client_credentials");
  request.mutable_expires_in()->set_value(120);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(request, &json).ok());
  // In the proto3 JSON mapping, 64-bit integers print as JSON strings, so 120 appears quoted.
  // Fields left at their defaults, such as refreshable and include_reference_token, are omitted.
  EXPECT_EQ(json, R"({"grantType":"client_credentials","expiresIn":"120"})");
}

// Checks that an enumeration number without a name survives the wire, and that EnumName prints
// names for listed numbers and decimal text for the rest.
TEST(Messages, UnknownEnumNumberSurvivesAndPrintsInDecimal) {
  registry::LocalEndpoint endpoint;
  endpoint.set_protocol(static_cast<registry::EndpointProtocol>(3));
  EXPECT_EQ(static_cast<int>(RoundTrip(endpoint).protocol()), 3);

  struct Case {
    int number;
    const char* name;
  };
  // The -7 case checks that negative numbers print with a minus sign rather than as large unsigned
  // values.
  for (const Case& c : {Case{0, "ENDPOINT_PROTOCOL_UNSPECIFIED"}, Case{1, "HTTP1"},
                        Case{2, "HTTP2"}, Case{3, "3"}, Case{-7, "-7"}}) {
    EXPECT_EQ(ov::apischemas::EnumName(static_cast<registry::EndpointProtocol>(c.number)), c.name);
  }
  EXPECT_EQ(ov::apischemas::EnumName(sr::UNHEALTHY_PEER), "UNHEALTHY_PEER");
  EXPECT_EQ(ov::apischemas::EnumName(token::OrderBy::EXPIRY), "EXPIRY");  // nested enumeration
  // The descriptor form accepts any int. Here it gets the largest 32-bit value, which ServiceState
  // does not name.
  EXPECT_EQ(ov::apischemas::EnumName(sr::ServiceState_descriptor(), 2147483647), "2147483647");
  EXPECT_EQ(ov::apischemas::EnumName(nullptr, 5), "5");
}

}  // namespace
