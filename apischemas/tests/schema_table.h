// The schemas as the API documentation states them, in the text form that
// schema_table_test.cc renders from the compiled descriptors:
//
//   file <name> <package>
//   import <file>
//   message <Name>[.<Nested>] [deprecated]
//     <number> <name> [repeated|optional] <type>|map<K,V> [oneof:<name>] [deprecated]
//     reserved <n> <n> ...         (every reserved number)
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

// The number of "file" entries in kSchemaTable. Keep it equal to the file lines below and to the
// schema files LinkAllSchemas references, which are 13 in each place.
inline constexpr std::size_t kSchemaFileCount = 13;

// The raw string starts with a newline directly after its opening delimiter and ends with a
// newline before the closing one. Fields appear in declaration order, not numeric order
// (EditProjectAttributesRequest lists 1, 3, 2). Reserved numbers appear only on the reserved line,
// so ProjectModel jumps from 13 to 16. Messages without fields have no lines under them. Nested
// enumerations follow their message (OrderBy.Direction after OrderBy). Types from other packages
// carry a leading dot, such as .com.orvex.access.v1.role.RoleModel in project.proto.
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

file token.proto com.orvex.access.v1.token
import google/protobuf/wrappers.proto
message OrderBy
  1 order_by_col OrderBy.ColumnOrder
  2 direction OrderBy.Direction
enum OrderBy.Direction
  0 DESC
  1 ASC
enum OrderBy.ColumnOrder
  0 ISSUED_AT
  1 TOKEN_ID
  2 ISSUER
  3 SUBJECT
  4 EXPIRY
  5 REFRESHABLE
message SearchTokenRequest
  1 filter string
  2 order_by OrderBy
  3 continue_state string oneof:GetCursor
  4 cursor int64 oneof:GetCursor
  5 limit int64
  6 only_revocable bool
message SearchTokenResponse
  1 tokens repeated TokenDetails
  2 cursor int64
  3 continue_state string
message GetTokenByReferenceRequest
  1 reference_token string
message GetTokenByReferenceResponse
  1 token_payload TokenPayload
message TokenDetails
  1 token_id string
  2 issuer string
  3 subject string
  4 issued_at int64
  5 expiry int64
  6 refreshable bool
  7 revocable bool
  8 description .google.protobuf.StringValue
message TokenPayload
  1 token_id string
  2 kid string
  3 issuer string
  4 subject string
  5 audience string
  6 scope string
  7 issued_at int64
  8 expiry int64
  9 extension .google.protobuf.StringValue
  10 version string
message TokenCreateRefreshRequest
  1 grant_type string
  2 refresh_token .google.protobuf.StringValue
  3 scope string
  4 username .google.protobuf.StringValue
  5 audience .google.protobuf.StringValue
  6 expires_in .google.protobuf.Int64Value
  7 refreshable bool
  8 token_extension .google.protobuf.StringValue
  9 issuer .google.protobuf.StringValue
  10 description .google.protobuf.StringValue
  11 include_reference_token bool
message CreatedTokenResponse
  1 access_token string
  2 refresh_token .google.protobuf.StringValue
  3 expires_in int64
  4 scope string
  5 token_type string
  6 reference_token .google.protobuf.StringValue
message RevokeTokenRequest
  1 token string
message RevokeTokenResponse
message TokenExistsRequest
  1 token_id string
message TokenExistsResponse
  1 exists bool
service TokenResource
  unary CreateOrRefreshToken TokenCreateRefreshRequest CreatedTokenResponse /com.orvex.access.v1.token.TokenResource/CreateOrRefreshToken
  unary RevokeToken RevokeTokenRequest RevokeTokenResponse /com.orvex.access.v1.token.TokenResource/RevokeToken
  unary SearchUserTokens SearchTokenRequest SearchTokenResponse /com.orvex.access.v1.token.TokenResource/SearchUserTokens
  unary Exists TokenExistsRequest TokenExistsResponse /com.orvex.access.v1.token.TokenResource/Exists
  unary GetTokenByReference GetTokenByReferenceRequest GetTokenByReferenceResponse /com.orvex.access.v1.token.TokenResource/GetTokenByReference

file authentication.proto com.orvex.access.v1.authentication
import google/protobuf/wrappers.proto
message AuthenticateRequest
  1 userCredentials UserCredentials oneof:AuthMethods
  2 httpSso HttpSso oneof:AuthMethods
  3 TokenVerifyRequest TokenVerifyRequest oneof:AuthMethods
  4 uiLogin UiLogin oneof:AuthMethods
  5 mtls Mtls oneof:AuthMethods
message UserCredentials
  1 username string
  2 password string
message HttpSso
  1 username string
