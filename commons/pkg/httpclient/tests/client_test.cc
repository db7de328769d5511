#include "commons/pkg/httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "commons/pkg/httpclient/tests/test_server.h"

namespace ov::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::HttpResponse;
using testing::ServerRequest;
using testing::TestServer;

template <typename F>
ClientOptions With(F set) {
  ClientOptions o;
  set(o);
  return o;
}

std::unique_ptr<Client> MakeClient(ClientOptions options = {}) {
  auto client = NewClient(std::move(options));
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return std::move(*client);
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Echoes method, target and body; answers every request on the connection.
std::unique_ptr<TestServer> EchoServer() {
  return std::make_unique<TestServer>([](const ServerRequest& r, Conn& c) {
    c.Write(HttpResponse(200, "OK", r.body, {{"X-Method", r.method}, {"X-Target", r.target}}));
  });
}

TEST(ClientTest, ResponseFieldsAndCanonicalHeaderNames) {
  TestServer server([](const ServerRequest&, Conn& c) {
    c.Write("HTTP/1.1 201 Created\r\n"
            "x-custom-header:  padded value \r\n"
            "CONTENT-TYPE: text/plain\r\n"
            "set-cookie: a=1\r\n"
            "Set-Cookie: b=2\r\n"
            "Content-Length: 5\r\n\r\nhello");
  });
  auto client = MakeClient();
  Request req = Get(server.Url("/hello?x=1"));
  req.header.Set("x-request-id", "abc");
  auto resp = client->Do(Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->content_length, 5);
  EXPECT_EQ(resp->url, server.Url("/hello?x=1"));
  std::vector<std::string> names;
  for (const auto& [name, values] : resp->header) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Set-Cookie",
                                             "X-Custom-Header"}));
  EXPECT_EQ(resp->header.Get("X-Custom-Header"), "padded value");
  EXPECT_EQ(resp->header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET /hello?x=1 HTTP/1.1");
  EXPECT_EQ(seen[0].Header("X-Request-Id"), "abc");
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "gzip");
  // None of curl's own defaults leak into the request.
  EXPECT_FALSE(seen[0].HasHeader("Accept"));
  EXPECT_FALSE(seen[0].HasHeader("User-Agent"));
}

TEST(ClientTest, MethodsAndBodies) {
  auto server = EchoServer();
  auto client = MakeClient(With([&](ClientOptions& o) { o.user_agent = "ov-test/1"; }));
  struct Case {
    const char* method;
    std::string body;
    const char* want_length;  // nullptr: no Content-Length header
  } cases[] = {
      {"GET", "", nullptr},
      {"POST", "{\"a\":1}", "7"},
      {"POST", "", "0"},
      {"PUT", "", "0"},
      {"PATCH", "x", "1"},
      {"DELETE", "", nullptr},
      {"DELETE", "body", "4"},
      {"OPTIONS", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Request req = Get(server->Url("/m"));
    req.method = c.method;
    req.body = c.body;
    auto resp = client->Do(Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->header.Get("X-Method"), c.method);
    EXPECT_EQ(resp->body, c.body);
    ServerRequest seen = server->requests().back();
    EXPECT_EQ(seen.HasHeader("Content-Length"), c.want_length != nullptr);
    if (c.want_length != nullptr) {
      EXPECT_EQ(seen.Header("Content-Length"), c.want_length);
    }
    EXPECT_FALSE(seen.HasHeader("Content-Type"));  // only when the caller sets one
    EXPECT_FALSE(seen.HasHeader("Expect"));
    EXPECT_EQ(seen.Header("User-Agent"), "ov-test/1");
  }

  // HEAD reads no body even though the server announces one.
  TestServer head_server([](const ServerRequest&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n");
  });
  Request head = Get(head_server.Url("/"));
  head.method = "HEAD";
  auto resp = client->Do(Background(), std::move(head));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->content_length, 42);
  EXPECT_EQ(resp->body, "");
}

