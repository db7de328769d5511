// The schemas as the API documentation states them, in the text form that
// schema_table_test.cc renders from the compiled descriptors:
//
//   file <name> <package>
//   import <file>
//   message <Name>[.<Nested>] [deprecated]
//     <number> <name> [repeated|optional] <type>|map<K,V> [oneof:<name>] [deprecated]
//     reserved <n>[-<m>]
//   enum <Name> ...
//     <number> <NAME> [deprecated]
//   service <Name>
//     <unary|client-stream|server-stream|bidi> <Method> <Request> <Response> <full path> [deprecated]
//
// Types of the file's own package are written relative to it, others with a leading
// "." and their full name. Messages come in declaration order, each followed by its
// nested messages and enumerations; then the file's enumerations; then its services.
#pragma once

#include <cstddef>

namespace ov::apischemas::testing {

inline constexpr std::size_t kSchemaFileCount = 3;

inline constexpr const char* kSchemaTable = R"(
file registry.proto com.orvex.router.v1.registry
message UnregisterServiceResponse
message RegisterServiceResponse
message RegisterServiceRequest
  1 service_id string
  2 node_id string
  3 endpoints repeated LocalEndpoint
  4 health_check_endpoint Endpoint
  5 version string
  6 revision string
  7 node_status_endpoint Endpoint
message UnregisterServiceRequest
  1 service_id string
  2 node_id string
message Endpoint
  1 port int32
  2 path string
message LocalEndpoint
  1 port int32
  2 protocol EndpointProtocol
  3 paths repeated RoutePath
  4 excludedPaths repeated string
message RoutePath
  1 match string
  2 replace string
  3 override bool deprecated
enum EndpointProtocol
  0 ENDPOINT_PROTOCOL_UNSPECIFIED
  1 HTTP1
  2 HTTP2
service ServiceResource
  unary RegisterService RegisterServiceRequest RegisterServiceResponse /com.orvex.router.v1.registry.ServiceResource/RegisterService
  unary UnregisterService UnregisterServiceRequest UnregisterServiceResponse /com.orvex.router.v1.registry.ServiceResource/UnregisterService

file health.proto com.orvex.router.v1.system
message PingRequest
message PingResponse
  1 message string
service HealthResource
  unary Ping PingRequest PingResponse /com.orvex.router.v1.system.HealthResource/Ping

file serviceregistry.proto com.orvex.access.v1.serviceregistry
message HeartbeatInfo
  1 services repeated ServiceInfo
message ServiceInfo
  1 service_id string
  2 node_id string
  3 ip string
  4 state ServiceState
  5 endpoints repeated Endpoint
  6 last_heartbeat int64
  7 router_id string
  8 version string
  9 revision string
  10 availability_zone_id string
message Endpoint
  1 port int32
  2 secure bool
  3 legacy_paths repeated string
  4 paths repeated Path
message Path
  1 path string
  2 override bool deprecated
message SendHeartbeatResponse
  1 message string
enum ServiceState
  0 SERVICE_STATE_UNSPECIFIED
  1 HEALTHY
  2 SHUTTING_DOWN
  3 UNHEALTHY
  4 UNHEALTHY_PEER
service ServiceRegistryResource
  client-stream SendHeartbeat HeartbeatInfo SendHeartbeatResponse /com.orvex.access.v1.serviceregistry.ServiceRegistryResource/SendHeartbeat
)";

}  // namespace ov::apischemas::testing
