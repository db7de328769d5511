// The routing table of one entry point: routers ordered by precedence, first match wins.
//
// Precedence: the higher priority first (a router without priority has the length of
// its rule as priority); among equal priorities the longer rule first (the more
// specific one, usually); then the router name in byte order, so that the choice is
// stable from one configuration to the next.
//
// Thread-safety: built once per configuration, then only read (any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxyengine/http.h"
#include "proxyengine/rules.h"

namespace ov::proxyengine {

struct Route {
  std::string name;  // qualified router name
  std::int64_t priority = 0;
  std::size_t rule_length = 0;
  std::unique_ptr<const Rule> rule;
  HandlerPtr handler;  // the router's middleware chain and service
  bool metrics = true;
  bool access_logs = true;
};

class RouteTable {
 public:
  void Add(Route route) { routes_.push_back(std::move(route)); }
  // Orders the routes by precedence; call once after the last Add.
  void Sort();
  // The route of the highest precedence whose rule matches, or nullptr.
  const Route* Find(const Request& r) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The priority a router gets: its own, or the length of its rule when it has none.
std::int64_t EffectivePriority(std::int64_t priority, std::string_view rule);

}  // namespace ov::proxyengine