// Hands out a text in pieces of odd size, as a file or pipe would.
class PieceReader : public BodyReader {
 public:
  PieceReader(std::string data, bool sized) : data_(std::move(data)), sized_(sized) {}
  Result<std::size_t> Read(std::span<char> out) override {
    std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{7001}});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  std::optional<std::uint64_t> Size() const override {
    return sized_ ? std::optional<std::uint64_t>(data_.size()) : std::nullopt;
  }

 private:
  std::string data_;
  bool sized_;
  std::size_t pos_ = 0;
};

TEST(ClientTest, StreamedRequestBody) {
  auto server = EchoServer();
  auto client = MakeClient();
  const std::string data = RandomText(3 * 1024 * 1024 + 17, 1);
  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "sized" : "chunked");
    Request req = Get(server->Url("/upload"));
    req.method = "PUT";
    req.body_reader = std::make_unique<PieceReader>(data, sized);
    auto resp = client->Do(Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    ServerRequest seen = server->requests().back();
    EXPECT_EQ(seen.chunked, !sized);
    if (sized) {
      EXPECT_EQ(seen.Header("Content-Length"), std::to_string(data.size()));
    }
    EXPECT_TRUE(seen.body == data);
    EXPECT_TRUE(resp->body == data);
  }

  // A reader's error ends the request with that error.
  class FailingReader : public BodyReader {
   public:
    Result<std::size_t> Read(std::span<char>) override { return Unexpected("disk on fire"); }
  };
  Request req = Get(server->Url("/upload"));
  req.method = "POST";
  req.body_reader = std::make_unique<FailingReader>();
  auto resp = client->Do(Background(), std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Post \"" + server->Url("/upload") + "\": disk on fire");
}

class CollectingSink : public ResponseSink {
 public:
  Status OnHead(const Response& head) override {
    heads.push_back(head);
    return Ok();
  }
  Status OnData(std::string_view data) override {
    body.append(data);
    ++pieces;
    return Ok();
  }
  std::vector<Response> heads;
  std::string body;
  int pieces = 0;
};

TEST(ClientTest, StreamedResponseBodyWithSlowSink) {
  const std::string data = RandomText(8 * 1024 * 1024, 2);
  std::promise<void> written_enough;
  std::shared_future<void> written = written_enough.get_future().share();
  TestServer server([&](const ServerRequest&, Conn& c) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n";
    c.Write(head);
    bool signalled = false;
    for (std::size_t off = 0; off < data.size(); off += 32 * 1024) {
      if (!c.Write(std::string_view(data).substr(off, 32 * 1024))) return;
      // Enough to fill the client's buffer and make it pause the download.
      if (!signalled && off >= 320 * 1024) {
        written_enough.set_value();
        signalled = true;
      }
    }
  });
  // The sink holds back its first piece until the client has had to buffer.
  class SlowSink : public CollectingSink {
   public:
    explicit SlowSink(std::shared_future<void> gate) : gate_(std::move(gate)) {}
    Status OnData(std::string_view d) override {
      if (pieces == 0) gate_.wait();
      return CollectingSink::OnData(d);
    }
    std::shared_future<void> gate_;
  } sink(written);
  auto client = MakeClient();
  auto resp = client->Stream(Background(), Get(server.Url("/big")), sink);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "");
  ASSERT_EQ(sink.heads.size(), 1u);
  EXPECT_EQ(sink.heads[0].status_code, 200);
  EXPECT_EQ(sink.body.size(), data.size());
  EXPECT_TRUE(sink.body == data);
}