message UiLogin
  1 username string
  2 password string
message Mtls
  1 certificate string
message AuthenticateResponse
  1 user UserDetails oneof:AuthPrincipal
  2 service ServiceDetails oneof:AuthPrincipal
  3 cookie string
message UserDetails
  1 username string
  2 email string
  3 realm string
  4 status string
  5 created int64
  6 modified int64
  7 lastLoginTime int64
  8 passwordLastModified int64
  9 groups repeated GroupDetails
  10 authority repeated Authority
  11 mfaStatus string
  12 transientUser bool
  13 blockedUiAccess bool
  14 groupAuthority repeated Authority
  15 emailVerified bool
message ServiceDetails
  1 serviceId string
  2 scope repeated string
message Authority
  1 role string oneof:AuthorityType
  2 scope string oneof:AuthorityType
message GroupDetails
  1 name string
message TokenVerifyRequest
  1 token string
  2 verify_audience string
message TokenVerifyResponse
  1 access_token .google.protobuf.StringValue
  2 successful bool
  3 reason string
message MTlsCertificateRequest
  1 certificate string
message MTlsPrincipalResponse
  1 user_subject string
service AuthenticationResource
  unary VerifyToken TokenVerifyRequest TokenVerifyResponse /com.orvex.access.v1.authentication.AuthenticationResource/VerifyToken
  unary VerifyBackOfficeToken TokenVerifyRequest TokenVerifyResponse /com.orvex.access.v1.authentication.AuthenticationResource/VerifyBackOfficeToken
  unary ExtractMTlsPrincipal MTlsCertificateRequest MTlsPrincipalResponse /com.orvex.access.v1.authentication.AuthenticationResource/ExtractMTlsPrincipal
  unary Authenticate AuthenticateRequest AuthenticateResponse /com.orvex.access.v1.authentication.AuthenticationResource/Authenticate

file secret.proto com.orvex.access.v1.secret
import google/protobuf/wrappers.proto
message GetSecretValueRequest
  1 secretUri string
message GetSecretValueResponse
  1 result .google.protobuf.StringValue
service VaultResource
  unary GetSecretValue GetSecretValueRequest GetSecretValueResponse /com.orvex.access.v1.secret.VaultResource/GetSecretValue

file lock.proto com.orvex.access.v1.lock
message AcquireRequest
  1 lock_name string
  2 owner string
  3 lock_stale_duration_millis int64
message AcquireResponse
message ReleaseRequest
  1 lock_name string
  2 owner string
message ReleaseResponse
service LockResource
  unary Acquire AcquireRequest AcquireResponse /com.orvex.access.v1.lock.LockResource/Acquire
  unary Release ReleaseRequest ReleaseResponse /com.orvex.access.v1.lock.LockResource/Release

file platform_config.proto com.orvex.access.v1.config
message GetConfigByPatternRequest
  1 key_pattern string
message GetConfigByPatternResponse
  1 configs repeated ConfigModel
message ConfigModel
  1 configKey string
  2 config string
  3 revision int64
  4 isSecret bool
  5 created int64
message SetConfigResponse
message SetConfigsResponse
message SetConfigsRequest
  1 configs repeated ConfigModel
message DeleteConfigResponse
message DeleteConfigsResponse
message GetConfigRequest
  1 configKey string
message DeleteConfigRequest
  1 configKey string
message DeleteConfigsRequest
  1 configKey repeated string
message OnConfigAffectedRequest
  1 relevant_keys repeated string
message AffectedConfigsResponse
  1 configuration ConfigModel
  2 type ConfigUpdateType
message GetFeatureFlagRequest
  1 key string
  2 options FeatureFlagConfigOptions
  3 default_bool_value bool oneof:DefaultValue
  4 default_string_value string oneof:DefaultValue
  5 default_int_value int32 oneof:DefaultValue
message FeatureFlagConfigOptions
  1 skip_cache bool
  2 timeout_ms int32
message FeatureFlagResponse
  1 bool_value bool oneof:Value
  2 string_value string oneof:Value
  3 int_value int32 oneof:Value
enum ConfigUpdateType
  0 UNSPECIFIED
  1 UPDATE
  2 FULL_INVALIDATION
  3 KEEP_ALIVE
