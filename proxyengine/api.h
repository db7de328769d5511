// The engine's API handler (service "api@internal", served on the API entry point).
//
// It is a request router with path templates: a segment "{name}" matches one non-empty
// segment and its value is a route variable (RouteVars); other segments match literally.
// Routes are tried in the order they were added; a path that matches with another method
// answers 405, no match 404 "404 page not found". The engine's routes:
//   GET /api/rawdata    the routers, middlewares and services of the running
//                       configuration (RuntimeInfo::RawDataJson)
//   GET /api/version    {"Version": ...}
//   GET /debug/vars     process figures (only with api.debug)
// The embedder replaces the builder of this handler (EngineOptions::api_handler_builder)
// to add its own routes to a router made by NewApiRouter; the engine calls the builder
// for every applied configuration.
//
// Thread-safety: routes are added before the router serves; serving is concurrent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxyengine/http.h"
#include "proxyengine/runtime.h"
#include "proxyengine/static_config.h"

namespace ov::proxyengine {

class ApiRouter final : public Handler {
 public:
  // Adds a route for `methods` (empty: any method) at `path_template`. An invalid
  // template ("{" without "}", an empty name) is recorded as the route's error and the
  // route gets no handler; the error is returned as well.
  Status Handle(std::vector<std::string> methods, std::string_view path_template,
                HandlerPtr handler);
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;

  struct RouteInfo {
    std::vector<std::string> methods;
    std::string path_template;
    std::optional<Error> error;
  };
  std::vector<RouteInfo> routes() const;

 private:
  struct Segment {
    std::string text;
    bool variable = false;
  };
  struct Route {
    std::vector<std::string> methods;
    std::string path_template;
    std::vector<Segment> segments;
    HandlerPtr handler;
    std::optional<Error> error;
  };
  static bool MatchPath(const Route& route, std::string_view path,
                        std::vector<std::pair<std::string, std::string>>* vars);
  std::vector<Route> routes_;
};

// The route variables that the API router matched for this request.
std::map<std::string, std::string> RouteVars(const Request& r);

// The engine's API router for a runtime configuration.
std::shared_ptr<ApiRouter> NewApiRouter(const StaticConfiguration& config,
                                        std::shared_ptr<const RuntimeInfo> runtime);

// Builds the API handler for each applied configuration.
using ApiHandlerBuilder = std::function<HandlerPtr(
    const StaticConfiguration& config, std::shared_ptr<const RuntimeInfo> runtime)>;

}  // namespace ov::proxyengine