TEST(ClientTest, GzipIsAskedForAndDecoded) {
  const std::string text = RandomText(100000, 3) + std::string(100000, 'z');
  TestServer server([&](const ServerRequest& r, Conn& c) {
    if (r.Header("Accept-Encoding").find("gzip") != std::string::npos) {
      c.Write(HttpResponse(200, "OK", testing::Gzip(text), {{"Content-Encoding", "gzip"}}));
    } else {
      c.Write(HttpResponse(200, "OK", text));
    }
  });
  {
    auto client = MakeClient();
    auto resp = client->Do(Background(), Get(server.Url()));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_TRUE(resp->body == text);
    EXPECT_TRUE(resp->uncompressed);
    EXPECT_FALSE(resp->header.Has("Content-Encoding"));
    EXPECT_FALSE(resp->header.Has("Content-Length"));
    EXPECT_EQ(resp->content_length, -1);

    CollectingSink sink;
    auto streamed = client->Stream(Background(), Get(server.Url()), sink);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_TRUE(sink.body == text);
  }
  {
    // A caller that asks for an encoding itself gets the bytes as sent.
    auto client = MakeClient();
    Request req = Get(server.Url());
    req.header.Set("Accept-Encoding", "gzip");
    auto resp = client->Do(Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_TRUE(resp->body == testing::Gzip(text));
    EXPECT_FALSE(resp->uncompressed);
    EXPECT_EQ(resp->header.Get("Content-Encoding"), "gzip");
  }
  {
    auto client = MakeClient(With([&](ClientOptions& o) { o.disable_compression = true; }));
    auto resp = client->Do(Background(), Get(server.Url()));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_FALSE(server.requests().back().HasHeader("Accept-Encoding"));
    EXPECT_TRUE(resp->body == text);
  }
  {
    // A body that claims gzip but is not fails the request.
    TestServer liar([](const ServerRequest&, Conn& c) {
      c.Write(HttpResponse(200, "OK", "not gzip at all", {{"Content-Encoding", "gzip"}}));
    });
    auto client = MakeClient();
    auto resp = client->Do(Background(), Get(liar.Url()));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().message().starts_with("Get \"" + liar.Url() + "\": gzip: "))
        << resp.error().message();
  }
}

