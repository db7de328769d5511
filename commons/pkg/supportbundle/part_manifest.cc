// The node manifest and the pieces the parts share.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "commons/pkg/core/json.h"
#include "commons/pkg/supportbundle/files.h"
#include "commons/pkg/supportbundle/parts.h"
#include "commons/pkg/utils/osutil.h"

namespace ov::supportbundle::parts {

namespace {

// Passes the call on to a descriptor it does not own, so the target must outlive it.
class Forward final : public AggregationDescriptor {
 public:
  explicit Forward(AggregationDescriptor* target) : target_(target) {}
  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle) override {
    return target_->WriteToFile(ctx, dir, bundle);
  }

 private:
  AggregationDescriptor* target_;
};

class ManifestPart final : public SingleFilePart {
 public:
  ManifestPart(ServiceNode node, log::ErrorLogger logger)
      : SingleFilePart("."), node_(std::move(node)), logger_(std::move(logger)) {}

  // Writes node_manifest.json with keys in insertion order (ordered_json) and the bundle info
  // last; name and description appear only when non-empty. A failed write is logged and Ok is
  // still returned.
  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle) override {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["id"] = bundle.id;
    if (!bundle.name.empty()) info["name"] = bundle.name;
    if (!bundle.description.empty()) info["description"] = bundle.description;
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    manifest["service_type"] = node_.main_service_type;
    manifest["microservice_name"] = node_.microservice_name;
    manifest["microservice_version"] = node_.microservice_version;
    manifest["service_id"] = node_.service_id;
    manifest["node_id"] = node_.node_id;
    manifest["bundle_info"] = std::move(info);
    Status st = WritePrivateFile(osutil::JoinPath(dir, "node_manifest.json"),
                                 json::MarshalIndent(manifest, "", "\t"));
    if (!st) {
      logger_.Errorfc(ctx, "Failed writing node_manifest for support bundle id '%s'; error: %+v",
                      bundle.id, st.error());
    }
    return Ok();
  }

 private:
  ServiceNode node_;
  log::ErrorLogger logger_;
};

}  // namespace

// A single-file part is its own descriptor: the list holds one Forward pointing to this part, so
// the part must outlive the list.
Result<std::vector<std::unique_ptr<AggregationDescriptor>>> SingleFilePart::Descriptors() {
  std::vector<std::unique_ptr<AggregationDescriptor>> out;
  out.push_back(std::make_unique<Forward>(this));
  return out;
}

// Reads until read returns 0 instead of trusting the file size, because /proc files report a size
// of 0; interrupted reads are retried.
Result<std::string> ReadSmallFile(const std::string& path) {
  OV_ASSIGN_OR_RETURN(File file, OpenForReading(path));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(osutil::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

std::unique_ptr<PartAggregator> NewManifestPart(ServiceNode node, log::ErrorLogger logger) {
  return std::make_unique<ManifestPart>(std::move(node), std::move(logger));
}

}  // namespace ov::supportbundle::parts