service PlatformConfigResource
  unary SetConfig ConfigModel SetConfigResponse /com.orvex.access.v1.config.PlatformConfigResource/SetConfig
  unary SetConfigs SetConfigsRequest SetConfigsResponse /com.orvex.access.v1.config.PlatformConfigResource/SetConfigs
  unary GetConfig GetConfigRequest ConfigModel /com.orvex.access.v1.config.PlatformConfigResource/GetConfig
  unary GetConfigByPattern GetConfigByPatternRequest GetConfigByPatternResponse /com.orvex.access.v1.config.PlatformConfigResource/GetConfigByPattern deprecated
  server-stream GetConfigByPatternStream GetConfigByPatternRequest ConfigModel /com.orvex.access.v1.config.PlatformConfigResource/GetConfigByPatternStream
  unary DeleteConfig DeleteConfigRequest DeleteConfigResponse /com.orvex.access.v1.config.PlatformConfigResource/DeleteConfig
  unary DeleteConfigs DeleteConfigsRequest DeleteConfigsResponse /com.orvex.access.v1.config.PlatformConfigResource/DeleteConfigs
  server-stream OnConfigAffected OnConfigAffectedRequest AffectedConfigsResponse /com.orvex.access.v1.config.PlatformConfigResource/OnConfigAffected
  unary GetFeatureFlag GetFeatureFlagRequest FeatureFlagResponse /com.orvex.access.v1.config.PlatformConfigResource/GetFeatureFlag

file permission.proto com.orvex.access.v1.permission
message PermissionAction
  1 name string
  2 actions repeated Action
message Permission
  1 id string
  2 display_name string
  3 resource_type ResourceType
  4 user_actions repeated PermissionAction
  5 group_actions repeated PermissionAction
  6 custom_data string
  7 implicit bool
message CreatePermissionsResponse deprecated
  1 permissions repeated Permission
message ListPermissionsResponse deprecated
  1 permissions repeated Permission
message ListPermissionsStreamResponse
  1 permission Permission
message SearchPermissionsResponse deprecated
  1 permissions repeated SearchPermissionsResult
  2 continue_state string
message SearchPermissionsResult
  1 display_name string
  2 users repeated string
  3 groups repeated string
  4 idAndTypes repeated IdAndResourceType
message CreatePermissionsRequest deprecated
  1 permissions repeated CreatePermissionRequest
message CreatePermissionRequest
  1 display_name string
  2 resource_type ResourceType
  3 user_actions repeated PermissionAction
  4 group_actions repeated PermissionAction
  5 custom_data string
message UpsertPermissionsRequest
  1 permissions repeated UpsertPermissionRequest
message UpsertPermissionRequest
  1 display_name string
  2 resource_type ResourceType
  3 user_actions repeated PermissionAction
  4 group_actions repeated PermissionAction
  5 custom_data string
message UpsertPermissionsResponse
  1 permissions repeated Permission
message SearchPermissionsRequest deprecated
  1 query string
  2 continue_state string
  3 limit int32
  4 direction Direction
message ListPermissionsRequest deprecated
  1 permissions_ids PermissionsIds oneof:ListPermissionsParameters
  2 users_groups_names UsersGroupsNames oneof:ListPermissionsParameters
  3 display_name_and_resource_type DisplayNameAndResourceType oneof:ListPermissionsParameters
message ListPermissionsStreamRequest
  1 permissions_ids PermissionsIds oneof:ListPermissionsParameters
  2 users_groups_names UsersGroupsNames oneof:ListPermissionsParameters
  3 display_name_and_resource_type DisplayNameAndResourceType oneof:ListPermissionsParameters
  4 resource_type ResourceType oneof:ListPermissionsParameters
message PermissionsIds
  1 permission_ids repeated string
message UsersGroupsNames
  1 user_names repeated string
  2 group_names repeated string
message DisplayNameAndResourceType
  1 display_name string
  2 resource_type repeated ResourceType
message IdAndResourceType
  1 id string
  2 resource_type ResourceType
message DeletePermissionsRequest
  1 permission_ids repeated string
message AffectedEntitiesResponse
  1 permission_ids repeated string
  2 user_names repeated string
  3 group_names repeated string
  4 type AffectedEntitiesType
message OnPermissionsAffectedRequest
message DeletePermissionsResponse
enum ResourceType
  0 NO_RESOURCE_TYPE
  1 REPO
  2 BUILD
  3 RELEASE_BUNDLE
  4 DESTINATION
  5 POLICY deprecated
  6 FLOWMERE_SOURCE
  7 FLOWMERE_INTEGRATION
  8 FLOWMERE_NODE_POOL
  9 SCANLET_SOURCE
  10 ARTIFACT
  11 ML_MODEL
  12 ML_FEATURESET
  13 ML_DATASOURCE
  14 ML_SECRET
  15 ML_RUNTIME_ENV
  16 APPLICATION
  17 SIEVEX_POLICY_ENFORCEMENT
  18 APPLICATION_VERSION
  19 VOUCHRY_POLICY
  20 SYSTEM
