// Routing through a real server on loopback: the route table, encoded slashes,
// catch-alls, 404/405, trailing-slash redirects and middleware chains.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "commons/pkg/web/sync_wait.h"
#include "commons/pkg/web/tests/test_client.h"
#include "commons/pkg/web/web.h"

namespace ov::web {
namespace {

using testing::Fetch;

// Yields the matched route pattern followed by each decoded parameter, e.g. "/users/:id id=42" for
// GET /users/42, so one body shows both which route won and what it captured.
std::string Describe(const Request& r) {
  std::string out = std::string(r.FullPath());
  for (const auto& p : r.Params()) out += " " + std::string(p.name) + "=" + p.value;
  return out;
}

Task<> Echo(Request& r, ResponseWriter& w) {
  w.String(200, Describe(r));
  co_return;
}

class RoutingTest : public ::testing::Test {
 protected:
  // The table mixes literals and parameters at the same position (/users/new vs /users/:id), a
  // literal branch that dead-ends (/a/b/c vs /a/:x/d) and a catch-all with a literal sibling, to
  // exercise match priority.
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->GET("/", Echo);
    router->GET("/users/:id", Echo);
    router->GET("/users/new", Echo);
    router->GET("/users/:id/posts", Echo);
    router->POST("/users", Echo);
    router->GET("/a/b/c", Echo);
    router->GET("/a/:x/d", Echo);
    router->GET("/files/*path", Echo);
    router->GET("/files/special", Echo);
    router->GET("/enc/:name", Echo);
    router->PUT("/enc/:name", Echo);
    // Joins every "q" value with "|" and then "x" or "none"; "q=a+b&q=c&x=%2F" gives "a b|c|/",
    // showing '+' decodes to a space and repeated keys keep their order.
    router->GET("/search", [](Request& r, ResponseWriter& w) -> Task<> {
      std::string out;
      for (auto v : r.Query().Values("q")) out += std::string(v) + "|";
      out += r.QueryValue("x").value_or("none");
      w.String(200, out);
      co_return;
    });
    server_ = std::make_unique<Server>(testing::LoopbackOptions(), router);
    ASSERT_TRUE(server_->Start());
    // The port is read only after Start, since the server picks a free one.
    port_ = server_->address().port;
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RoutingTest, RouteTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "/"},
      {"GET", "/users/42", 200, "/users/:id id=42"},
      {"GET", "/users/new", 200, "/users/new"},  // literal beats the parameter
      // Matching is on the raw path: an encoded "new" is no literal, but decodes.
      {"GET", "/users/n%65w", 200, "/users/:id id=new"},
      {"GET", "/users/42/posts", 200, "/users/:id/posts id=42"},
      {"POST", "/users", 200, "/users"},
      {"GET", "/a/b/c", 200, "/a/b/c"},
      // The literal branch b leads nowhere for /d: the parameter takes over.
      {"GET", "/a/b/d", 200, "/a/:x/d x=b"},
      {"GET", "/files/", 200, "/files/*path path=/"},
      {"GET", "/files/x/y%20z", 200, "/files/*path path=/x/y z"},
      {"GET", "/files/special", 200, "/files/special"},
      // An encoded slash stays inside its segment and is decoded in the value.
      {"GET", "/enc/a%2Fb", 200, "/enc/:name name=a/b"},
      {"GET", "/enc/a%2Fb/c", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/users", 405, "405 method not allowed"},
      {"DELETE", "/users/42", 405, "405 method not allowed"},
      {"GET", "/search?q=a+b&q=c&x=%2F", 200, "a b|c|/"},
      {"GET", "/search", 200, "none"},
  };
  // SCOPED_TRACE tags any failure with the request that caused it, since all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Fetch(port_, c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Every error answer of the router (404, 405) is plain text, not only its body.
    if (c.status >= 400) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain");
    }
  }
}

// Only the methods registered for the matched path are listed, in the order GET, PUT, not every
// method the router knows.
TEST_F(RoutingTest, MethodNotAllowedListsTheMethodsThatMatch) {
  auto r = Fetch(port_, "DELETE", "/enc/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->Header("Allow"), "GET, PUT");
}

// A GET is redirected with 301 and a POST with 307 so the client repeats the method and body; the
// query string is carried over to Location unchanged.
TEST_F(RoutingTest, TrailingSlashRedirects) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/users/42/", 301, "/users/42"},
      {"GET", "/users/42/?q=1", 301, "/users/42?q=1"},
      {"POST", "/users/", 307, "/users"},  // keeps method and body
      {"GET", "/files", 301, "/files/"},   // the catch-all's base
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Fetch(port_, c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Location"), c.location);
  }
}

// Each rejected registration throws std::invalid_argument: a different parameter name at a
// position already named, the same route twice, a catch-all that is not the last segment, and a
// parameter with an empty name.
TEST(RouterTest, RegistrationErrors) {
  Router router;
  router.GET("/users/:id", Echo);
  EXPECT_THROW(router.GET("/users/:name/x", Echo), std::invalid_argument);  // two names
  EXPECT_THROW(router.GET("/users/:id", Echo), std::invalid_argument);      // twice
  EXPECT_THROW(router.GET("/f/*path/x", Echo), std::invalid_argument);      // not last
  EXPECT_THROW(router.GET("/p/:", Echo), std::invalid_argument);
  // Rejected registrations leave no entry, so Routes holds exactly the two accepted ones in
  // registration order.
  router.POST("/users/:id", Echo);  // another method is another tree
  ASSERT_EQ(router.Routes().size(), 2u);
  EXPECT_EQ(router.Routes()[1].method, "POST");
  EXPECT_EQ(router.Routes()[1].path, "/users/:id");
}

