/*
 * Builds and runs the router. Routes are stored per method in a tree of segment nodes: AddRoute
 * inserts a pattern by walking its segments, and Serve walks the raw path with Lookup, decodes the
 * captured values into the Request and runs the matched node's Chain. A Chain runs through Next
 * objects: each middleware receives a Next pointing one index further, and the endpoint runs last.
 * When nothing matches, Serve tries a trailing-slash redirect, then a 405 built from the other
 * methods' trees, then the 404 chain. Groups compute full paths with JoinPaths and copy their
 * middlewares into each route's Chain when the route is registered.
 */
#include "commons/pkg/web/router.h"

#include <exception>
#include <stdexcept>

#include "commons/pkg/web/blocking.h"

namespace ov::web {

// ---- chains ----

namespace {

// The blocking function runs off the I/O thread through OffloadAwaiter. An exception it throws is
// caught there and rethrown here after the resume, so it leaves the Task like one from a coroutine
// handler.
Task<> RunBlockingEndpoint(const Endpoint::BlockingFn& fn, Request& req, ResponseWriter& w) {
  std::exception_ptr error;
  auto work = [&] {
    try {
      fn(req, w);
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await blocking_internal::OffloadAwaiter(work);
  if (error) std::rethrow_exception(error);
}

// An already finished Task, for when there is nothing to run or the answer was written
// synchronously.
Task<> Nothing() { co_return; }

}  // namespace

Task<> Endpoint::Run(Request& req, ResponseWriter& w) const {
  // A default-constructed Endpoint has neither function, so Run completes without writing
  // anything.
  if (async_) return async_(req, w);
  if (blocking_) return RunBlockingEndpoint(blocking_, req, w);
  return Nothing();
}

Task<> Next::Run(ResponseWriter& w) const {
  // Each middleware gets a Next at index + 1 that is bound to the writer it was called with. A
  // wrapping writer passed on therefore becomes the default for the rest of the chain. With two
  // middlewares, indexes 0 and 1 run them and index 2 runs the endpoint.
  if (index_ < chain_->middlewares.size()) {
    return chain_->middlewares[index_](*req_, w, Next(chain_, index_ + 1, req_, &w));
  }
  return chain_->endpoint.Run(*req_, w);
}

Task<> RunChain(const Chain& chain, Request& req, ResponseWriter& w) {
  return Next(&chain, 0, &req, &w)();
}

// ---- tree ----

struct Router::Node {
  // Literal children match by exact text. There is at most one parameter child and one catch-all
  // child, and their names are kept on the parent, so every route through this node shares them.
  std::string segment;  // of a literal child
  std::vector<std::unique_ptr<Node>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_all_name;

  // Only nodes where a pattern ends have a route; Lookup refuses to stop at the other nodes.
  bool has_route = false;
  std::string pattern;
  Chain chain;
};

struct Router::Tree {
  std::string method;
  Node root;
};

struct Router::Match {
  // The values are views into the path given to Lookup, so they live only as long as that string;
  // Serve decodes them at once.
  const Node* node = nullptr;
  // Parameter names and raw (still encoded) values.
  std::vector<std::pair<std::string_view, std::string_view>> params;
};

namespace {

[[noreturn]] void Invalid(std::string_view method, std::string_view pattern, std::string_view why) {
  // For example: "route GET /a/:: parameter without a name".
  throw std::invalid_argument("route " + std::string(method) + " " + std::string(pattern) + ": " +
                              std::string(why));
}

// Joins a group prefix and a relative path as gin does: one "/" between them, and a
// trailing "/" of the relative path kept.
std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  // An empty relative path leaves the prefix untouched. Example: "/api/" joined with "/v1//x/"
  // gives "/api" + "/" + "v1//x/"; collapsing the doubled slashes then yields "/api/v1/x/".
  if (relative.empty()) return std::string(prefix);
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  out.push_back('/');
  out.append(relative);
  std::string clean;
  clean.reserve(out.size());
  for (char c : out) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean.push_back(c);
  }
  return clean;
}

}  // namespace

bool Router::Lookup(const Tree& tree, std::string_view path, Match* m) {
  // Walking starts at index 1, past the leading "/". For "/" the root sees one empty segment,
  // which matches the literal child that the pattern "/" creates.
  if (path.empty() || path.front() != '/') return false;
  m->params.clear();
  // Depth-first: literal, then parameter, then catch-all; a branch that ends without a
  // route gives way to the next one.
  struct Walker {
    std::string_view path;
    Match* m;
    bool Walk(const Node* n, std::size_t pos) {
      // A trailing "/" yields a final empty segment, so "/a/" and "/a" reach different nodes. A
      // parameter refuses an empty segment.
      std::size_t slash = path.find('/', pos);
      bool last = slash == std::string_view::npos;
      std::string_view seg = path.substr(pos, last ? std::string_view::npos : slash - pos);
      for (const auto& child : n->literals) {
        if (child->segment == seg && Enter(child.get(), last, slash)) return true;
      }
      if (n->param && !seg.empty()) {
        m->params.emplace_back(n->param_name, seg);
        if (Enter(n->param.get(), last, slash)) return true;
        // Undoes the capture when the parameter branch fails, so the params stay consistent for
        // the catch-all attempt.
        m->params.pop_back();
      }
      if (n->catch_all) {
        m->params.emplace_back(n->catch_all_name, path.substr(pos - 1));
        m->node = n->catch_all.get();
        return true;
      }
      return false;
    }
    bool Enter(const Node* child, bool last, std::size_t slash) {
      // At the final segment a node matches only if a route ends there; otherwise the walk
      // continues past the slash.
      if (last) {
        if (!child->has_route) return false;
        m->node = child;
        return true;
      }
      return Walk(child, slash + 1);
    }
  };
  Walker w{path, m};
  return w.Walk(&tree.root, 1);
}

// The Router is its own root Group, with prefix "/" and no middlewares. The default answers are
// set first so RebuildFallbacks can wrap them.
Router::Router(RouterOptions options) : Group(this, "/", {}), options_(options) {
  no_route_ = [](Request&, ResponseWriter& w) -> Task<> {
    w.Data(404, "text/plain", "404 page not found");
    co_return;
  };
  no_method_ = [](Request&, ResponseWriter& w) -> Task<> {
    w.Data(405, "text/plain", "405 method not allowed");
    co_return;
  };
  RebuildFallbacks();
}

Router::~Router() = default;

void Router::RebuildFallbacks() {
  // The root middlewares are copied into the fallback chains. Use on the root, NoRoute and
  // NoMethod call this, so the fallbacks follow the current root chain.
  no_route_chain_ = Chain{middlewares_, no_route_};
  no_method_chain_ = Chain{middlewares_, no_method_};
}

void Router::NoRoute(Endpoint e) {
  no_route_ = std::move(e);
  RebuildFallbacks();
}

void Router::NoMethod(Endpoint e) {
  no_method_ = std::move(e);
  RebuildFallbacks();
}

std::vector<Router::Route> Router::Routes() const { return routes_; }

Router::Tree* Router::FindTree(std::string_view method) const {
  for (const auto& t : trees_) {
    if (t->method == method) return t.get();
  }
  return nullptr;
}

Router::Tree& Router::TreeFor(std::string_view method) {
  if (Tree* t = FindTree(method)) return *t;
  // Trees are searched linearly, one per method, in order of first registration. That order is
  // also the order of methods in the "Allow" header.
  trees_.push_back(std::make_unique<Tree>());
  trees_.back()->method = std::string(method);
  return *trees_.back();
}

void Router::AddRoute(std::string_view method, const std::string& pattern, Chain chain) {
  if (method.empty()) Invalid(method, pattern, "empty method");
  if (pattern.empty() || pattern.front() != '/') Invalid(method, pattern, "path must begin with '/'");
  if (!chain.endpoint) Invalid(method, pattern, "no handler");
  Node* n = &TreeFor(method).root;
  std::string_view rest = std::string_view(pattern).substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    bool last = slash == std::string_view::npos;
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) Invalid(method, pattern, "parameter without a name");
      // Two routes may not name the parameter at one position differently, because the name is
      // stored once on the parent node.
      if (n->param && n->param_name != name) {
        Invalid(method, pattern,
                "':" + std::string(name) + "' conflicts with ':" + n->param_name + "' at the same position");
      }
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = std::string(name);
      }
      n = n->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string_view name = seg.substr(1);
      if (name.empty()) Invalid(method, pattern, "catch-all without a name");
      if (!last) Invalid(method, pattern, "catch-all must be the last segment");
      if (n->catch_all && n->catch_all_name != name) {
        Invalid(method, pattern,
                "'*" + std::string(name) + "' conflicts with '*" + n->catch_all_name + "'");
      }
      if (!n->catch_all) {
        n->catch_all = std::make_unique<Node>();
        n->catch_all_name = std::string(name);
      }
      n = n->catch_all.get();
    } else {
      // An existing literal child is reused, so routes sharing a prefix share nodes.
      Node* next = nullptr;
      for (auto& child : n->literals) {
        if (child->segment == seg) next = child.get();
      }
      if (next == nullptr) {
        n->literals.push_back(std::make_unique<Node>());
        next = n->literals.back().get();
        next->segment = std::string(seg);
      }
      n = next;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  // The end node may already exist as an intermediate node of a longer route; only a second route
  // ending at the same node throws.
  if (n->has_route) Invalid(method, pattern, "registered twice");
  n->has_route = true;
  n->pattern = pattern;
  n->chain = std::move(chain);
  routes_.push_back(Route{std::string(method), pattern});
}