enum Action
  0 NO_ACTION
  1 READ
  2 ANNOTATE
  3 DEPLOY
  4 DELETE
  5 MANAGE
  6 MANAGE_SCANLET_MD
  7 MANAGE_WATCHES deprecated
  8 DISTRIBUTE
  9 MANAGE_POLICIES deprecated
  10 TRIGGER
enum Direction
  0 ASC
  1 DESC
enum AffectedEntitiesType
  0 INVALIDATE
  1 FULL_INVALIDATION
  2 KEEP_ALIVE
service PermissionResource
  unary CreatePermissions CreatePermissionsRequest CreatePermissionsResponse /com.orvex.access.v1.permission.PermissionResource/CreatePermissions deprecated
  unary ListPermissions ListPermissionsRequest ListPermissionsResponse /com.orvex.access.v1.permission.PermissionResource/ListPermissions deprecated
  unary SearchPermissions SearchPermissionsRequest SearchPermissionsResponse /com.orvex.access.v1.permission.PermissionResource/SearchPermissions deprecated
  unary UpsertPermissions UpsertPermissionsRequest UpsertPermissionsResponse /com.orvex.access.v1.permission.PermissionResource/UpsertPermissions
  unary DeletePermissions DeletePermissionsRequest DeletePermissionsResponse /com.orvex.access.v1.permission.PermissionResource/DeletePermissions
  server-stream OnPermissionsAffected OnPermissionsAffectedRequest AffectedEntitiesResponse /com.orvex.access.v1.permission.PermissionResource/OnPermissionsAffected
  server-stream ListPermissionsStream ListPermissionsStreamRequest ListPermissionsStreamResponse /com.orvex.access.v1.permission.PermissionResource/ListPermissionsStream

file permissionv2.proto com.orvex.access.v2.permission
message DeleteResourceRequest
  1 resource_type string
  2 resource_name string
message DeleteResourceResponse
message ListResourcesStreamRequest
  1 users_groups_names UsersGroupsNamesV2
message ListResourcesStreamResponse
  1 permission PermissionV2
message UsersGroupsNamesV2
  1 user_names repeated string
  2 group_names repeated string
message PermissionV2
  1 name string
  2 resources map<string,ResourceV2>
  3 implicit bool
  4 realm string
message ResourceV2
  1 resource_type string
  2 actions ActionsV2
  3 targets map<string,TargetPatternsV2>
message ActionsV2
  1 users map<string,ActionSetV2>
  2 groups map<string,ActionSetV2>
message ActionSetV2
  1 actions repeated ActionV2
message TargetPatternsV2
  1 include_patterns repeated string
  2 exclude_patterns repeated string
  3 include_attributes repeated string
  4 exclude_attributes repeated string
enum ActionV2
  0 NO_ACTION
  1 READ
  2 WRITE
  3 DELETE
  4 MANAGE
  5 ANNOTATE
  6 EXECUTE
  7 SCAN
service PermissionResourceV2
  unary DeleteResource DeleteResourceRequest DeleteResourceResponse /com.orvex.access.v2.permission.PermissionResourceV2/DeleteResource
  server-stream ListResourcesStream ListResourcesStreamRequest ListResourcesStreamResponse /com.orvex.access.v2.permission.PermissionResourceV2/ListResourcesStream

file role.proto com.orvex.access.v1.role
message EditRoleResponse
message CreateRoleResponse
message DeleteRoleRequest
  1 name string
message DeleteRoleResponse
message GetRolesRequest
message RolesModel
  1 roles repeated RoleModel
message RoleModel
  1 name string
  2 description string
  3 actions repeated RoleAction
  4 type RoleType
  5 environments repeated string