TEST(ClientTest, ConnectionsAreReused) {
  auto server = EchoServer();
  auto client = MakeClient();
  for (int i = 0; i < 3; ++i) {
    Request req = Get(server->Url("/r" + std::to_string(i)));
    if (i == 1) {
      req.method = "POST";
      req.body = "x";
    }
    ASSERT_TRUE(client->Do(Background(), std::move(req)));
  }
  EXPECT_EQ(server->connections(), 1);
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, 1);

  auto fresh_server = EchoServer();
  auto no_keep_alive = MakeClient(With([&](ClientOptions& o) { o.disable_keep_alives = true; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(no_keep_alive->Do(Background(), Get(fresh_server->Url())));
  EXPECT_EQ(fresh_server->connections(), 3);
}

TEST(ClientTest, ManyThreadsAtOnce) {
  auto server = EchoServer();
  auto client = MakeClient();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        Request req = Get(server->Url("/" + body));
        req.method = "POST";
        req.body = body;
        auto resp = client->Do(Background(), std::move(req));
        if (resp && resp->body == body && resp->header.Get("X-Target") == "/" + body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

// A server that reads the request and then never answers.
std::unique_ptr<TestServer> SilentServer(std::promise<void>* got_request = nullptr) {
  return TestServer::Raw([got_request](Conn& c) {
    if (got_request != nullptr) {
      if (!c.ReadRequest()) return;
      got_request->set_value();
    }
    c.WaitUntilClosed();
  });
}

TEST(ClientTest, ConnectionRefused) {
  const int port = testing::ClosedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto client = MakeClient();
  auto resp = client->Do(Background(), Get(url));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" +
                                        std::to_string(port) + ": connect: connection refused");

  // Credentials in the URL never reach the error text.
  auto with_password = client->Do(
      Background(), Get("http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(with_password);
  EXPECT_EQ(with_password.error().message().find("s3cret"), std::string::npos);
  EXPECT_NE(with_password.error().message().find("user:***@127.0.0.1"), std::string::npos);
}

TEST(ClientTest, ConnectTimeout) {
  // A listener whose accept queue is full: further connection attempts hang.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof(addr);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto client = MakeClient(With([&](ClientOptions& o) { o.connect_timeout = 150ms; }));
  auto resp = client->Do(Background(), Get("http://" + target + "/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(resp.error().message(), "Get \"http://" + target + "/\": dial tcp " + target + ": i/o timeout");
  close(filler);
  close(lfd);
}

TEST(ClientTest, PhaseTimeouts) {
  auto silent = SilentServer();
  {
    std::promise<void> got;
    auto server = SilentServer(&got);
    auto client = MakeClient(With([&](ClientOptions& o) { o.response_header_timeout = 100ms; }));
    auto resp = client->Do(Background(), Get(server->Url("/slow")));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kDeadlineExceeded);
    EXPECT_EQ(resp.error().message(),
              "Get \"" + server->Url("/slow") + "\": net/http: timeout awaiting response headers");
  }
  {
    // The TCP connection opens, the TLS handshake never completes.
    auto client = MakeClient(With([&](ClientOptions& o) { o.tls_handshake_timeout = 100ms; }));
    auto resp = client->Do(Background(), Get(silent->HttpsUrl("127.0.0.1")));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kDeadlineExceeded);
    EXPECT_EQ(resp.error().message(),
              "Get \"" + silent->HttpsUrl("127.0.0.1") + "\": net/http: TLS handshake timeout");
  }
  {
    auto client = MakeClient(With([&](ClientOptions& o) { o.timeout = 100ms; }));
    auto resp = client->Do(Background(), Get(silent->Url()));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kDeadlineExceeded);
    EXPECT_EQ(resp.error().message(),
              "Get \"" + silent->Url() +
                  "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  {
    auto client = MakeClient();
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    auto resp = client->Do(ctx, Get(silent->Url()));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kDeadlineExceeded);
    EXPECT_EQ(resp.error().message(), "Get \"" + silent->Url() + "\": context deadline exceeded");
  }
}

TEST(ClientTest, CancellationAbortsTransfers) {
  auto client = MakeClient();
  {
    // Cancelled while waiting for the response header.
    std::promise<void> got;
    auto got_future = got.get_future();
    auto server = SilentServer(&got);
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([&, cancel = cancel] {
      got_future.wait();
      cancel();
    });
    auto resp = client->Do(ctx, Get(server->Url("/wait")));
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kCanceled);
    EXPECT_EQ(resp.error().message(), "Get \"" + server->Url("/wait") + "\": context canceled");
  }
  {
    // Cancelled in the middle of the body: the server never finishes it.
    TestServer server([](const ServerRequest&, Conn& c) {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'a'));
      c.WaitUntilClosed();
    });
    auto [ctx, cancel] = WithCancel(Background());
    class CancellingSink : public CollectingSink {
     public:
      explicit CancellingSink(CancelFunc c) : cancel_(std::move(c)) {}
      Status OnData(std::string_view d) override {
        cancel_();
        return CollectingSink::OnData(d);
      }
      CancelFunc cancel_;
    } sink(cancel);
    auto resp = client->Stream(ctx, Get(server.Url("/body")), sink);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kCanceled);
    EXPECT_EQ(sink.heads.size(), 1u);
  }
  {
    // Already cancelled: nothing is sent.
    auto server = EchoServer();
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto resp = client->Do(ctx, Get(server->Url()));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kCanceled);
    EXPECT_EQ(server->connections(), 0);
  }
  // The client still works after aborted transfers.
  auto server = EchoServer();
  EXPECT_TRUE(client->Do(Background(), Get(server->Url())));
}

TEST(ClientTest, SinkErrorEndsTheTransfer) {
  auto server = EchoServer();
  auto client = MakeClient();
  class RefusingSink : public ResponseSink {
   public:
    Status OnHead(const Response& head) override {
      return Unexpected("unexpected status " + std::to_string(head.status_code));
    }
    Status OnData(std::string_view) override { return Ok(); }
  } sink;
  auto resp = client->Stream(Background(), Get(server->Url()), sink);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "unexpected status 200");
}

TEST(ClientTest, ClosingTheClientEndsRunningCalls) {
  std::promise<void> got;
  auto got_future = got.get_future();
  auto server = SilentServer(&got);
  auto client = MakeClient();
  std::future<Result<Response>> call = std::async(std::launch::async, [&] {
    return client->Do(Background(), Get(server->Url()));
  });
  got_future.wait();
  client.reset();
  auto resp = call.get();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(resp.error().message(), "Get \"" + server->Url() + "\": http: client closed");
}

