/*
 * Routes API requests by path template and method, and builds the engine's default API routes.
 * Handle parses each template into literal and variable segments once, keeping invalid routes too
 * so that routes() can report their errors. ServeHTTP tries the routes in insertion order, matches
 * the path with MatchPath, and stores the captured variables in the request data for RouteVars to
 * read. NewApiRouter registers the raw-data and version routes, and adds a process-figures route
 * when the API debug flag is set.
 */
#include "proxyengine/api.h"

#include <unistd.h>

#include <fstream>

#include "commons/pkg/core/json.h"

namespace ov::proxyengine {

Status ApiRouter::Handle(std::vector<std::string> methods, std::string_view path_template,
                         HandlerPtr handler) {
  Route route;
  route.methods = std::move(methods);
  route.path_template = std::string(path_template);
  std::optional<Error> error;
  if (!path_template.starts_with('/')) {
    error = Error("mux: path template \"" + std::string(path_template) + "\" must start with \"/\"");
  }
  // Parsing starts after the leading slash: "/api/{id}" gives literal "api" and variable "id", and
  // "/" gives one empty literal segment that matches only the path "/".
  std::string_view rest = path_template.empty() ? path_template : path_template.substr(1);
  while (!error) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Segment s;
    if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos) {
      // A segment containing any brace must be exactly "{name}" with a non-empty name and no inner
      // braces, so "{}", "{id" and "a{id}" are rejected.
      if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}' ||
          seg.substr(1, seg.size() - 2).find_first_of("{}") != std::string_view::npos) {
        error = Error("mux: unbalanced or invalid variable in path template \"" +
                      std::string(path_template) + "\"");
        break;
      }
      s.variable = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    route.segments.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The failed route is still stored, without a handler, so routes() lists it with its error and
  // ServeHTTP skips it.
  route.error = error;
  if (!error) route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  if (error) return Unexpected(*error);
  return Ok();
}

std::vector<ApiRouter::RouteInfo> ApiRouter::routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) out.push_back({r.methods, r.path_template, r.error});
  return out;
}

// Walks path and template segments in step: "/api/42" against "/api/{id}" matches with id = "42".
// A longer path fails at the top of the loop and a shorter one fails the final count check; a
// trailing slash adds an empty segment that no variable accepts.
bool ApiRouter::MatchPath(const Route& route, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>* vars) {
  if (!path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  std::size_t i = 0;
  while (true) {
    if (i >= route.segments.size()) return false;
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const Segment& s = route.segments[i];
    if (s.variable) {
      if (seg.empty()) return false;
      // Variables are appended as they are met, so a route that fails later leaves partial entries
      // behind; the caller gives each route a fresh vector.
      if (vars) vars->emplace_back(s.text, std::string(seg));
    } else if (seg != s.text) {
      return false;
    }
    ++i;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return i == route.segments.size();
}

Task<void> ApiRouter::ServeHTTP(ResponseWriter& w, Request& r) {
  bool path_matched = false;
  for (const auto& route : routes_) {
    // Routes with an invalid template have no handler and never match.
    if (!route.handler) continue;
    std::vector<std::pair<std::string, std::string>> vars;
    if (!MatchPath(route, r.path, &vars)) continue;
    bool method_ok = route.methods.empty();
    for (const auto& m : route.methods) {
      if (m == r.method) method_ok = true;
    }
    // A path match with the wrong method is only remembered, and later routes are still tried, so
    // a later route accepting this method wins over the 405.
    if (!method_ok) {
      path_matched = true;
      continue;
    }
    // The variables go into the request data before the handler runs.
    r.data->route_vars = std::move(vars);
    co_await route.handler->ServeHTTP(w, r);
    co_return;
  }
  // The 405 answer has an empty body and no content type.
  if (path_matched) {
    co_await WriteBody(w, 405, "", "");
    co_return;
  }
  co_await WriteTextError(w, 404, "404 page not found");
}

// Copies into a map, so a template that uses one variable name twice yields the last captured
// value; a request without data gives an empty map.
std::map<std::string, std::string> RouteVars(const Request& r) {
  std::map<std::string, std::string> out;
  if (r.data == nullptr) return out;
  for (const auto& [k, v] : r.data->route_vars) out[k] = v;
  return out;
}

namespace {

// The second number in /proc/self/statm is the resident set in pages, multiplied here by the page
// size to give bytes; if the file cannot be read the value stays 0.
std::string ReadRss() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return std::to_string(rss * sysconf(_SC_PAGESIZE));
}

}  // namespace

std::shared_ptr<ApiRouter> NewApiRouter(const StaticConfiguration& config,
                                        std::shared_ptr<const RuntimeInfo> runtime) {
  auto router = std::make_shared<ApiRouter>();
  // The raw data is rendered once when the router is built, so this route serves that snapshot;
  // without runtime info it serves "{}".
  std::string raw = runtime ? runtime->RawDataJson() : std::string("{}");
  auto rawdata = MakeHandler([raw](ResponseWriter& w, Request&) -> Task<void> {
    co_await WriteBody(w, 200, "application/json", raw);
  });
  (void)router->Handle({"GET"}, "/api/rawdata", rawdata);
  (void)router->Handle({"GET"}, "/api/version",
                       MakeHandler([](ResponseWriter& w, Request&) -> Task<void> {
                         co_await WriteBody(w, 200, "application/json",
                                            "{\"Version\":\"dev\",\"Codename\":\"proxen\"}");
                       }));
  // The debug route is added only when the api section is present and its debug flag is set.
  if (config.api && config.api->debug) {
    (void)router->Handle({"GET"}, "/debug/vars",
                         MakeHandler([](ResponseWriter& w, Request&) -> Task<void> {
                           std::string body = "{\"rssBytes\":" + ReadRss() +
                                              ",\"taskFailures\":" +
                                              std::to_string(TaskFailureCount()) + "}";
                           co_await WriteBody(w, 200, "application/json", body);
                         }));
  }
  return router;
}

}  // namespace ov::proxyengine
