// Support bundles: a snapshot of one service node for troubleshooting (dumps, system
// information, the effective configuration with secrets masked, recent logs, and a
// manifest naming the service and node), collected into a directory and zipped.
//
// A bundle is made of parts (PartAggregator), each writing into its own directory of
// the bundle through descriptors (AggregationDescriptor), one file or one series of
// files each. Options (OptFunc) add parts; NewAggregator applies them and adds the node
// manifest last. AggregateInto runs every descriptor of every part at the same time.
//
// A failure inside a part is logged to the aggregator's error logger and leaves that
// file missing or partial; the bundle still completes. AggregateInto fails only when its
// context ends before every descriptor was started, or a descriptor returns an error
// (the dump passes when the context ends).
//
// Every file of a bundle is created with permissions 0600 and every directory 0700:
// bundles hold logs and configuration.
//
// Thread-safety: an Aggregator makes one bundle at a time; different aggregators run
// independently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace ov::supportbundle {

// The identity of one bundle, handed to every part.
struct Bundle {
  std::string id;
  std::string name;
  std::string description;
};

// Who made the bundle.
struct ServiceNode {
  std::string main_service_type;  // the main product's service type the service belongs to
  std::string service_id;
  std::string microservice_name;
  std::string microservice_version;
  std::string node_id;
};

enum class ConfigFileType : int { kYaml = 0, kToml = 1, kJson = 2 };

// One configuration to include, as a tree of objects, arrays and values (the service
// writes its configuration record into it). It is written as "effective-<file_name>".
struct ConfigFile {
  nlohmann::json effective_config;
  std::string file_name;
  ConfigFileType file_type = ConfigFileType::kYaml;
};

// The service's rule for which log files of the shared log directory are its own, by
// bare file name. Empty: every file.
using FilenameFilterFunc = std::function<bool(std::string_view file_name)>;

class AggregationDescriptor {
 public:
  virtual ~AggregationDescriptor() = default;
  // Writes the descriptor's file(s) into `dir`, the part's directory.
  virtual Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle) = 0;
};

class PartAggregator {
 public:
  virtual ~PartAggregator() = default;
  // The part's descriptors for one bundle.
  virtual Result<std::vector<std::unique_ptr<AggregationDescriptor>>> Descriptors() = 0;
  // The part's directory relative to the bundle directory ("." for the directory itself).
  virtual std::string DirName() const = 0;
};

class Aggregator {
 public:
  virtual ~Aggregator() = default;
  // Runs every part into `dir` (which exists and belongs to the caller).
  virtual Status AggregateInto(const Context& ctx, const std::string& dir, const Bundle& bundle) = 0;
};

// What an option works on: the parts so far and the logger they report to.
class AggregatorBuilder {
 public:
  explicit AggregatorBuilder(log::ErrorLogger logger) : logger_(std::move(logger)) {}
  void Add(std::unique_ptr<PartAggregator> part) { parts_.push_back(std::move(part)); }
  const log::ErrorLogger& logger() const { return logger_; }
  std::vector<std::unique_ptr<PartAggregator>>& parts() { return parts_; }

 private:
  log::ErrorLogger logger_;
  std::vector<std::unique_ptr<PartAggregator>> parts_;
};

using OptFunc = std::function<void(AggregatorBuilder&)>;

// Stack and heap dumps (`count` passes, `interval` after each) and a processor
// profile over count x interval, both in "thread_dumps".
OptFunc WithStackAndHeapDumps(int count, std::chrono::milliseconds interval);
// "system/system-info.json".
OptFunc WithSystemInfo();
// "conf/effective-<name>" per configuration, secrets masked.
OptFunc WithConfiguration(std::vector<ConfigFile> config_files);
// Copies of the log files under `logs_dir` modified within [start, end], into "logs"
// under their path relative to `logs_dir`, IP addresses scrubbed when `scrub_ips`.
OptFunc WithLogs(std::string logs_dir, std::chrono::system_clock::time_point start,
                 std::chrono::system_clock::time_point end, bool scrub_ips,
                 FilenameFilterFunc filter);

// Applies the options and adds the node manifest last. Options that add no part are a
// wiring error (panic "resulting support bundle aggregator does not include any part
// aggregators").
std::unique_ptr<Aggregator> NewAggregator(const std::vector<OptFunc>& options, ServiceNode node,
                                          log::ErrorLogger logger);

}  // namespace ov::supportbundle
