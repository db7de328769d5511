// Compiling a merged configuration into a Snapshot (runtime.cc).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "proxyengine/api.h"
#include "proxyengine/metrics.h"
#include "proxyengine/middlewares.h"
#include "proxyengine/proxy.h"
#include "proxyengine/runtime.h"

namespace ov::proxyengine::internal {

struct BuildDeps {
  const StaticConfiguration* static_config = nullptr;
  std::vector<std::string> entry_points;  // names of the server's entry points
  std::shared_ptr<ProxyBuilder> proxy_builder;
  MiddlewareDeps middleware_deps;
  ApiHandlerBuilder api_builder;
  HandlerPtr ping_handler;
  std::shared_ptr<metrics::Registry> metrics;  // may be null
  Context ctx;
};

std::shared_ptr<const Snapshot> BuildSnapshot(const Configuration& merged, const BuildDeps& deps);

// The configuration that the engine's internal provider publishes for the static
// configuration: services "api@internal" (with api), "ping@internal" (with ping),
// "noop@internal", and the router "ping" on the ping entry point (all entry points when
// it names none).
Configuration InternalConfiguration(const StaticConfiguration& config,
                                    const std::vector<std::string>& entry_points);

}  // namespace ov::proxyengine::internal