TEST(ClientTest, ForwardProxy) {
  // The proxy answers by itself and records what it was asked.
  TestServer proxy([](const ServerRequest&, Conn& c) { c.Write(HttpResponse(200, "OK", "from proxy")); });
  auto origin = EchoServer();
  const std::string far_url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/far?q=1";

  auto client = MakeClient(With([&](ClientOptions& o) { o.proxy = "http://user:pa%3Ass@127.0.0.1:" + std::to_string(proxy.port()); }));
  auto resp = client->Do(Background(), Get(far_url));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "from proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET " + far_url + " HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic dXNlcjpwYTpzcw==");  // user:pa:ss

  // The request's own proxy setting wins: "" goes direct.
  Request direct = Get(origin->Url("/direct"));
  direct.proxy = "";
  resp = client->Do(Background(), std::move(direct));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->header.Get("X-Target"), "/direct");
  EXPECT_EQ(proxy.requests().size(), 1u);

  // And a proxy per request on a client without one.
  auto plain = MakeClient();
  Request via = Get(far_url);
  via.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(plain->Do(Background(), std::move(via)));
  EXPECT_EQ(proxy.requests().size(), 2u);

  // An unreachable proxy reads as such.
  Request dead = Get(far_url);
  const std::string dead_proxy = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  dead.proxy = "http://" + dead_proxy;
  auto failed = plain->Do(Background(), std::move(dead));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Get \"" + far_url + "\": proxyconnect tcp: dial tcp " +
                                          dead_proxy + ": connect: connection refused");
}

