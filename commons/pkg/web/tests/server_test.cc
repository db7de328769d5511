// The server over real loopback sockets: failures of handlers, graceful and hard
// stops, time-outs, the request Context, the worker pool and the wire protocol.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commons/pkg/web/tests/test_client.h"
#include "commons/pkg/web/web.h"

namespace ov::web {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::LoopbackOptions;
using testing::TestClient;

// Thread names hold at most 15 bytes plus the terminator, hence the 16-byte buffer; the tests read
// "svc-io" or "svc-wk" prefixes from it.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A one-shot gate a test opens for a handler.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void Open() { promise.set_value(); }
  void Wait() const { future.wait(); }
};

// Three failure shapes are checked. /async throws inside a coroutine. /blocking throws after
// buffering an answer that was never sent, so it is replaced by the 500. /streamed throws after
// bytes went out, so only closing the connection is left.
TEST(ServerTest, ThrowingHandlersAnswer500AndTheServerKeepsServing) {
  std::atomic<int> panics{0};
  std::string panic_path;
  auto router = std::make_shared<Router>();
  router->GET("/async", [](Request&, ResponseWriter&) -> Task<> {
    throw std::runtime_error("boom");
    co_return;
  });
  router->GET("/blocking", [](Request&, ResponseWriter& w) {
    w.String(200, "half an answer that must not reach the client");
    throw std::runtime_error("boom");
  });
  router->GET("/streamed", [](Request&, ResponseWriter& w) {
    (void)w.Write("first");
    (void)w.Flush();
    throw std::runtime_error("boom");
  });
  router->GET("/ok", [](Request&, ResponseWriter& w) { w.String(200, "fine"); });
  // A service's own recovery middleware sees the exception before the server does.
  Group& recovered = router->NewGroup("/recovered");
  // This recovery middleware catches the exception itself, so on_panic is never called for
  // /recovered/x and the counter stays at 3.
  recovered.Use([](Request&, ResponseWriter& w, Next next) -> Task<> {
    try {
      co_await next();
    } catch (const std::exception& e) {
      w.JSON(500, std::string("{\"cause\":\"") + e.what() + "\"}");
    }
  });
  recovered.GET("/x", [](Request&, ResponseWriter&) { throw std::runtime_error("inner"); });

  ServerOptions options = LoopbackOptions();
  options.on_panic = [&](const Request& r, std::exception_ptr) {
    panic_path = std::string(r.RawPath());
    panics++;
  };
  Server server(options, router);
  ASSERT_TRUE(server.Start());
  std::uint16_t port = server.address().port;

  // Each target gets its own connection, and a second request on it proves the failure did not end
  // the connection.
  for (const char* target : {"/async", "/blocking"}) {
    SCOPED_TRACE(target);
    TestClient c(port);
    ASSERT_TRUE(c.SendRequest("GET", target));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "500 internal server error");
    // Same connection, next request: still served.
    ASSERT_TRUE(c.SendRequest("GET", "/ok"));
    auto ok = c.ReadResponse();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "fine");
  }
  // on_panic ran once per failing request; panic_path holds the last one, /blocking, because the
  // loop runs in that order.
  EXPECT_EQ(panics.load(), 2);
  EXPECT_EQ(panic_path, "/blocking");

  // Once the answer has started, the connection is broken off: the client never gets
  // the end of the chunked body.
  TestClient streamed(port);
  ASSERT_TRUE(streamed.SendRequest("GET", "/streamed"));
  auto head = streamed.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(streamed.ReadChunk(), "first");
  // The second ReadChunk fails because the connection closes before the terminating zero-size
  // chunk, so the client can tell the body is cut short.
  EXPECT_FALSE(streamed.ReadChunk());
  EXPECT_EQ(panics.load(), 3);

  auto rec = Fetch(port, "GET", "/recovered/x");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, 500);
  EXPECT_EQ(rec->body, "{\"cause\":\"inner\"}");
  EXPECT_EQ(panics.load(), 3);
}

