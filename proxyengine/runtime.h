// The runtime form of a configuration: what the engine built from the merged dynamic
// configuration, and the immutable snapshot that the entry points route with.
//
// Each applied configuration is compiled once (rules parsed, regular expressions
// compiled, middleware chains and load balancers built) into a Snapshot that is swapped
// in as a whole; requests in flight finish on the snapshot they started with. A router
// whose rule, middlewares, service or entry points are invalid is disabled (and listed
// with its errors in the runtime information); the others work.
//
// Thread-safety: a built Snapshot and RuntimeInfo are immutable.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxyengine/dynamic_config.h"
#include "proxyengine/routing.h"

namespace ov::proxyengine {

struct ElementStatus {
  std::string status = "enabled";  // "enabled", "disabled" or "warning"
  std::vector<std::string> errors;
  std::vector<std::string> used_by;  // middlewares, services: the routers using them
  std::vector<std::string> using_entry_points;  // routers: the entry points they serve
};

// The merged configuration with what became of each element.
struct RuntimeInfo {
  Configuration config;
  std::map<std::string, ElementStatus> routers;
  std::map<std::string, ElementStatus> services;
  std::map<std::string, ElementStatus> middlewares;

  // The API's raw data: {"routers": {...}, "middlewares": {...}, "services": {...}}, each
  // element with its configuration, "status", "error" (when any), "using" (routers) or
  // "usedBy", and for load balancers "serverStatus" (URL -> "UP").
  std::string RawDataJson() const;
};

struct Snapshot {
  std::map<std::string, RouteTable, std::less<>> entry_points;
  std::shared_ptr<const RuntimeInfo> runtime;

  const RouteTable* Routes(std::string_view entry_point) const {
    auto it = entry_points.find(entry_point);
    return it == entry_points.end() ? nullptr : &it->second;
  }
};

}  // namespace ov::proxyengine
