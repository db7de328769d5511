/*
 * Orders an entry point's routes by priority, then rule length, both descending, then name, and
 * finds the first matching route by a linear scan of that order.
 */
#include "proxyengine/routing.h"

#include <algorithm>

namespace ov::proxyengine {

// Zero means unset: Path(`/a`) gets 10, the length of its rule; a negative priority is kept as is.
std::int64_t EffectivePriority(std::int64_t priority, std::string_view rule) {
  return priority != 0 ? priority : static_cast<std::int64_t>(rule.size());
}

void RouteTable::Sort() {
  std::sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.rule_length != b.rule_length) return a.rule_length > b.rule_length;
    return a.name < b.name;
  });
}

const Route* RouteTable::Find(const Request& r) const {
  for (const auto& route : routes_) {
    if (route.rule->Match(r)) return &route;
  }
  return nullptr;
}

}  // namespace ov::proxyengine
