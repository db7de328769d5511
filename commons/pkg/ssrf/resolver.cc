#include "commons/pkg/ssrf/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace ov::ssrf {
namespace {

// One asynchronous getaddrinfo request. glibc fills `cb` on its own thread and then
// calls Notify; the request stays alive until both sides are done with it.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  ~Lookup() {
    if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
  }
};

// Handed to glibc's completion thread; owns a reference to the request.
struct Completion {
  std::shared_ptr<Lookup> lookup;
};

void Notify(sigval value) {
  std::unique_ptr<Completion> completion(static_cast<Completion*>(value.sival_ptr));
  Lookup& l = *completion->lookup;
  std::lock_guard lock(l.mu);
  l.done = true;
  l.cv.notify_all();
}

Error LookupError(std::string_view host, int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    return Error("lookup " + std::string(host) + ": no such host", ErrorKind::kNotFound);
  }
  std::string why = gai_strerror(rc);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return Error("lookup " + std::string(host) + ": " + why, ErrorKind::kUnavailable);
}

class SystemResolverImpl final : public Resolver {
 public:
  Result<std::vector<IpAddress>> Lookup(const Context& ctx, std::string_view host) const override {
    // A literal answers itself (an IPv6 zone does not change the address).
    if (auto ip = IpAddress::Parse(host.substr(0, host.find('%')))) return std::vector<IpAddress>{*ip};
    if (auto err = ctx.Err()) return Unexpected(Wrap(*err, "lookup " + std::string(host)));

    auto l = std::make_shared<ssrf::Lookup>();
    l->host = std::string(host);
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;  // one entry per address
    l->cb.ar_name = l->host.c_str();
    l->cb.ar_request = &l->hints;
    auto* completion = new Completion{l};
    sigevent sev{};
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = &Notify;
    sev.sigev_value.sival_ptr = completion;
    gaicb* list[1] = {&l->cb};
    if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
      delete completion;
      return Unexpected(LookupError(host, rc));
    }

    CancelRegistration on_cancel = ctx.OnCancel([l] {
      std::lock_guard lock(l->mu);
      l->cv.notify_all();
    });
    std::unique_lock lock(l->mu);
    l->cv.wait(lock, [&] { return l->done || ctx.IsDone(); });
    const bool done = l->done;
    lock.unlock();
    if (!done) {
      // Not started yet: withdrawn, and glibc will not call Notify. Running: Notify
      // releases the request when the answer comes.
      if (gai_cancel(&l->cb) == EAI_CANCELED) delete completion;
      return Unexpected(Wrap(*ctx.Err(), "lookup " + std::string(host)));
    }

    if (int rc = gai_error(&l->cb); rc != 0) return Unexpected(LookupError(host, rc));
    std::vector<IpAddress> out;
    for (const addrinfo* ai = l->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
      std::optional<IpAddress> ip;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        ip = IpAddress::V4(b);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        ip = IpAddress::V6(b);
      }
      if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    if (out.empty()) return Unexpected(LookupError(host, EAI_NONAME));
    return out;
  }
};

}  // namespace

std::shared_ptr<const Resolver> SystemResolver() {
  static const std::shared_ptr<const Resolver> resolver = std::make_shared<SystemResolverImpl>();
  return resolver;
}

}  // namespace ov::ssrf