TEST(ServerTest, FailuresWithoutAHookGoToTheProcessReporter) {
  std::atomic<int> reported{0};
  // The reporter is process-wide and receives the label "http handler"; it is reset to nullptr
  // below so later tests are unaffected.
  SetFailureReporter([&](std::string_view where, std::exception_ptr e) {
    if (where == "http handler" && DescribeException(e) == "boom") reported++;
  });
  auto router = std::make_shared<Router>();
  router->GET("/", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  {
    // The inner scope destroys the server, which waits for its threads, before the count is read.
    Server server(LoopbackOptions(), router);
    ASSERT_TRUE(server.Start());
    auto r = Fetch(server.address().port, "GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
  }
  SetFailureReporter(nullptr);
  EXPECT_EQ(reported.load(), 1);
}

TEST(ServerTest, GracefulStopLetsRequestsInFlightFinish) {
  Gate started, release;
  auto router = std::make_shared<Router>();
  router->GET("/slow", [&](Request&, ResponseWriter& w) {
    started.Open();
    release.Wait();
    w.String(200, "finished");
  });
  router->GET("/fast", [](Request&, ResponseWriter& w) { w.String(200, "fast"); });
  Server server(LoopbackOptions(), router);
  ASSERT_TRUE(server.Start());
  std::uint16_t port = server.address().port;

  // An idle kept-alive connection.
  TestClient idle(port);
  ASSERT_TRUE(idle.SendRequest("GET", "/fast"));
  ASSERT_TRUE(idle.ReadResponse());
  // A request in flight.
  TestClient busy(port);
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  started.Wait();

  // The 20-second deadline is far longer than the test needs, so Shutdown finishes on its own and
  // succeeds.
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  // Shutdown blocks until the busy request ends, so it runs on another thread while this one keeps
  // driving the clients; the Context is copied into the lambda.
  auto stopped = std::async(std::launch::async, [&, ctx = ctx] { return server.Shutdown(ctx); });
  // The idle connection must close while /slow is still held at the release gate, showing idle
  // connections are closed without waiting for busy ones.
  EXPECT_TRUE(idle.WaitClosed());  // idle connections are closed at once
  release.Open();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // During a graceful stop the answer in flight carries "Connection: close" and its connection is
  // then closed.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(server.open_connections(), 0u);
  TestClient late(port);
  // The listener is closed as well, so a new connection is refused.
  EXPECT_FALSE(late.connected());
}

TEST(ServerTest, ShutdownDeadlineClosesHardAndCancelsRequests) {
  Gate started;
  std::promise<bool> cancelled;
  auto router = std::make_shared<Router>();
  router->GET("/stuck", [&](Request& r, ResponseWriter& w) {
    started.Open();
    // Waits up to 20 s for the request's Context to end; it ends far sooner because the 200 ms
    // shutdown deadline closes the server hard and cancels it.
    cancelled.set_value(r.context().Done().WaitFor(20s));
    w.String(200, "too late");
  });
  Server server(LoopbackOptions(), router);
  ASSERT_TRUE(server.Start());
  TestClient c(server.address().port);
  ASSERT_TRUE(c.SendRequest("GET", "/stuck"));
  started.Wait();

  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto status = server.Shutdown(ctx);
  ASSERT_FALSE(status);
  // When the deadline ends the wait, Shutdown returns a kDeadlineExceeded error.
  EXPECT_TRUE(status.error().Is(ErrorKind::kDeadlineExceeded)) << status.error().message();
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_TRUE(c.WaitClosed());
  // The handler's late answer never reaches the client, since its connection was already closed.
  EXPECT_FALSE(c.ReadResponse());
}

TEST(ServerTest, CloseIsImmediate) {
  Gate started, release;
  auto router = std::make_shared<Router>();
  router->GET("/", [&](Request&, ResponseWriter&) {
    started.Open();
    release.Wait();
  });
  auto server = std::make_unique<Server>(LoopbackOptions(), router);
  ASSERT_TRUE(server->Start());
  TestClient c(server->address().port);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  started.Wait();
  // Close returns without waiting for the blocked handler.
  server->Close();
  EXPECT_TRUE(c.WaitClosed());
  // The gate must open before reset, because the destructor waits for the worker thread and would
  // otherwise block forever.
  release.Open();
  server.reset();  // waits for the blocking handler
}

TEST(ServerTest, SlowClientsAreDisconnectedAfterTheirTimeOut) {
  ServerOptions options = LoopbackOptions();
  options.read_header_timeout = 300ms;
  options.idle_timeout = 300ms;
  options.read_timeout = 600ms;
  auto router = std::make_shared<Router>();
  router->GET("/", [](Request&, ResponseWriter& w) { w.String(200, "hi"); });
  router->POST("/", [](Request&, ResponseWriter& w) { w.String(200, "hi"); });
  Server server(options, router);
  ASSERT_TRUE(server.Start());
  std::uint16_t port = server.address().port;

  // The header block is never finished, so read_header_timeout (300 ms) closes the connection
  // without an answer.
  TestClient half(port);
  ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nHost: te"));
  EXPECT_TRUE(half.WaitClosed());
  EXPECT_EQ(half.buffered(), "");  // closed without an answer

  // A connection that sends nothing is also closed: for the first request the header limit counts
  // from the start of the connection.
  TestClient silent(port);
  EXPECT_TRUE(silent.WaitClosed());

  // Headers are complete but only 3 of the 10 body bytes come, so read_timeout (600 ms for the
  // whole request) ends it, again without an answer.
  TestClient slow_body(port);
  ASSERT_TRUE(slow_body.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(slow_body.WaitClosed());
  EXPECT_EQ(slow_body.buffered(), "");

  // After a full answer the kept-alive connection gets idle_timeout (300 ms) to start its next
  // request, then is closed.
  TestClient kept(port);
  ASSERT_TRUE(kept.SendRequest("GET", "/"));
  ASSERT_TRUE(kept.ReadResponse());
  EXPECT_TRUE(kept.WaitClosed());  // idle time-out
}

TEST(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  std::promise<bool> blocking_saw, async_saw;
  Gate blocking_started;
  auto router = std::make_shared<Router>();
  router->GET("/blocking", [&](Request& r, ResponseWriter&) {
    blocking_started.Open();
    blocking_saw.set_value(r.context().Done().WaitFor(20s));
  });
  Gate async_started;
  router->GET("/async", [&](Request& r, ResponseWriter&) -> Task<> {
    async_started.Open();
    // RunBlocking moves the wait onto a worker thread, so the I/O thread stays free to notice the
    // disconnect.
    bool done = co_await RunBlocking([&] { return r.context().Done().WaitFor(20s); });
    async_saw.set_value(done);
  });
  ServerOptions options = LoopbackOptions();
  // Values put in base_context are reachable from every request's Context.
  Context base = WithValue(Background(), "app", std::string("metadata"));
  options.base_context = base;
  router->GET("/value", [](Request& r, ResponseWriter& w) {
    w.String(200, *r.context().ValueAs<std::string>("app"));
  });
  Server server(options, router);
  ASSERT_TRUE(server.Start());
  std::uint16_t port = server.address().port;
  {
    TestClient c(port);
    ASSERT_TRUE(c.SendRequest("GET", "/blocking"));
    blocking_started.Wait();
  }
  EXPECT_TRUE(blocking_saw.get_future().get());
  {
    TestClient c(port);
    ASSERT_TRUE(c.SendRequest("GET", "/async"));
    async_started.Wait();
  }
  EXPECT_TRUE(async_saw.get_future().get());
  auto r = Fetch(port, "GET", "/value");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "metadata");
}

TEST(ServerTest, StreamingResponsesGoOutAsTheyAreWritten) {
  Gate first_seen;
  auto dir = std::filesystem::temp_directory_path() / ("web_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string content(300 * 1024, '\0');
  // Multiplying the index by 7 gives bytes that vary along the 300 KiB, so a piece sent twice or
  // out of order fails the byte-for-byte comparison below.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  std::ofstream(dir / "bundle.zip", std::ios::binary) << content;

  auto router = std::make_shared<Router>();
  router->GET("/ndjson", [&](Request&, ResponseWriter& w) {
    NdjsonWriter out(w);
    ASSERT_TRUE(out.WriteLine(R"({"n":1})"));
    // The handler holds its second record until the client has read the first, which only works if
    // the first was flushed on its own.
    first_seen.Wait();  // the client has the first record before the second exists
    ASSERT_TRUE(out.WriteLine(R"({"n":2})"));
  });
  router->GET("/async", [](Request&, ResponseWriter& w) -> Task<> {
    NdjsonWriter out(w);
    for (int i = 0; i < 3; ++i) {
      auto s = co_await out.WriteLineAsync("{\"i\":" + std::to_string(i) + "}");
      if (!s) co_return;
    }
  });
  router->GET("/misuse", [](Request&, ResponseWriter& w) -> Task<> {
    (void)w.Write("x");
    auto s = w.Flush();  // blocking flush on the I/O thread is refused
    // The buffered "x" stays and String appends after it, so the body becomes "xrefused" when the
    // blocking Flush is refused on the I/O thread.
    w.String(200, s ? "flushed" : "refused");
    co_return;
  });
  router->GET("/file", [&](Request& r, ResponseWriter& w) {
    SetAttachment(w, "bundle.zip");
    ASSERT_TRUE(ServeFile(r, w, dir / "bundle.zip", "application/zip"));
  });
  router->HEAD("/file", [&](Request& r, ResponseWriter& w) {
    ASSERT_TRUE(ServeFile(r, w, dir / "bundle.zip", "application/zip"));
  });
  router->GET("/nofile", [&](Request& r, ResponseWriter& w) {
    ASSERT_TRUE(ServeFile(r, w, dir / "missing.zip"));
  });
  Server server(LoopbackOptions(), router);
  ASSERT_TRUE(server.Start());
  std::uint16_t port = server.address().port;

  TestClient c(port);
  ASSERT_TRUE(c.SendRequest("GET", "/ndjson"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(c.ReadChunk(), "{\"n\":1}\n");
  first_seen.Open();
  EXPECT_EQ(c.ReadChunk(), "{\"n\":2}\n");
  // The empty chunk is the chunk-stream terminator; the connection stays open for the next
  // request.
  EXPECT_EQ(c.ReadChunk(), "");
  // The connection stays usable after a streamed answer.
  ASSERT_TRUE(c.SendRequest("GET", "/async"));
  auto async = c.ReadResponse();
  ASSERT_TRUE(async);
  EXPECT_EQ(async->body, "{\"i\":0}\n{\"i\":1}\n{\"i\":2}\n");

  auto misuse = Fetch(port, "GET", "/misuse");
  ASSERT_TRUE(misuse);
  EXPECT_EQ(misuse->body, "xrefused");

  auto file = Fetch(port, "GET", "/file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(file->Header("Content-Disposition"), "attachment; filename=\"bundle.zip\"");
  EXPECT_EQ(file->Header("Content-Type"), "application/zip");
  EXPECT_TRUE(file->body == content);

  TestClient h(port);
  ASSERT_TRUE(h.SendRequest("HEAD", "/file"));
  // The HEAD answer carries the file's Content-Length but no body; the GET on the same connection
  // below would misread leftover bytes if any had been sent.
  auto head_only = h.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head_only);
  EXPECT_EQ(head_only->Header("Content-Length"), std::to_string(content.size()));
  ASSERT_TRUE(h.SendRequest("GET", "/nofile"));  // no body bytes were left on the wire
  auto missing = h.ReadResponse();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, AnswersLargerThanTheSocketBuffersArriveWhole) {
  // Far more than loopback socket buffers hold: the writes must wait for the reader.
  std::string big(32 << 20, '\0');
  // A period of 23 does not divide the 1 MiB piece size, so a misplaced piece changes the bytes
  // and fails the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  auto router = std::make_shared<Router>();
  router->GET("/whole", [&](Request&, ResponseWriter& w) -> Task<> {
    w.Data(200, "application/octet-stream", big);
    co_return;
  });
  router->GET("/pieces", [&](Request&, ResponseWriter& w) {
    for (std::size_t at = 0; at < big.size(); at += 1 << 20) {
      // Each 1 MiB piece is written and flushed; the handler stops at the first failure, e.g. when
      // the client has gone away.
      if (!w.Write(std::string_view(big).substr(at, 1 << 20)) || !w.Flush()) return;
    }
  });
  Server server(LoopbackOptions(), router);
  ASSERT_TRUE(server.Start());
  TestClient c(server.address().port);
  // Both targets run on one connection, so the first body must be read exactly to its end for the
  // second to parse.
  for (const char* target : {"/whole", "/pieces"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.SendRequest("GET", target));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), big.size());
    EXPECT_TRUE(r->body == big);
  }
}

TEST(ServerTest, BlockingHandlersRunOnTheWorkerPool) {
  auto router = std::make_shared<Router>();
  router->GET("/blocking", [](Request&, ResponseWriter& w) { w.String(200, ThreadName()); });
  router->GET("/async", [](Request&, ResponseWriter& w) -> Task<> {
    std::string before = ThreadName();
    // The coroutine starts on an I/O thread, runs the lambda on a worker, then resumes on the same
    // I/O thread; a body looks like "svc-io0 svc-wk3 svc-io0".
    std::string during = co_await RunBlocking([] { return ThreadName(); });
    w.String(200, before + " " + during + " " + ThreadName());
  });
  ServerOptions options = LoopbackOptions();
  options.name = "svc";
  Server server(options, router);
  ASSERT_TRUE(server.Start());
  auto b = Fetch(server.address().port, "GET", "/blocking");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body.substr(0, 6), "svc-wk");
  auto a = Fetch(server.address().port, "GET", "/async");
  ASSERT_TRUE(a);
  // Back on the same I/O thread after the blocking part.
  std::string io = a->body.substr(0, a->body.find(' '));
  EXPECT_EQ(io.substr(0, 6), "svc-io");
  EXPECT_EQ(a->body.substr(a->body.rfind(' ') + 1), io);
  EXPECT_NE(a->body.find(" svc-wk"), std::string::npos);
}

TEST(ServerTest, AFullWorkerQueueAnswers503) {
  Gate started, second_queuing, release;
  std::atomic<int> seen{0};
  auto router = std::make_shared<Router>();
  // Runs on the I/O thread right before the blocking handler is queued; with one I/O
  // thread, a later request is only looked at after that queuing.
  router->Use([&](Request&, ResponseWriter&, Next next) -> Task<> {
    if (++seen == 2) second_queuing.Open();
    co_await next();
  });
  std::atomic<bool> first{true};
  router->GET("/", [&](Request&, ResponseWriter& w) {
    if (first.exchange(false)) started.Open();
    release.Wait();
    w.String(200, "done");
  });
  // With one worker and a queue of one, the first request occupies the worker, the second fills
  // the queue, and a third is over the limit and answered 503.
  ServerOptions options = LoopbackOptions();
  options.io_threads = 1;
  options.worker_threads = 1;
  options.worker_queue = 1;
  Server server(options, router);
  ASSERT_TRUE(server.Start());
  std::uint16_t port = server.address().port;
  TestClient running(port), queued(port);
  ASSERT_TRUE(running.SendRequest("GET", "/"));
  started.Wait();
  ASSERT_TRUE(queued.SendRequest("GET", "/"));
  // Waiting for the second request to reach the middleware, on the only I/O thread, guarantees it
  // is queued before the third request is read.
  second_queuing.Wait();
  auto refused = Fetch(port, "GET", "/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "503 service unavailable");
  release.Open();
  // Both held requests are answered once released; the 503 did not disturb them.
  EXPECT_EQ(running.ReadResponse()->body, "done");
  EXPECT_EQ(queued.ReadResponse()->body, "done");
}

TEST(ServerTest, WireProtocol) {
  ServerOptions options = LoopbackOptions();
  options.max_body_bytes = 1000;
  options.max_header_bytes = 2000;
  auto router = std::make_shared<Router>();
  router->POST("/echo", [](Request& r, ResponseWriter& w) -> Task<> {
    w.String(200, std::to_string(r.ContentLength()) + ":" + r.Body());
    co_return;
  });
  router->GET("/n/:n", [](Request& r, ResponseWriter& w) -> Task<> {
    w.String(200, std::string(r.Param("n")));
    co_return;
  });
  router->GET("/empty", [](Request&, ResponseWriter& w) -> Task<> {
    w.WriteHeader(204);
    co_return;
  });
  router->GET("/json", [](Request&, ResponseWriter& w) -> Task<> {
    w.JSON(202, nlohmann::ordered_json{{"b", "<x>"}, {"a", 1}});
    co_return;
  });
  router->GET("/inject", [](Request& r, ResponseWriter& w) -> Task<> {
    w.Header().Set("X-Echo", *r.QueryValue("v"));
    w.WriteHeader(200);
    co_return;
  });
  router->HEAD("/streamed", [](Request&, ResponseWriter& w) -> Task<> {
    (void)w.Write("part");
    co_await w.FlushAsync();
    (void)w.Write("more");
  });
  Server server(options, router);
  ASSERT_TRUE(server.Start());
  std::uint16_t port = server.address().port;

  {  // pipelined requests are answered in order on one connection
    TestClient c(port);
    // Two requests sent in one write are answered in order; on an HTTP/1.1 keep-alive answer the
    // server adds a Date header but no Connection header.
    ASSERT_TRUE(c.Send("GET /n/1 HTTP/1.1\r\nHost: a\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse()->body, "1");
    auto second = c.ReadResponse();
    EXPECT_EQ(second->body, "2");
    EXPECT_FALSE(second->HasHeader("Connection"));
    EXPECT_FALSE(second->Header("Date").empty());
  }
  {  // chunked request bodies, and "Expect: 100-continue"
    TestClient c(port);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    // A chunked body has no declared length, so ContentLength reports -1 while the body is the
    // joined chunks "abcde".
    EXPECT_EQ(c.ReadResponse()->body, "-1:abcde");
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                       "Expect: 100-continue\r\n\r\n"));
    // The server sends the interim 100 status before the client sends the body, and then the final
    // answer.
    auto cont = c.ReadHead();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    ASSERT_TRUE(c.Send("body"));
    EXPECT_EQ(c.ReadResponse()->body, "4:body");
  }
  {  // HTTP/1.0 closes unless asked to keep alive
    TestClient c(port);
    ASSERT_TRUE(c.Send("GET /n/3 HTTP/1.0\r\n\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r->body, "3");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
    TestClient k(port);
    // An HTTP/1.0 client asking for keep-alive gets "Connection: keep-alive" back, and its next
    // request on the same socket is still answered.
    ASSERT_TRUE(k.Send("GET /n/4 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(k.ReadResponse()->Header("Connection"), "keep-alive");
    ASSERT_TRUE(k.Send("GET /n/5 HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(k.ReadResponse()->body, "5");
  }
  {  // a streamed answer to HEAD carries no body framing at all
    TestClient c(port);
    ASSERT_TRUE(c.SendRequest("HEAD", "/streamed"));
    // A HEAD answer written in pieces gets no chunked framing, and the next request on the
    // connection is read correctly.
    auto r = c.ReadResponse(/*head_request=*/true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->HasHeader("Transfer-Encoding"));
    ASSERT_TRUE(c.SendRequest("GET", "/n/6"));
    EXPECT_EQ(c.ReadResponse()->body, "6");
  }
  auto injected = Fetch(port, "GET", "/inject?v=a%0D%0AInjected:%20yes");
  ASSERT_TRUE(injected);
  // The decoded CR and LF in the value each become a space, giving two spaces, so no extra header
  // line can be formed.
  EXPECT_EQ(injected->Header("X-Echo"), "a  Injected: yes");
  EXPECT_FALSE(injected->HasHeader("Injected"));
  auto json = Fetch(port, "GET", "/json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 202);
  EXPECT_EQ(json->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json->body, R"({"b":"\u003cx\u003e","a":1})");
  auto empty = Fetch(port, "GET", "/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->HasHeader("Content-Length"));

  // The body is 1001 bytes against max_body_bytes 1000, so it gets 413; the 3000-byte header below
  // exceeds max_header_bytes 2000 and gets 431.
  auto big_body = Fetch(port, "POST", "/echo", {}, std::string(1001, 'x'));
  ASSERT_TRUE(big_body);
  EXPECT_EQ(big_body->status, 413);
  auto big_header = Fetch(port, "GET", "/n/1", {{"X-Big", std::string(3000, 'y')}});
  ASSERT_TRUE(big_header);
  EXPECT_EQ(big_header->status, 431);
  TestClient bad(port);
  ASSERT_TRUE(bad.Send("NOT HTTP\r\n\r\n"));
  auto r = bad.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST(ServerTest, ClientAddressAndKeyStore) {
  RouterOptions router_options;
  // With context_with_fallback, a key missing from the request's store is looked up in its
  // Context.
  router_options.context_with_fallback = true;
  auto router = std::make_shared<Router>(router_options);
  router->Use([](Request& r, ResponseWriter&, Next next) -> Task<> {
    r.SetContext(WithValue(r.context(), "from-context", std::string("ctx")));
    r.Set("from-store", std::string("store"));
    r.Set("shadowed", std::string("store wins"));
    r.SetContext(WithValue(r.context(), "shadowed", std::string("ctx loses")));
    co_await next();
  });
  router->GET("/", [](Request& r, ResponseWriter& w) {
    // ValueAs finds "from-context" through the fallback and prefers the store for "shadowed";
    // GetAs reads only the store, hence "-" for "from-context".
    std::string out = r.ClientIP() + "|" + r.ValueAs<std::string>("from-context").value_or("-") +
                      "|" + r.ValueAs<std::string>("from-store").value_or("-") + "|" +
                      r.ValueAs<std::string>("shadowed").value_or("-") + "|" +
                      r.GetAs<std::string>("from-context").value_or("-");
    w.String(200, out);
  });
  Server server(LoopbackOptions(), router);
  ASSERT_TRUE(server.Start());
  std::uint16_t port = server.address().port;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", " 10.0.0.1 , 10.0.0.2"}, {"X-Real-IP", "10.9.9.9"}}, "10.0.0.1"},
      {{{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "not-an-ip"}, {"X-Real-IP", "10.9.9.9"}}, "10.9.9.9"},
      {{}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    auto r = Fetch(port, "GET", "/", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.ip + "|ctx|store|store wins|-");
  }

  // Without the fallback the request's Context is not consulted.
  Request req("GET", "/");
  req.SetContext(WithValue(Background(), "k", 1));
  EXPECT_FALSE(req.Value("k").has_value());
  req.SetContextFallback(true);
  EXPECT_EQ(req.ValueAs<int>("k"), 1);
}

TEST(ServerTest, ListenReportsTheChosenPortAndBindErrors) {
  auto router = std::make_shared<Router>();
  ServerOptions options = LoopbackOptions();
  options.host = "localhost";
  Server first(options, router);
  auto addr = first.Listen();
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_NE(addr->port, 0);
  // Calling Listen again keeps the socket already bound and reports the same port.
  EXPECT_EQ(first.Listen()->port, addr->port);

  // The second server targets the exact address and port the first one holds, so its bind must
  // fail and the error message must say so.
  options.host = addr->ip;
  options.port = addr->port;
  Server second(options, router);
  auto err = second.Listen();
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("address already in use"), std::string::npos)
      << err.error().message();
}

}  // namespace
}  // namespace ov::web