// Router::Serve is driven directly with a ResponseRecorder and SyncWait, with no sockets; the
// parameter "a%20b" arrives decoded as "a b" and FullPath is filled in by routing.
TEST(RouterTest, ServesWithoutAServerForHandlerTests) {
  Router router;
  router.GET("/x/:id", [](Request& r, ResponseWriter& w) {  // blocking: runs inline here
    w.JSON(200, "{\"id\":\"" + std::string(r.Param("id")) + "\"}");
  });
  Request req("GET", "/x/a%20b?q=1");
  ResponseRecorder rec;
  SyncWait(router.Serve(req, rec));
  EXPECT_EQ(rec.StatusCode(), 200);
  EXPECT_EQ(rec.body(), "{\"id\":\"a b\"}");
  EXPECT_EQ(rec.headers().Get("content-type"), kContentTypeJSON);
  EXPECT_EQ(req.FullPath(), "/x/:id");
}

// Appends "<name>>" before the rest of the chain and "<<name>" after it to the
// "trace" key.
Middleware Tracer(std::string name) {
  // The name is captured by value because the middleware outlives Tracer. Only A, the outermost
  // here, writes X-Trace, after its own "<A", when the trace is complete.
  return [name](Request& r, ResponseWriter& w, Next next) -> Task<> {
    r.Set("trace", r.GetAs<std::string>("trace").value_or("") + name + ">");
    co_await next();
    r.Set("trace", r.GetAs<std::string>("trace").value_or("") + "<" + name);
    if (name == "A") w.Header().Set("X-Trace", r.GetAs<std::string>("trace").value_or(""));
  };
}

// A group takes a snapshot of its parent's middlewares when it is made, so later Use calls on the
// parent do not reach it; /g1/g2/x runs A, B, C, then the route's own R.
TEST(MiddlewareTest, OrderThroughNestedGroups) {
  auto router = std::make_shared<Router>();
  router->Use(Tracer("A"));
  Group& g1 = router->NewGroup("/g1");
  g1.Use(Tracer("B"));
  Group& g2 = g1.NewGroup("g2/");
  g2.Use(Tracer("C"));
  // D is added to the root after g1 exists, so it shows up only for /z and /missing; E is added to
  // g1 after g2, so /g1/y has it and /g1/g2/x does not.
  router->Use(Tracer("D"));  // after the groups were made: reaches neither
  g1.Use(Tracer("E"));       // after g2 was made: reaches g1's later routes only
  auto handler = [](Request& r, ResponseWriter& w) -> Task<> {
    r.Set("trace", r.GetAs<std::string>("trace").value_or("") + "h");
    w.WriteHeader(200);
    co_return;
  };
  g2.GET("/x", {Tracer("R")}, handler);
  g1.GET("/y", handler);
  router->GET("/z", handler);
  // A middleware that answers itself and skips the rest.
  router->GET("/deny",
              {[](Request&, ResponseWriter& w, Next) -> Task<> {
                // This middleware never calls next, so the handler's "h" is absent from the trace
                // while the root's A and D still wrap it.
                w.String(403, "no");
                co_return;
              }},
              handler);
  Server server(testing::LoopbackOptions(), router);
  ASSERT_TRUE(server.Start());
  std::uint16_t port = server.address().port;

  // The /missing trace has nothing between "D>" and "<D", showing the 404 answer runs inside the
  // root middlewares without any handler.
  const std::pair<const char*, const char*> cases[] = {
      {"/g1/g2/x", "A>B>C>R>h<R<C<B<A"},
      {"/g1/y", "A>B>E>h<E<B<A"},
      {"/z", "A>D>h<D<A"},
      // 404 answers pass through the root group's middlewares.
      {"/missing", "A>D><D<A"},
  };
  for (const auto& [target, trace] : cases) {
    SCOPED_TRACE(target);
    auto r = Fetch(port, "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("X-Trace"), trace);
  }
  auto denied = Fetch(port, "GET", "/deny");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->body, "no");
  EXPECT_EQ(denied->Header("X-Trace"), "A>D><D<A");
}

// A middleware can pass a different ResponseWriter to next; everything the rest of the chain
// writes then goes through it.
TEST(MiddlewareTest, ReplacementWriterSeesWhatTheRestOfTheChainWrites) {
  // A writer that upper-cases the body on its way through, as a response-rewriting
  // middleware would.
  class Upper final : public ResponseWriter {
   public:
    explicit Upper(ResponseWriter& inner) : inner_(inner) {}
    HeaderMap& Header() override { return inner_.Header(); }
    void WriteHeader(int s) override { inner_.WriteHeader(s); }
    int StatusCode() const override { return inner_.StatusCode(); }
    ov::Status Write(std::string_view d) override {
      std::string up(d);
      // The cast to unsigned char keeps std::toupper defined for bytes above 127.
      for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
      return inner_.Write(up);
    }
    ov::Status Flush() override { return inner_.Flush(); }
    Task<ov::Status> FlushAsync() override { return inner_.FlushAsync(); }
    bool HeadersSent() const override { return inner_.HeadersSent(); }
    std::int64_t BodySize() const override { return inner_.BodySize(); }

   private:
    ResponseWriter& inner_;
  };
  auto router = std::make_shared<Router>();
  router->Use([](Request&, ResponseWriter& w, Next next) -> Task<> {
    Upper upper(w);
    // Upper lives on this coroutine's frame, which stays alive until next returns, so the handler
    // can use it throughout; status 201 passes through and "quiet" arrives as "QUIET".
    co_await next(upper);
  });
  router->GET("/", [](Request&, ResponseWriter& w) { w.String(201, "quiet"); });
  Server server(testing::LoopbackOptions(), router);
  ASSERT_TRUE(server.Start());
  auto r = Fetch(server.address().port, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "QUIET");
}

}  // namespace
}  // namespace ov::web