enum RoleAction
  0 UNSPECIFIED_ACTION
  1 READ_REPOSITORY
  2 ANNOTATE_REPOSITORY
  3 DEPLOY_CACHE_REPOSITORY
  4 DELETE_OVERWRITE_REPOSITORY
  5 MANAGE_SCANLET_MD_REPOSITORY
  6 READ_RELEASE_BUNDLE
  7 ANNOTATE_RELEASE_BUNDLE
  8 CREATE_RELEASE_BUNDLE
  9 DISTRIBUTE_RELEASE_BUNDLE
  10 DELETE_RELEASE_BUNDLE
  11 MANAGE_SCANLET_MD_RELEASE_BUNDLE
  12 READ_BUILD
  13 ANNOTATE_BUILD
  14 DEPLOY_BUILD
  15 DELETE_BUILD
  16 MANAGE_SCANLET_MD_BUILD
  17 TRIGGER_FLOWMERE
  18 READ_INTEGRATIONS_FLOWMERE
  19 READ_SOURCES_FLOWMERE
  20 READ_POOLS_FLOWMERE
  21 MANAGE_INTEGRATIONS_FLOWMERE
  22 MANAGE_SOURCES_FLOWMERE
  23 MANAGE_POOLS_FLOWMERE
  24 TRIGGER_SECURITY
  25 ISSUES_SECURITY
  26 LICENCES_SECURITY
  27 REPORTS_SECURITY
  28 WATCHES_SECURITY
  29 POLICIES_SECURITY
  30 RULES_SECURITY
  31 MANAGE_MEMBERS
  32 MANAGE_RESOURCES
  33 READ_POLICIES_SECURITY
  34 DISTRIBUTE_DESTINATION
  35 DELETE_DESTINATION
  36 READ_APPLICATION
  37 CREATE_APPLICATION
  38 DELETE_APPLICATION
  39 PROMOTE_APPLICATION
  40 BIND_APPLICATION
  41 READ_MODEL_ML
  42 CREATE_MODEL_ML
  43 DELETE_MODEL_ML
  44 BUILD_MODEL_ML
  45 DEPLOY_MODEL_ML
  46 INVOKE_MODEL_ML
  47 QUERY_MODEL_ML
  48 LOG_DATA_MODEL_ML
  49 READ_FEATURESET_ML
  50 CREATE_FEATURESET_ML
  51 DELETE_FEATURESET_ML
  52 QUERY_OFFLINE_FEATURESET_ML
  53 QUERY_ONLINE_FEATURESET_ML
  54 EXECUTE_MANUAL_FEATURESET_ML
  55 READ_DATASOURCE_ML
  56 CREATE_DATASOURCE_ML
  57 DELETE_DATASOURCE_ML
  58 QUERY_DATASOURCE_ML
  59 READ_SECRET_ML
  60 CREATE_SECRET_ML
  61 DELETE_SECRET_ML
  62 MANAGE_RUNTIME_ENV_ML
  63 ALLOW_MODEL_ML
  64 CREATE_APPLICATION_VERSION
  65 READ_APPLICATION_VERSION
  66 ANNOTATE_APPLICATION_VERSION
  67 DELETE_APPLICATION_VERSION
  68 PROMOTE_APPLICATION_VERSION
  69 READ_VOUCHRY_POLICY
  70 CREATE_VOUCHRY_POLICY
  71 DELETE_VOUCHRY_POLICY
  72 MANAGE_REMOTE_REPOSITORY_RESOURCE
  73 RELEASE_APPLICATION_VERSION
  74 CREATE_REMOTE_REPO
  75 DELETE_REMOTE_REPO
  76 CREATE_LOCAL_REPO
  77 DELETE_LOCAL_REPO
  78 CREATE_VIRTUAL_REPO
  79 DELETE_VIRTUAL_REPO
enum RoleType
  0 UNSPECIFIED_TYPE
  1 ADMIN
  2 PREDEFINED
  3 CUSTOM
  4 CUSTOM_GLOBAL
enum PredefinedRole
  0 UNSPECIFIED_ROLE
  1 PROJECT_ADMIN
  2 RELEASE_MANAGER
  3 VIEWER
  4 CONTRIBUTOR
  5 DEVELOPER
  6 SECURITY_MANAGER
  7 APPLICATION_ADMIN
  8 VOUCHRY_MANAGER
service RoleResource
  unary CreateRole RoleModel CreateRoleResponse /com.orvex.access.v1.role.RoleResource/CreateRole
  unary EditRole RoleModel EditRoleResponse /com.orvex.access.v1.role.RoleResource/EditRole
  unary DeleteRole DeleteRoleRequest DeleteRoleResponse /com.orvex.access.v1.role.RoleResource/DeleteRole
  unary GetRoles GetRolesRequest RolesModel /com.orvex.access.v1.role.RoleResource/GetRoles

file project.proto com.orvex.access.v1.project
import role.proto
message ProjectModel
  1 name string
  2 description string
  3 users map<string,ProjectMembership>
  4 groups map<string,ProjectMembership>
  5 resources map<string,ProjectResourcesEntity>
  6 project_admin_can_manage_members bool
  7 project_admin_can_manage_resources bool
  8 storage_quota_bytes int64
  9 project_key string
  10 roles map<string,.com.orvex.access.v1.role.RoleModel>
  11 soft_limit bool
  12 disable_storage_quota_email_notification bool
  13 project_admin_can_index_resources bool
  16 environments map<string,EnvironmentEntity>
  17 project_admin_can_manage_remote_repository bool deprecated
  18 project_admin_can_create_remote_repository bool
  19 project_admin_can_delete_remote_repository bool
  20 project_admin_can_create_local_repository bool
  21 project_admin_can_delete_local_repository bool
  22 project_admin_can_create_virtual_repository bool
  23 project_admin_can_delete_virtual_repository bool
  reserved 14 15