TEST(ClientTest, Redirects) {
  TestServer server([](const ServerRequest& r, Conn& c) {
    const std::string& t = r.target;
    if (t == "/found") {
      c.Write(HttpResponse(302, "Found", "", {{"Location", "/final?from=302"}}));
    } else if (t == "/see-other") {
      c.Write(HttpResponse(303, "See Other", "", {{"Location", "final"}}));
    } else if (t == "/temporary") {
      c.Write(HttpResponse(307, "Temporary Redirect", "", {{"Location", "/final"}}));
    } else if (t == "/no-location") {
      c.Write(HttpResponse(302, "Found", "stay"));
    } else if (t.starts_with("/loop")) {
      int n = t == "/loop" ? 0 : std::stoi(t.substr(5));
      c.Write(HttpResponse(302, "Found", "", {{"Location", "/loop" + std::to_string(n + 1)}}));
    } else if (t == "/elsewhere") {
      // Same server, other host name: credentials must not follow.
      c.Write(HttpResponse(302, "Found", "", {{"Location", "http://localhost:" + r.Header("X-Port") + "/final"}}));
    } else if (t == "/ftp") {
      c.Write(HttpResponse(302, "Found", "", {{"Location", "ftp://127.0.0.1/file"}}));
    } else {
      c.Write(HttpResponse(200, "OK", r.method + " " + r.target + " " + r.body));
    }
  });
  auto client = MakeClient();
  struct Case {
    const char* method;
    const char* path;
    const char* want_body;
  } cases[] = {
      {"GET", "/found", "GET /final?from=302 "},
      {"POST", "/found", "GET /final?from=302 "},
      {"PUT", "/see-other", "GET /final "},
      {"POST", "/temporary", "POST /final payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req = Get(server.Url(c.path));
    req.method = c.method;
    req.body = "payload";
    auto resp = client->Do(Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->body, c.want_body);
  }

  auto resp = client->Do(Background(), Get(server.Url("/no-location")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->body, "stay");

  // A streamed body cannot be sent twice: the 307 is the answer.
  Request streamed = Get(server.Url("/temporary"));
  streamed.method = "POST";
  streamed.body_reader = std::make_unique<PieceReader>("payload", true);
  resp = client->Do(Background(), std::move(streamed));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 307);

  // Followed redirects never reach a sink.
  CollectingSink sink;
  ASSERT_TRUE(client->Stream(Background(), Get(server.Url("/found")), sink));
  ASSERT_EQ(sink.heads.size(), 1u);
  EXPECT_EQ(sink.heads[0].status_code, 200);
  EXPECT_EQ(sink.body, "GET /final?from=302 ");

  Request cross = Get(server.Url("/elsewhere"));
  cross.header.Set("Authorization", "Bearer t0ken");
  cross.header.Set("X-Port", std::to_string(server.port()));
  resp = client->Do(Background(), std::move(cross));
  ASSERT_TRUE(resp) << resp.error().message();
  auto seen = server.requests();
  EXPECT_EQ(seen[seen.size() - 2].Header("Authorization"), "Bearer t0ken");
  EXPECT_FALSE(seen.back().HasHeader("Authorization"));
  EXPECT_EQ(seen.back().Header("X-Port"), std::to_string(server.port()));

  resp = client->Do(Background(), Get(server.Url("/loop")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + server.Url("/loop11") + "\": stopped after 10 redirects");

  resp = client->Do(Background(), Get(server.Url("/ftp")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");

  auto not_following = MakeClient(With([&](ClientOptions& o) { o.follow_redirects = false; }));
  resp = not_following->Do(Background(), Get(server.Url("/found")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/final?from=302");
}

TEST(ClientTest, RequestsThatCannotBeSent) {
  auto client = MakeClient();
  struct Case {
    std::string method;
    std::string url;
    std::string header_name;
    std::string header_value;
    std::string want;
  } cases[] = {
      {"GET", "ftp://127.0.0.1/x", "", "", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "/relative", "", "", "Get \"/relative\": unsupported protocol scheme \"\""},
      {"GET", "http://:80/x", "", "", "Get \"http://:80/x\": http: no Host in request URL"},
      {"GET", "http://[::1/x", "", "", "parse \"http://[::1/x\": bad ipv6 address"},
      {"GE T", "http://127.0.0.1/", "", "", "net/http: invalid method \"GE T\""},
      {"GET", "http://127.0.0.1/", "X Bad", "v", "Get \"http://127.0.0.1/\": net/http: invalid header field name \"X Bad\""},
      {"POST", "http://127.0.0.1/", "X-Inject", "a\r\nHost: evil", "Post \"http://127.0.0.1/\": net/http: invalid header field value for \"X-Inject\""},
  };
  for (const Case& c : cases) {
    Request req = Get(c.url);
    req.method = c.method;
    if (!c.header_name.empty()) req.header.Add(c.header_name, c.header_value);
    auto resp = client->Do(Background(), std::move(req));
    ASSERT_FALSE(resp) << c.url;
    EXPECT_EQ(resp.error().message(), c.want);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kInvalidArgument) << c.want;
  }
}

TEST(ClientTest, ConnectionCheckRefusesAddresses) {
  auto server = EchoServer();
  ClientOptions options;
  options.connection_check = [](std::string_view ip) -> Status {
    if (ip == "127.0.0.1") return Unexpected(Error("illegal private network access", ErrorKind::kValidation));
    return Ok();
  };
  auto client = MakeClient(std::move(options));
  auto resp = client->Do(Background(), Get(server->Url("/x")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + server->Url("/x") + "\": dial tcp 127.0.0.1:" +
                                        std::to_string(server->port()) + ": illegal private network access");
  EXPECT_EQ(resp.error().kind(), ErrorKind::kValidation);
  EXPECT_EQ(server->connections(), 0);
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/ov-httpclient-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    ssize_t n = write(fd, content.data(), content.size());
    (void)n;
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ClientTest, TlsTrustAndClientCertificates) {
  const testing::TestPki& pki = testing::Pki();
  TempFile ca_file(pki.ca_pem);
  TestServer server([](const ServerRequest& r, Conn& c) { c.Write(HttpResponse(200, "OK", "secure " + r.target)); },
                    testing::NewServerTlsContext(false));
  {
    // The system roots alone do not know the test CA.
    auto resp = MakeClient()->Do(Background(), Get(server.HttpsUrl("localhost", "/a")));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().message().starts_with("Get \"" + server.HttpsUrl("localhost", "/a") + "\": tls: "))
        << resp.error().message();
  }
  {
    auto client = MakeClient(With([&](ClientOptions& o) { o.trusted_ca_files = {ca_file.path()}; }));
    for (const char* host : {"localhost", "127.0.0.1"}) {
      auto resp = client->Do(Background(), Get(server.HttpsUrl(host, "/a")));
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body, "secure /a");
    }
  }
  {
    auto resp = MakeClient(With([&](ClientOptions& o) { o.insecure_skip_verify = true; }))->Do(Background(), Get(server.HttpsUrl("localhost")));
    ASSERT_TRUE(resp) << resp.error().message();
  }

  TestServer mtls([](const ServerRequest&, Conn& c) { c.Write(HttpResponse(200, "OK", "mutual")); },
                  testing::NewServerTlsContext(true));
  {
    auto resp = MakeClient(With([&](ClientOptions& o) { o.trusted_ca_files = {ca_file.path()}; }))->Do(Background(), Get(mtls.HttpsUrl("localhost")));
    ASSERT_FALSE(resp);
  }
  {
    TempFile cert(pki.client_cert_pem);
    TempFile key(pki.client_key_pem);
    ClientOptions from_files = With([&](ClientOptions& o) { o.trusted_ca_files = {ca_file.path()}; });
    from_files.client_cert_file = cert.path();
    from_files.client_key_file = key.path();
    ClientOptions from_text = With([&](ClientOptions& o) { o.trusted_ca_files = {ca_file.path()}; });
    from_text.client_cert_pem = pki.client_cert_pem;
    from_text.client_key_pem = pki.client_key_pem;
    for (ClientOptions* options : {&from_files, &from_text}) {
      auto resp = MakeClient(*options)->Do(Background(), Get(mtls.HttpsUrl("localhost")));
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body, "mutual");
    }
  }

  // Material that cannot be used fails the client's construction.
  auto missing = NewClient(With([&](ClientOptions& o) { o.trusted_ca_files = {"/nonexistent/ca.pem"}; }));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/ca.pem: no such file or directory");
  TempFile not_pem("hello");
  auto empty = NewClient(With([&](ClientOptions& o) { o.trusted_ca_files = {not_pem.path()}; }));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "tls: no certificates found in " + not_pem.path());
  ClientOptions mismatched;
  mismatched.client_cert_pem = pki.client_cert_pem;
  mismatched.client_key_pem = pki.server_key_pem;
  auto bad_pair = NewClient(mismatched);
  ASSERT_FALSE(bad_pair);
  EXPECT_EQ(bad_pair.error().message(), "tls: private key does not match public key");
}

// HTTP/2 frames by hand: enough of a server to answer one request on stream 1.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>((stream >> 16) & 0xff);
  f += static_cast<char>((stream >> 8) & 0xff);
  f += static_cast<char>(stream & 0xff);
  f += payload;
  return f;
}

TEST(ClientTest, Http2PriorKnowledge) {
  ASSERT_TRUE(Http2Supported());
  std::promise<std::string> preface;
  auto preface_future = preface.get_future();
  auto server = TestServer::Raw([&](Conn& c) {
    std::string in;
    // Client preface (24 bytes), then frames until the request's HEADERS frame.
    bool headers_seen = false;
    while (!headers_seen) {
      std::string more = c.ReadSome();
      if (more.empty()) return;
      in += more;
      std::size_t pos = 24;
      while (in.size() >= pos + 9) {
        std::size_t len = (static_cast<unsigned char>(in[pos]) << 16) |
                          (static_cast<unsigned char>(in[pos + 1]) << 8) |
                          static_cast<unsigned char>(in[pos + 2]);
        if (static_cast<unsigned char>(in[pos + 3]) == 0x1) headers_seen = true;
        pos += 9 + len;
      }
    }
    preface.set_value(in.substr(0, 24));
    c.Write(Frame(0x4, 0x0, 0, ""));   // SETTINGS
    c.Write(Frame(0x4, 0x1, 0, ""));   // SETTINGS ACK
    // HEADERS ":status: 200" (static table index 8), then DATA "h2 ok" ending the stream.
    c.Write(Frame(0x1, 0x4, 1, "\x88"));
    c.Write(Frame(0x0, 0x1, 1, "h2 ok"));
    c.WaitUntilClosed();
  });
  auto client = MakeClient();
  Request req = Get(server->Url("/probe"));
  req.http_version = HttpVersion::kHttp2PriorKnowledge;
  auto resp = client->Do(Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(preface_future.get(), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_EQ(resp->proto, "HTTP/2.0");
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->body, "h2 ok");
}

}  // namespace
}  // namespace ov::httpclient
