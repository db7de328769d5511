// Router: routes requests to handlers through middleware chains.
//
// Routes are patterns of "/"-separated segments: a literal ("packages"), a parameter
// (":id", one non-empty segment) or, as the last segment, a catch-all ("*path", the
// rest of the path including its leading "/"). A literal segment beats a parameter,
// which beats a catch-all; when the better branch leads nowhere the next one is tried.
// Matching runs on the raw, still percent-encoded path, so an encoded "/" (%2F) stays
// inside its segment; parameter values reach handlers decoded.
//
// A request that matches nothing is answered 404 "404 page not found"; one whose path
// matches only routes of other methods 405 "405 method not allowed" with an "Allow"
// header (both plain text, after the root group's middlewares). When the path with or
// without a trailing "/" has a route of the method, the client is redirected there:
// 301 for GET, 307 otherwise (so that the method and body are kept).
//
// Groups share a path prefix and a middleware chain. A group copies its parent's chain
// when it is made; a middleware added to the parent later reaches routes registered on
// the parent afterwards, not the group. A route's chain is fixed when it is registered.
//
// Handlers are either coroutines returning Task<> (run on the I/O thread; must not
// block) or plain functions (run whole on the server's worker pool). Middlewares are
// coroutines that call `co_await next()` to run the rest of the chain, and may do work
// before and after it, catch its exceptions, or skip it by answering themselves.
//
// Thread-safety: build the routes before serving; then Serve() may run on any number
// of threads at once. Registration errors (a bad pattern, a route registered twice, two
// parameter names at one position) are programming errors and throw
// std::invalid_argument.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commons/pkg/web/request.h"
#include "commons/pkg/web/response.h"
#include "commons/pkg/web/task.h"

namespace ov::web {

// What the server calls for every request. The Router is one; a test double is another.
class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request. An exception leaving it is answered 500 by the server.
  virtual Task<> Serve(Request& req, ResponseWriter& w) = 0;
};

class Next;
using Middleware = std::function<Task<>(Request&, ResponseWriter&, Next)>;

// The end of a chain: a coroutine handler or a blocking function.
class Endpoint {
 public:
  using AsyncFn = std::function<Task<>(Request&, ResponseWriter&)>;
  using BlockingFn = std::function<void(Request&, ResponseWriter&)>;

  Endpoint() = default;
  // A coroutine handler (returns Task<>), run on the I/O thread.
  template <typename F>
    requires std::is_invocable_r_v<Task<>, F&, Request&, ResponseWriter&> &&
             (!std::is_void_v<std::invoke_result_t<F&, Request&, ResponseWriter&>>)
  Endpoint(F f) : async_(std::move(f)) {}  // NOLINT: implicit on purpose
  // A blocking handler (returns void), run on the worker pool.
  template <typename F>
    requires std::is_void_v<std::invoke_result_t<F&, Request&, ResponseWriter&>>
  Endpoint(F f) : blocking_(std::move(f)) {}  // NOLINT: implicit on purpose

  bool blocking() const { return static_cast<bool>(blocking_); }
  explicit operator bool() const { return async_ || blocking_; }
  Task<> Run(Request& req, ResponseWriter& w) const;

 private:
  AsyncFn async_;
  BlockingFn blocking_;
};

// A route's middlewares and endpoint.
struct Chain {
  std::vector<Middleware> middlewares;
  Endpoint endpoint;
};

// The rest of a chain, handed to each middleware.
class Next {
 public:
  Next(const Chain* chain, std::size_t index, Request* req, ResponseWriter* w)
      : chain_(chain), index_(index), req_(req), w_(w) {}
  // Runs the rest of the chain.
  Task<> operator()() const { return Run(*w_); }
  // Runs the rest of the chain with another writer (which usually wraps this one).
  Task<> operator()(ResponseWriter& writer) const { return Run(writer); }

 private:
  Task<> Run(ResponseWriter& w) const;
  const Chain* chain_;
  std::size_t index_;
  Request* req_;
  ResponseWriter* w_;
};

// Runs `chain` from its first middleware.
Task<> RunChain(const Chain& chain, Request& req, ResponseWriter& w);

