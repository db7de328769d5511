// The ov-devplatform program as `make run` starts it: it announces what it serves,
// answers on the announced port, logs calls without credentials, and stops cleanly on
// SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "health_server_base.h"

// Passed to posix_spawn so the program runs with the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace system_pb = ::com::orvex::router::v1::system;

// Bounds each output wait and the Ping deadline, so a hung program fails the test instead of
// blocking it.
constexpr auto kLineTimeout = 30s;

// The program as a child process with its standard output on a pipe.
class Program {
 public:
  // The pipe is O_CLOEXEC so that only the dup2'd write end survives exec in the child. If pipe2
  // fails, pid_ stays -1 and running() reports false. Only standard output is redirected; standard
  // error is left as the test's.
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> argv_text = {OV_DEVPLATFORM_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv[0] is the path in OV_DEVPLATFORM_BINARY. A failed spawn leaves pid_ at -1, so the
    // destructor sends no signal.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read returns 0 once the child's standard output
    // closes. Otherwise end of output would never be seen.
    close(fds[1]);
    out_ = fds[0];
  }
  // Kills and reaps a child that was never waited for. After Stop or Wait, pid_ is -1 and nothing
  // is sent.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool running() const { return pid_ > 0; }

  // The next line of output; nullopt at the end of output or after kLineTimeout.
  std::optional<std::string> ReadLine() {
    auto deadline = std::chrono::steady_clock::now() + kLineTimeout;
    for (;;) {
      // A complete buffered line is returned before any new read. The newline is stripped, but
      // output_ keeps each returned line with its newline.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        output_ += line + "\n";
        return line;
      }
      // The time left is recomputed on every pass, so several partial reads together never wait
      // longer than kLineTimeout. For example, after 29.5 s poll waits at most 500 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      // A read of 0 means the child closed its output; a trailing part of a line without a newline
      // is then never returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one starts with `prefix`; returns it.
  std::optional<std::string> WaitForLine(std::string_view prefix_or_part, bool anywhere = false) {
    // With anywhere false the text must start the line; with anywhere true it may appear anywhere
    // in it. Skipped lines still end up in output().
    while (auto line = ReadLine()) {
      if (anywhere ? line->find(prefix_or_part) != std::string::npos
                   : line->starts_with(prefix_or_part)) {
        return line;
      }
    }
    return std::nullopt;
  }

  // Signals the program and returns its exit status (-1 when it did not exit normally).
  int Stop(int signal) {
    kill(pid_, signal);
    return Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child killed by a signal gives -1. A program that exits with status 0 after SIGTERM gives
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything read so far.
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string output_;
};

TEST(DevplatformProgramTest, ServesAnnouncesLogsAndStopsOnSigterm) {
  // Port 0 lets the program take any free port; the test learns the real one from the ready line.
  Program program({"-grpc-port", "0"});
  ASSERT_TRUE(program.running());
  ASSERT_TRUE(program.WaitForLine("ov-devplatform "));  // the version line

  std::vector<std::string> served;
  std::optional<std::string> ready;
  // Collects every serving line until the ready line, which ends the announcement.
  while (auto line = program.ReadLine()) {
    if (line->starts_with("serving ")) served.push_back(*line);
    if (line->starts_with("ov-devplatform ready on ")) {
      ready = line;
      break;
    }
  }
  ASSERT_TRUE(ready) << program.output();
  // The address is whatever follows the fixed prefix of the ready line.
  const std::string address = ready->substr(std::string("ov-devplatform ready on ").size());
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
  EXPECT_NE(address, "127.0.0.1:0");
  EXPECT_EQ(served, (std::vector<std::string>{
                        "serving com.orvex.router.v1.registry.ServiceResource on " + address,
                        "serving com.orvex.router.v1.system.HealthResource on " + address,
                        "serving com.orvex.access.v1.serviceregistry.ServiceRegistryResource on " +
                            address}));

  {
    // The channel closes before the stop: a server's graceful stop waits (up to its
    // grace) for idle connections to go, and a synchronous client notices late.
    auto stub = system_pb::HealthResource::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    // This token must be masked in the log: the checks below look for the masked form and for the
    // absence of the raw value in all output.
    context.AddMetadata("authorization", "Bearer secret-token-value");
    context.AddMetadata("x-orvex-tenant-id", "tenant-e2e");
    context.set_deadline(std::chrono::system_clock::now() + kLineTimeout);
    system_pb::PingResponse response;
    grpc::Status status = stub->Ping(&context, {}, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.message(), "OK");
  }

  // Finds the program's log line for the Ping call, which carries the tenant and the masked
  // authorization.
  auto start = program.WaitForLine("start /com.orvex.router.v1.system.HealthResource/Ping", true);
  ASSERT_TRUE(start) << program.output();
  EXPECT_NE(start->find("tenant=tenant-e2e"), std::string::npos) << *start;
  EXPECT_NE(start->find("authorization=\"Bearer *****\""), std::string::npos) << *start;
  ASSERT_TRUE(program.WaitForLine(" end OK", true)) << program.output();

  EXPECT_EQ(program.Stop(SIGTERM), 0);
  // Drains the remaining output after exit, so the "stopped" line is read before output() is
  // searched.
  while (program.ReadLine()) {
  }
  EXPECT_NE(program.output().find("\nstopped\n"), std::string::npos) << program.output();
  EXPECT_EQ(program.output().find("secret-token-value"), std::string::npos);
}

TEST(DevplatformProgramTest, VersionFlagPrintsVersionRevisionAndBuildDate) {
  Program program({"-version"});
  ASSERT_TRUE(program.running());
  auto line = program.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(" (revision: "), std::string::npos) << *line;
  EXPECT_NE(line->find(", build date: "), std::string::npos) << *line;
  EXPECT_EQ(program.Wait(), 0);
}

// The three cases are an unknown flag, a port beyond 65535, and a flag missing its value.
// running() only says that the spawn succeeded.
TEST(DevplatformProgramTest, BadCommandLineExitsWithStatus2) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-no-such-flag"},
                                        std::vector<std::string>{"-grpc-port", "70000"},
                                        std::vector<std::string>{"-grpc-port"}}) {
    Program program(args);
    ASSERT_TRUE(program.running());
    EXPECT_EQ(program.Wait(), 2) << args[0];
  }
}

}  // namespace