Task<> Router::Serve(Request& req, ResponseWriter& w) {
  // Set on every request, because the Request does not otherwise see the router's options.
  req.SetContextFallback(options_.context_with_fallback);
  std::string_view method = req.Method();
  std::string_view raw = req.RawPath();
  const Tree* tree = FindTree(method);
  Match m;
  if (tree != nullptr && Lookup(*tree, raw, &m)) {
    req.ClearParams();
    for (const auto& [name, value] : m.params) {
      // Example: "a%2Fb" becomes "a/b". A value that does not decode is passed on raw.
      auto decoded = PathUnescape(value);
      req.AddParam(name, decoded ? std::move(*decoded) : std::string(value));
    }
    req.SetFullPath(m.node->pattern);
    return RunChain(m.node->chain, req, w);
  }
  // Example: with only "/a/" registered, GET "/a?x=1" gets 301 with Location "/a/?x=1", and POST
  // gets 307. The redirect is written directly, without running any middleware.
  if (tree != nullptr && options_.redirect_trailing_slash && method != "CONNECT" && raw != "/" &&
      !raw.empty()) {
    std::string other = raw.back() == '/' ? std::string(raw.substr(0, raw.size() - 1))
                                          : std::string(raw) + "/";
    Match ignored;
    if (Lookup(*tree, other, &ignored)) {
      if (!req.RawQuery().empty()) {
        other.push_back('?');
        other.append(req.RawQuery());
      }
      w.Redirect(method == "GET" ? 301 : 307, other);
      return Nothing();
    }
  }
  if (options_.handle_method_not_allowed) {
    std::string allow;
    for (const auto& t : trees_) {
      // The request's own tree already failed, so only the other methods are tried, e.g. "Allow:
      // GET, POST".
      if (t.get() == tree) continue;
      Match ignored;
      if (Lookup(*t, raw, &ignored)) {
        if (!allow.empty()) allow.append(", ");
        allow.append(t->method);
      }
    }
    if (!allow.empty()) {
      w.Header().Set("Allow", allow);
      return RunChain(no_method_chain_, req, w);
    }
  }
  return RunChain(no_route_chain_, req, w);
}

