#include "commons/pkg/ssrf/resolver.h"

#include <netdb.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::ssrf {
namespace {

// One name lookup handed to the pool. The caller may stop waiting for it; the pool then
// drops the answer (or skips the lookup when it has not started yet).
struct Job {
  explicit Job(std::string h) : host(std::move(h)) {}
  const std::string host;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool abandoned = false;  // guarded by mu
  int rc = 0;              // getaddrinfo's result, once done
  std::vector<IpAddress> addresses;
};

void RunLookup(Job& job) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* result = nullptr;
  int rc = getaddrinfo(job.host.c_str(), nullptr, &hints, &result);
  std::vector<IpAddress> out;
  for (const addrinfo* ai = result; rc == 0 && ai != nullptr; ai = ai->ai_next) {
    std::optional<IpAddress> ip;
    if (ai->ai_family == AF_INET) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = IpAddress::V4(b);
    } else if (ai->ai_family == AF_INET6) {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip = IpAddress::V6(b);
    }
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  if (result != nullptr) freeaddrinfo(result);
  if (rc == 0 && out.empty()) rc = EAI_NONAME;
  std::lock_guard lock(job.mu);
  job.rc = rc;
  job.addresses = std::move(out);
  job.done = true;
  job.cv.notify_all();
}

// The threads that run getaddrinfo, which blocks and cannot be interrupted, so that a
// caller can stop waiting when its context ends. Threads start on demand, up to
// kMaxThreads, and live as long as the process.
class LookupPool {
 public:
  static LookupPool& Get() {
    static LookupPool* pool = new LookupPool();  // never destroyed: its threads may be in a lookup at exit
    return *pool;
  }

  void Submit(std::shared_ptr<Job> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr std::size_t kMaxThreads = 8;

  void Work() {
    pthread_setname_np(pthread_self(), "ov-resolver");
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      bool abandoned;
      {
        std::lock_guard job_lock(job->mu);
        abandoned = job->abandoned;
      }
      if (!abandoned) RunLookup(*job);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
};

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

    auto job = std::make_shared<Job>(std::string(host));
    LookupPool::Get().Submit(job);
    CancelRegistration on_cancel = ctx.OnCancel([job] {
      std::lock_guard lock(job->mu);
      job->cv.notify_all();
    });
    std::unique_lock lock(job->mu);
    job->cv.wait(lock, [&] { return job->done || ctx.IsDone(); });
    if (!job->done) {
      job->abandoned = true;
      lock.unlock();
      return Unexpected(Wrap(*ctx.Err(), "lookup " + std::string(host)));
    }
    if (job->rc != 0) return Unexpected(LookupError(host, job->rc));
    std::vector<IpAddress> out = std::move(job->addresses);
    return out;
  }
};

}  // namespace

std::shared_ptr<const Resolver> SystemResolver() {
  static const std::shared_ptr<const Resolver> resolver = std::make_shared<SystemResolverImpl>();
  return resolver;
}

}  // namespace ov::ssrf
