// Node info: the identity of this service process as the rest of the service sees it.
// Built by the shell once the service id is known; immutable, so it is shared freely.
#pragma once

#include <memory>
#include <string>

#include "commons/pkg/core/service_id.h"

namespace ov::nodeinfo {

class Holder {
 public:
  virtual ~Holder() = default;
  // The configured node id ("shared.node.id"; may be empty).
  virtual const std::string& NodeId() const = 0;
  // The service's id on the platform ("<type>@<instance id>").
  virtual const ov::ServiceId& ServiceId() const = 0;
};

std::shared_ptr<const Holder> NewNodeInfo(ov::ServiceId service_id, std::string node_id);

}  // namespace ov::nodeinfo
