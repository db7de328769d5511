// Descriptors of one message per schema file: taking them links every schema's
// generated code into the test and registers its file in the generated pool.
#pragma once

#include "health.pb.h"
#include "registry.pb.h"
#include "serviceregistry.pb.h"

namespace ov::apischemas::testing {

inline void LinkAllSchemas() {
  (void)com::orvex::router::v1::registry::RegisterServiceRequest::descriptor();
  (void)com::orvex::router::v1::system::PingRequest::descriptor();
  (void)com::orvex::access::v1::serviceregistry::HeartbeatInfo::descriptor();
}

}  // namespace ov::apischemas::testing
