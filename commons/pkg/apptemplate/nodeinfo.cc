/*
 * Stores a service id and a node id fixed at construction and exposes them read-only through
 * Holder.
 */
#include "commons/pkg/apptemplate/nodeinfo.h"

namespace ov::nodeinfo {

namespace {

class NodeInfo final : public Holder {
 public:
  NodeInfo(ov::ServiceId service_id, std::string node_id)
      : service_id_(std::move(service_id)), node_id_(std::move(node_id)) {}
  const std::string& NodeId() const override { return node_id_; }
  const ov::ServiceId& ServiceId() const override { return service_id_; }

 private:
  ov::ServiceId service_id_;
  std::string node_id_;
};

}  // namespace

// The concrete class is private to this file, so Holder is the only type callers see.
std::shared_ptr<const Holder> NewNodeInfo(ov::ServiceId service_id, std::string node_id) {
  return std::make_shared<NodeInfo>(std::move(service_id), std::move(node_id));
}

}  // namespace ov::nodeinfo