message ProjectsModel
  1 projects ProjectModel
message ProjectMembership
  1 roles repeated string
message ProjectResourcesEntity
  1 resources repeated ProjectResourceEntity
message ProjectResourceEntity
  1 resource_name string
  2 environments repeated string
  3 shared_with_projects repeated string
  4 shared_with_all_projects bool
  5 share_target bool
  6 shared_read_only bool deprecated
  7 share_permissions SharePermissions
message EnvironmentEntity
  2 name string
  3 order int32
  4 category StageCategory
  5 custom_data map<string,string>
  reserved 1
message ProjectMembershipRole
  1 custom_role string oneof:RoleName
  2 predefined_role .com.orvex.access.v1.role.PredefinedRole oneof:RoleName
message CreateProjectResponse
message EditProjectAttributesRequest
  1 project_name string
  3 project_key string
  2 description string
  6 project_admin_can_manage_members bool
  7 project_admin_can_manage_resources bool
  8 storage_quota_bytes int64
  9 soft_limit bool
  10 disable_storage_quota_email_notification bool
  11 project_admin_can_index_resources bool
  14 project_admin_can_manage_remote_repository bool deprecated
  15 project_admin_can_create_remote_repository bool
  16 project_admin_can_delete_remote_repository bool
  17 project_admin_can_create_local_repository bool
  18 project_admin_can_delete_local_repository bool
  19 project_admin_can_create_virtual_repository bool
  20 project_admin_can_delete_virtual_repository bool
  reserved 12 13
message EditProjectResponse
message DeleteProjectRequest
  3 project_key string
message DeleteProjectResponse
message ProjectMembersRequest
  3 project_key string
  2 members map<string,ProjectMembership>
message ProjectMembersRemoveRequest
  3 project_key string
  2 members repeated string
message ProjectMembersResponse
message IsMemberRequest
  1 project_name string oneof:ProjectIdentifier
  4 project_key string oneof:ProjectIdentifier
  2 user UserRequest oneof:ProjectMemberParam
  3 group GroupRequest oneof:ProjectMemberParam
message UserRequest
  1 name string
  2 role ProjectMembershipRole
  3 groups_apply bool
  4 additional_groups repeated string
message GroupRequest
  1 name string
  2 role ProjectMembershipRole
message IsMemberResponse
  1 is_member bool
message GetProjectsRequest
  1 name string oneof:GetProjectParam
  2 user UserRequest oneof:GetProjectParam
  3 resource ResourceRequest oneof:GetProjectParam
  5 project_key string oneof:GetProjectParam
  4 enriched bool
  6 invalidate_cache bool
message ResourceRequest
  1 resource_type string
  2 resource_name string
message GetUserContextProjectsRequest
  1 filter string
  2 direction ProjectSortDirection
  3 cursor string
  4 limit int32
  5 exclude_admins bool
  6 sort_field ProjectSortField
  7 current_project_key string
message GetUserContextProjectsResponse
  1 project ProjectUserContext
message ProjectUserContext
  1 name string
  2 description string
  3 project_key string
  4 admin_members AdminMembers
  5 storage_quota StorageQuota
  6 admin_privileges AdminPrivileges
  7 created int64
  8 total int64
message AdminMembers
  1 users repeated string
  2 groups repeated string
message AdminPrivileges
  1 is_project_admin bool
  2 can_manage_members bool
  3 can_manage_resources bool
  4 can_index_resources bool
  7 is_security_admin bool
  8 can_manage_remote_repository bool deprecated
  9 can_create_remote_repository bool
  10 can_delete_remote_repository bool
  11 can_create_local_repository bool
  12 can_delete_local_repository bool
  13 can_create_virtual_repository bool
  14 can_delete_virtual_repository bool
  reserved 5 6
message StorageQuota
  1 storage_quota_bytes int64
  2 soft_limit bool
  3 disable_email_notification bool
message GetUserContextResourcesRequest
message GetProjectsLimitRequest
message GetProjectsLimitResponse
  1 limit int64
  2 number_of_projects int64
  3 limit_exceed bool
message EditProjectResourcesRequest
  4 project_key string
  2 resources map<string,ProjectResourcesEntity>
  3 allow_flexible_prefix bool
message EditProjectResourcesResponse
message RemoveProjectResourcesRequest
  3 project_key string
  2 resources map<string,ProjectResourcesEntity>
message RemoveProjectResourcesResponse
message MoveProjectsResourcesRequest
  1 moveProjectResourceRequest repeated MoveProjectResourcesRequest
