#include "commons/pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace ov::netutil {
namespace {

using namespace std::chrono_literals;

// Keeps the lines a logger writes and lets a test wait for one.
class LineSink final : public log::Sink {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(data);
    cv_.notify_all();
    return Ok();
  }
  // Waits (at most 10 s, a safety net only) until a line equal to `line` was written.
  bool WaitFor(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd, 16);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd = -1;
  int port = 0;
};

TEST(WaitForPortReleasedTest, ReturnsOnceTheListenerCloses) {
  auto sink = std::make_shared<LineSink>();
  auto logger = log::NewDefaultLogger(sink);
  Listener listener;
  const int port = listener.port;
  auto [ctx, cancel] = WithCancel(Background());
  auto released = std::async(std::launch::async, [&, ctx = ctx] { return WaitForPortReleased(ctx, port, *logger); });
  ASSERT_TRUE(sink->WaitFor("[DEBUG] Port " + std::to_string(port) + " is still in use\n"));
  listener.Close();
  EXPECT_TRUE(released.get());
  EXPECT_EQ(sink->lines().back(), "[INFO ] Port " + std::to_string(port) + " is not in use anymore\n");
}

TEST(WaitForPortReleasedTest, FreePortAfterOneAttempt) {
  auto sink = std::make_shared<LineSink>();
  auto logger = log::NewDefaultLogger(sink);
  int port;
  {
    Listener l;
    port = l.port;
  }
  EXPECT_TRUE(WaitForPortReleased(Background(), port, *logger));
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"[INFO ] Port " + std::to_string(port) + " is not in use anymore\n"});
}

TEST(WaitForPortReleasedTest, FalseWhenTheContextEndsFirst) {
  Listener listener;
  const std::string timeout_line =
      "[WARN ] Timeout reached when waiting for port " + std::to_string(listener.port) + " to be released\n";
  {
    // Held for the whole context: cancelled while waiting for the next attempt.
    auto sink = std::make_shared<LineSink>();
    auto logger = log::NewDefaultLogger(sink);
    auto [ctx, cancel] = WithCancel(Background());
    auto released = std::async(std::launch::async, [&, ctx = ctx] {
      return WaitForPortReleased(ctx, listener.port, *logger);
    });
    ASSERT_TRUE(sink->WaitFor("[DEBUG] Port " + std::to_string(listener.port) + " is still in use\n"));
    cancel();
    EXPECT_FALSE(released.get());
    EXPECT_EQ(sink->lines().back(), timeout_line);
  }
  // A context that has already ended, by deadline or by cancellation, proves nothing
  // about the port: false, even for a port that is free.
  int free_port;
  {
    Listener l;
    free_port = l.port;
  }
  auto [expired, c1] = WithDeadline(Background(), std::chrono::steady_clock::now() - 1s);
  auto [cancelled, c2] = WithCancel(Background());
  c2();
  for (const Context* ctx : {&expired, &cancelled}) {
    auto sink = std::make_shared<LineSink>();
    auto logger = log::NewDefaultLogger(sink);
    EXPECT_FALSE(WaitForPortReleased(*ctx, free_port, *logger));
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"[WARN ] Timeout reached when waiting for port " +
                                                      std::to_string(free_port) + " to be released\n"});
  }
}

TEST(DetectLocalIpTest, PicksTheRoutedInterface) {
  auto logger = log::NilLogger();
  auto loopback = DetectLocalIpAddressTowards(Background(), *logger, "127.0.0.1", 80);
  ASSERT_TRUE(loopback) << loopback.error().message();
  EXPECT_EQ(*loopback, "127.0.0.1");

  // The broadcast address is refused to a socket without SO_BROADCAST.
  auto refused = DetectLocalIpAddressTowards(Background(), *logger, "255.255.255.255", 80);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Could not detect local IP address: dial udp 255.255.255.255:80: connect: permission denied");

  // Towards the public address: an IPv4 address when there is a route, else the error.
  auto external = DetectLocalIpAddressUsingExternalIP(Background(), *logger);
  if (external) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, external->c_str(), &a), 1) << *external;
  } else {
    EXPECT_TRUE(external.error().message().starts_with("Could not detect local IP address: dial udp 8.8.8.8:80: "))
        << external.error().message();
  }
}

}  // namespace
}  // namespace ov::netutil