struct RouterOptions {
  // Redirect to the other form of a path with or without a trailing "/".
  bool redirect_trailing_slash = true;
  // Answer 405 (instead of 404) when only other methods have the path.
  bool handle_method_not_allowed = true;
  // Request::Value falls back to the request's Context.
  bool context_with_fallback = false;
};

class Router;

class Group {
 public:
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Appends middlewares to this group's chain (for routes and groups made afterwards).
  Group& Use(Middleware mw);
  // A child group under `prefix`, starting with a copy of this group's chain. The
  // group lives as long as the router.
  Group& NewGroup(std::string_view prefix);
  // The group's path prefix.
  const std::string& BasePath() const { return prefix_; }

  // Registers `endpoint` for method and path (relative to the group), behind the
  // group's middlewares and then `route_middlewares`.
  void Handle(std::string_view method, std::string_view path, Endpoint endpoint);
  void Handle(std::string_view method, std::string_view path,
              std::vector<Middleware> route_middlewares, Endpoint endpoint);
  void GET(std::string_view path, Endpoint e) { Handle("GET", path, std::move(e)); }
  void POST(std::string_view path, Endpoint e) { Handle("POST", path, std::move(e)); }
  void PUT(std::string_view path, Endpoint e) { Handle("PUT", path, std::move(e)); }
  void PATCH(std::string_view path, Endpoint e) { Handle("PATCH", path, std::move(e)); }
  void DELETE(std::string_view path, Endpoint e) { Handle("DELETE", path, std::move(e)); }
  void HEAD(std::string_view path, Endpoint e) { Handle("HEAD", path, std::move(e)); }
  void OPTIONS(std::string_view path, Endpoint e) { Handle("OPTIONS", path, std::move(e)); }
  void GET(std::string_view path, std::vector<Middleware> mws, Endpoint e) {
    Handle("GET", path, std::move(mws), std::move(e));
  }
  void POST(std::string_view path, std::vector<Middleware> mws, Endpoint e) {
    Handle("POST", path, std::move(mws), std::move(e));
  }
  void PUT(std::string_view path, std::vector<Middleware> mws, Endpoint e) {
    Handle("PUT", path, std::move(mws), std::move(e));
  }
  void PATCH(std::string_view path, std::vector<Middleware> mws, Endpoint e) {
    Handle("PATCH", path, std::move(mws), std::move(e));
  }
  void DELETE(std::string_view path, std::vector<Middleware> mws, Endpoint e) {
    Handle("DELETE", path, std::move(mws), std::move(e));
  }
  // The same endpoint for GET, POST, PUT, PATCH, DELETE, HEAD and OPTIONS.
  void Any(std::string_view path, Endpoint e);

 protected:
  friend class Router;
  Group(Router* router, std::string prefix, std::vector<Middleware> middlewares)
      : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middlewares_;
};

class Router final : public Group, public Handler {
 public:
  struct Route {
    std::string method;
    std::string path;
  };

  explicit Router(RouterOptions options = {});
  ~Router() override;

  // Replaces the default 404 and 405 answers (still behind the root middlewares).
  void NoRoute(Endpoint e);
  void NoMethod(Endpoint e);

  // Every registered route, in registration order.
  std::vector<Route> Routes() const;
  const RouterOptions& options() const { return options_; }

  Task<> Serve(Request& req, ResponseWriter& w) override;

 private:
  friend class Group;
  struct Node;
  struct Tree;
  struct Match;

  void AddRoute(std::string_view method, const std::string& path, Chain chain);
  Tree* FindTree(std::string_view method) const;
  Tree& TreeFor(std::string_view method);
  void RebuildFallbacks();
  static bool Lookup(const Tree& tree, std::string_view raw_path, Match* match);

  RouterOptions options_;
  std::vector<std::unique_ptr<Tree>> trees_;
  std::deque<std::unique_ptr<Group>> groups_;
  std::vector<Route> routes_;
  Endpoint no_route_;
  Endpoint no_method_;
  Chain no_route_chain_;
  Chain no_method_chain_;
};

}  // namespace ov::web