message MoveProjectResourcesRequest
  1 source_project string
  2 target_project string
  3 resources map<string,ProjectResourcesEntity>
message MoveProjectResourceResponse
message ShareProjectsResourcesRequest
  1 share_project_resources repeated ShareProjectResourcesRequest
message ShareProjectResourcesRequest
  1 source_project string
  2 resources map<string,ProjectResourcesEntity>
message ShareProjectResourceResponse
message ProjectRole
  3 project_key string
  2 role .com.orvex.access.v1.role.RoleModel
message CreateProjectRoleResponse
message EditProjectRoleResponse
message DeleteProjectRoleRequest
  3 project_key string
  2 role_name string
message DeleteProjectRoleResponse
message GetProjectRolesRequest
  1 project_name string oneof:ProjectIdentifier
  2 project_key string oneof:ProjectIdentifier
message OnProjectsAffectedRequest
  1 messageId string
message AffectedProjectsResponse
  5 project_key string
  2 type ConfigChangeType
  3 entity_type ProjectUpdateType
  4 entity_names repeated string
  6 message_id string
enum ProjectSortDirection
  0 ASC
  1 DESC
enum ProjectSortField
  0 NAME
  1 CREATED
enum ConfigChangeType
  0 UNSPECIFIED_TYPE
  1 KEEP_ALIVE
  2 UPSERT
  3 REMOVE
enum ProjectUpdateType
  0 UNSPECIFIED
  1 PROJECT
  2 SHARED_RESOURCE
  3 RESOURCE
  4 GROUP
  5 USER
  6 ROLE
  7 ENVIRONMENT
  8 ADMIN
  9 SHARE_WITH_ALL_RESOURCE
enum StageCategory
  0 UNSPECIFIED_STAGE_CATEGORY
  1 NONE
  2 CODE
  3 PROMOTE
  4 RELEASE
enum SharePermissions
  0 READ_WRITE
  1 READ_ONLY
  2 PRESERVE_PERMISSIONS
service ProjectResource
  unary CreateProject ProjectModel CreateProjectResponse /com.orvex.access.v1.project.ProjectResource/CreateProject
  unary UpsertProjectUsers ProjectMembersRequest ProjectMembersResponse /com.orvex.access.v1.project.ProjectResource/UpsertProjectUsers
  unary RemoveProjectUsers ProjectMembersRemoveRequest ProjectMembersResponse /com.orvex.access.v1.project.ProjectResource/RemoveProjectUsers
  unary UpsertProjectGroups ProjectMembersRequest ProjectMembersResponse /com.orvex.access.v1.project.ProjectResource/UpsertProjectGroups
  unary RemoveProjectGroups ProjectMembersRemoveRequest ProjectMembersResponse /com.orvex.access.v1.project.ProjectResource/RemoveProjectGroups
  unary EditProjectAttributes EditProjectAttributesRequest EditProjectResponse /com.orvex.access.v1.project.ProjectResource/EditProjectAttributes
  unary DeleteProject DeleteProjectRequest DeleteProjectResponse /com.orvex.access.v1.project.ProjectResource/DeleteProject
  server-stream GetProjects GetProjectsRequest ProjectsModel /com.orvex.access.v1.project.ProjectResource/GetProjects
  unary IsProjectMember IsMemberRequest IsMemberResponse /com.orvex.access.v1.project.ProjectResource/IsProjectMember
  unary UpsertProjectResources EditProjectResourcesRequest EditProjectResourcesResponse /com.orvex.access.v1.project.ProjectResource/UpsertProjectResources
  unary MoveProjectResource MoveProjectsResourcesRequest MoveProjectResourceResponse /com.orvex.access.v1.project.ProjectResource/MoveProjectResource
  unary ShareProjectResource ShareProjectsResourcesRequest ShareProjectResourceResponse /com.orvex.access.v1.project.ProjectResource/ShareProjectResource
  unary RemoveProjectResources RemoveProjectResourcesRequest RemoveProjectResourcesResponse /com.orvex.access.v1.project.ProjectResource/RemoveProjectResources
  unary CreateProjectRole ProjectRole CreateProjectRoleResponse /com.orvex.access.v1.project.ProjectResource/CreateProjectRole
  unary EditProjectRole ProjectRole EditProjectRoleResponse /com.orvex.access.v1.project.ProjectResource/EditProjectRole
  unary DeleteProjectRole DeleteProjectRoleRequest DeleteProjectRoleResponse /com.orvex.access.v1.project.ProjectResource/DeleteProjectRole
  unary GetProjectRoles GetProjectRolesRequest .com.orvex.access.v1.role.RolesModel /com.orvex.access.v1.project.ProjectResource/GetProjectRoles
  server-stream OnProjectsAffected OnProjectsAffectedRequest AffectedProjectsResponse /com.orvex.access.v1.project.ProjectResource/OnProjectsAffected
  bidi OnProjectsUpdate OnProjectsAffectedRequest AffectedProjectsResponse /com.orvex.access.v1.project.ProjectResource/OnProjectsUpdate
  server-stream GetUserContextProjects GetUserContextProjectsRequest GetUserContextProjectsResponse /com.orvex.access.v1.project.ProjectResource/GetUserContextProjects
  unary GetProjectsLimit GetProjectsLimitRequest GetProjectsLimitResponse /com.orvex.access.v1.project.ProjectResource/GetProjectsLimit
  server-stream GetUserContextResources GetUserContextResourcesRequest ProjectsModel /com.orvex.access.v1.project.ProjectResource/GetUserContextResources

