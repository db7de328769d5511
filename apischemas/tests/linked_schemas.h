// Descriptors of one message per schema file: taking them links every schema's
// generated code into the test and registers its file in the generated pool.
#pragma once

#include "authentication.pb.h"
#include "health.pb.h"
#include "lock.pb.h"
#include "permission.pb.h"
#include "permissionv2.pb.h"
#include "platform_config.pb.h"
#include "project.pb.h"
#include "projectv2.pb.h"
#include "registry.pb.h"
#include "role.pb.h"
#include "secret.pb.h"
#include "serviceregistry.pb.h"
#include "token.pb.h"

namespace ov::apischemas::testing {

// Calls descriptor() on one message from each of the 13 schema files, which matches
// kSchemaFileCount. The results are discarded with (void) because only the side effect is wanted:
// it links that file's generated code into the test and registers the file in the generated pool.
// Call this before looking a file up in the pool by name. A new schema file needs its own line
// here.
inline void LinkAllSchemas() {
  (void)com::orvex::router::v1::registry::RegisterServiceRequest::descriptor();
  (void)com::orvex::router::v1::system::PingRequest::descriptor();
  (void)com::orvex::access::v1::serviceregistry::HeartbeatInfo::descriptor();
  (void)com::orvex::access::v1::token::TokenPayload::descriptor();
  (void)com::orvex::access::v1::authentication::AuthenticateRequest::descriptor();
  (void)com::orvex::access::v1::secret::GetSecretValueRequest::descriptor();
  (void)com::orvex::access::v1::lock::AcquireRequest::descriptor();
  (void)com::orvex::access::v1::config::ConfigModel::descriptor();
  (void)com::orvex::access::v1::permission::Permission::descriptor();
  (void)com::orvex::access::v2::permission::PermissionV2::descriptor();
  (void)com::orvex::access::v1::role::RoleModel::descriptor();
  (void)com::orvex::access::v1::project::ProjectModel::descriptor();
  (void)com::orvex::access::v2::project::ProjectKeys::descriptor();
}

}  // namespace ov::apischemas::testing