// ---- groups ----

Group& Group::Use(Middleware mw) {
  middlewares_.push_back(std::move(mw));
  // Only the root feeds the fallback chains, so only its Use rebuilds them.
  if (this == static_cast<Group*>(router_)) router_->RebuildFallbacks();
  return *this;
}

Group& Group::NewGroup(std::string_view prefix) {
  // Groups sit in a deque of unique_ptr, so the returned reference stays valid as long as the
  // router. The child copies this group's middlewares now.
  router_->groups_.push_back(std::unique_ptr<Group>(
      new Group(router_, JoinPaths(prefix_, prefix), middlewares_)));
  return *router_->groups_.back();
}

void Group::Handle(std::string_view method, std::string_view path, Endpoint endpoint) {
  Handle(method, path, {}, std::move(endpoint));
}

void Group::Handle(std::string_view method, std::string_view path,
                   std::vector<Middleware> route_middlewares, Endpoint endpoint) {
  Chain chain;
  // The middlewares are copied at registration, so a later Use on the group does not reach this
  // route.
  chain.middlewares = middlewares_;
  for (auto& mw : route_middlewares) chain.middlewares.push_back(std::move(mw));
  chain.endpoint = std::move(endpoint);
  router_->AddRoute(method, JoinPaths(prefix_, path), std::move(chain));
}

void Group::Any(std::string_view path, Endpoint e) {
  // Each method gets its own copy of the endpoint and its own route, so a method registered
  // earlier at this path throws.
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    Handle(m, path, e);
  }
}

}  // namespace ov::web
