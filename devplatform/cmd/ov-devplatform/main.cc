// ov-devplatform: serves the fakes of the platform services around our services on
// loopback, for `make run` and end-to-end tests.
//
// On start it prints one line per service ("serving <full name> on <address>"), then
// "ov-devplatform ready on <address>"; every call is logged on standard output; SIGINT
// or SIGTERM stops it cleanly (calls in flight get a few seconds) with exit status 0.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commons/pkg/appinfo/app_version.h"
#include "devplatform/fake_server.h"
#include "devplatform/router_fakes.h"
#include "devplatform/service_registry_fake.h"

namespace {

namespace dp = ov::devplatform;

// Away from the ports of our own services (router 8046, 8047, 8049, 8082; metadata 8086;
// event 8061, 8062; observability 8036).
constexpr int kDefaultGrpcPort = 8090;
constexpr std::chrono::seconds kStopGrace{5};

struct Flags {
  std::string host = "127.0.0.1";
  int grpc_port = kDefaultGrpcPort;
  bool version = false;
};

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: ov-devplatform [-version] [-host ADDRESS] [-grpc-port PORT]\n"
               "  -version         print version, revision and build date and exit\n"
               "  -host ADDRESS    loopback address to listen on (default 127.0.0.1)\n"
               "  -grpc-port PORT  port of the gRPC fakes, 0 for any free port (default %d)\n",
               kDefaultGrpcPort);
}

std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

[[noreturn]] void BadCommandLine(const std::string& why) {
  std::fprintf(stderr, "ov-devplatform: %s\n", why.c_str());
  PrintUsage(stderr);
  std::exit(2);
}

// Reads flags in the forms "-name value" and "-name=value", with one or two dashes;
// exits 2 on a bad command line, 0 after -h.
Flags ParseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) {
      arg.remove_prefix(2);
    } else if (arg.starts_with("-")) {
      arg.remove_prefix(1);
    } else {
      BadCommandLine("unexpected argument " + std::string(argv[i]));
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    auto take_value = [&]() -> std::string_view {
      if (value) return *value;
      if (i + 1 >= argc) BadCommandLine("flag needs an argument: -" + std::string(name));
      return argv[++i];
    };
    if (name == "version" && !value) {
      flags.version = true;
    } else if (name == "h" || name == "help") {
      PrintUsage(stdout);
      std::exit(0);
    } else if (name == "host") {
      flags.host = std::string(take_value());
    } else if (name == "grpc-port") {
      std::string_view text = take_value();
      auto port = ParsePort(text);
      if (!port) BadCommandLine("invalid port \"" + std::string(text) + "\" for flag -grpc-port");
      flags.grpc_port = *port;
    } else {
      BadCommandLine("flag provided but not defined: -" + std::string(name));
    }
  }
  return flags;
}

// Whole lines on standard output, one writer at a time.
class Console {
 public:
  void Line(const std::string& text) {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

// Now as "2006-01-02T15:04:05.000Z".
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

// Credentials never reach the log: only the scheme of an authorization value is kept.
std::string MaskAuthorization(const std::string& value) {
  auto blank = value.find(' ');
  return blank == std::string::npos ? "*****" : value.substr(0, blank) + " *****";
}

std::string StatusCodeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",        "CANCELLED",         "UNKNOWN",             "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND", "ALREADY_EXISTS",      "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",  "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",      "UNAVAILABLE",         "DATA_LOSS",
      "UNAUTHENTICATED"};
  int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return std::to_string(n);
}

// One line per moment of a call: "<time> call <id> start|recv|end ...".
dp::CallObserver LogCalls(Console& console) {
  return [&console](const dp::CallEvent& event) {
    std::string line = Timestamp() + " call " + std::to_string(event.call_id) + " ";
    switch (event.kind) {
      case dp::CallEvent::Kind::kStarted:
        line += "start " + std::string(event.method) + " peer=" + std::string(event.peer);
        if (auto tenant = dp::MetadataValue(*event.metadata, "x-orvex-tenant-id")) {
          line += " tenant=" + *tenant;
        }
        if (auto auth = dp::MetadataValue(*event.metadata, "authorization")) {
          line += " authorization=\"" + MaskAuthorization(*auth) + "\"";
        }
        break;
      case dp::CallEvent::Kind::kReceived:
        line += "recv {" + event.text + "}";
        break;
      case dp::CallEvent::Kind::kFinished:
        line += "end " + StatusCodeName(event.code);
        if (!event.status_message.empty()) {
          line += " \"" + std::string(event.status_message) + "\"";
        }
        break;
    }
    console.Line(line);
  };
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = ParseFlags(argc, argv);
  if (flags.version) {
    std::printf("%s\n", ov::appinfo::Version().InfoString().c_str());
    return 0;
  }

  // The stop signals are taken by sigwait below; every thread started from here on
  // inherits the mask, so none of gRPC's threads is interrupted by them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Console console;
  console.Line("ov-devplatform " + ov::appinfo::Version().InfoString());

  dp::FakeServiceResource service_resource;
  dp::FakeHealthResource health_resource;
  dp::FakeServiceRegistryResource service_registry;

  dp::FakeServer server({.host = flags.host, .port = flags.grpc_port});
  server.Add(service_resource);
  server.Add(health_resource);
  server.Add(service_registry);
  server.SetCallObserver(LogCalls(console));
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "ov-devplatform: %s\n", started.error().message().c_str());
    return 1;
  }
  for (const dp::FakeService* service : server.services()) {
    console.Line("serving " + service->full_name() + " on " + server.address());
  }
  console.Line("ov-devplatform ready on " + server.address());

  int signal = 0;
  sigwait(&stop_signals, &signal);
  console.Line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  server.Stop(kStopGrace);
  console.Line("stopped");
  return 0;
}
