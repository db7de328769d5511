// The parts of a bundle (internal to the package): each is a PartAggregator whose
// descriptors write into its directory. See bundle.h for the layout.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commons/pkg/supportbundle/bundle.h"

namespace ov::supportbundle::parts {

// "thread_dumps": six dump kinds per pass, `count` passes, a pause of `interval` after
// each.
std::unique_ptr<PartAggregator> NewStackAndHeapPart(int count, std::chrono::milliseconds interval,
                                                    log::ErrorLogger logger);
// "thread_dumps/cpu_profile.txt": the processor use of the process over `duration`.
std::unique_ptr<PartAggregator> NewCpuProfilePart(std::chrono::milliseconds duration,
                                                  log::ErrorLogger logger);
// "system/system-info.json".
std::unique_ptr<PartAggregator> NewSystemInfoPart(log::ErrorLogger logger);
// "conf/effective-<name>" per configuration file.
std::unique_ptr<PartAggregator> NewConfigPart(std::vector<ConfigFile> files, log::ErrorLogger logger);
// "logs/<relative path>" per selected log file.
std::unique_ptr<PartAggregator> NewLogsPart(std::string logs_dir,
                                            std::chrono::system_clock::time_point start,
                                            std::chrono::system_clock::time_point end,
                                            bool scrub_ips, FilenameFilterFunc filter,
                                            log::ErrorLogger logger);
// "node_manifest.json" in the bundle directory.
std::unique_ptr<PartAggregator> NewManifestPart(ServiceNode node, log::ErrorLogger logger);

// The text of a small file (/proc and /sys files, whose size is not known beforehand).
Result<std::string> ReadSmallFile(const std::string& path);

// A part that is its own single descriptor.
class SingleFilePart : public PartAggregator, public AggregationDescriptor {
 public:
  explicit SingleFilePart(std::string dir_name) : dir_name_(std::move(dir_name)) {}
  std::string DirName() const override { return dir_name_; }
  Result<std::vector<std::unique_ptr<AggregationDescriptor>>> Descriptors() override;

 private:
  std::string dir_name_;
};

}  // namespace ov::supportbundle::parts

namespace ov::supportbundle::parts {
// The text "effective-<name>" holds: the configuration masked and serialised by its type.
Result<std::string> SerializeConfig(const ConfigFile& file);
}  // namespace ov::supportbundle::parts