file projectv2.proto com.orvex.access.v2.project
import project.proto
import role.proto
message GetProjectKeysByMembersRequest
  1 user_name string
  2 groups repeated string
message GetProjectKeysToNamesRequest
message GetProjectKeysToNamesResponse
  1 projects map<string,string>
message GetProjectsByGlobalRoleAndGroupsRequest
  1 role_name string
  2 groups repeated string
message GetProjectsByGlobalRoleAndGroupsResponse
  1 group_name string
  2 project_keys repeated string
message ProjectKeys
  1 project_keys repeated string
message GetProjectsByGlobalRoleAndUserRequest
  1 role_name string
  2 username string
message GetProjectsByGlobalRoleAndUserResponse
  1 project_key string
message ProjectRolesRequest
  1 project_key string
message GetProjectsKeysResponse
  1 project_key string
message GetProjectsKeysRequest
message GetProjectRequest
  1 project_key string
message GetProjectEnvironmentsRequest
  1 project_key string
  2 include_global bool
  3 include_custom_data bool
  4 environment_names repeated string
message GetProjectEnvironmentsResponse
  1 environments repeated .com.orvex.access.v1.project.EnvironmentEntity
message GetProjectResourcesRequest
  1 project_key string
  2 resource_type string
message GetProjectResourcesResponse
  1 resources repeated .com.orvex.access.v1.project.ProjectResourceEntity
message GetProjectForResourceRequest
  1 resource_name repeated string
  2 resource_type string
message GetProjectForResourceResponse
  1 resource_name string
  2 project_key string
service ProjectResourceV2
  server-stream GetProjects GetProjectRequest .com.orvex.access.v1.project.ProjectModel /com.orvex.access.v2.project.ProjectResourceV2/GetProjects
  server-stream GetAllProjectsKeys GetProjectsKeysRequest GetProjectsKeysResponse /com.orvex.access.v2.project.ProjectResourceV2/GetAllProjectsKeys
  unary GetSlimProject GetProjectRequest .com.orvex.access.v1.project.ProjectUserContext /com.orvex.access.v2.project.ProjectResourceV2/GetSlimProject
  server-stream GetProjectResources GetProjectResourcesRequest GetProjectResourcesResponse /com.orvex.access.v2.project.ProjectResourceV2/GetProjectResources
  server-stream GetProjectForResource GetProjectForResourceRequest GetProjectForResourceResponse /com.orvex.access.v2.project.ProjectResourceV2/GetProjectForResource
  server-stream GetProjectEnvironments GetProjectEnvironmentsRequest GetProjectEnvironmentsResponse /com.orvex.access.v2.project.ProjectResourceV2/GetProjectEnvironments
  server-stream GetProjectRoles ProjectRolesRequest .com.orvex.access.v1.role.RoleModel /com.orvex.access.v2.project.ProjectResourceV2/GetProjectRoles
  server-stream GetAllProjectsByGlobalRoleAndUser GetProjectsByGlobalRoleAndUserRequest GetProjectsByGlobalRoleAndUserResponse /com.orvex.access.v2.project.ProjectResourceV2/GetAllProjectsByGlobalRoleAndUser
  server-stream GetAllProjectsByGlobalRoleAndGroups GetProjectsByGlobalRoleAndGroupsRequest GetProjectsByGlobalRoleAndGroupsResponse /com.orvex.access.v2.project.ProjectResourceV2/GetAllProjectsByGlobalRoleAndGroups
  unary GetProjectKeysToNames GetProjectKeysToNamesRequest GetProjectKeysToNamesResponse /com.orvex.access.v2.project.ProjectResourceV2/GetProjectKeysToNames
  unary GetProjectKeysByMembers GetProjectKeysByMembersRequest ProjectKeys /com.orvex.access.v2.project.ProjectResourceV2/GetProjectKeysByMembers
)";

}  // namespace ov::apischemas::testing
