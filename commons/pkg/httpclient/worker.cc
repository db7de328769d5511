/*
 * Runs one thread that owns a curl multi handle. Other threads queue add, abort and resume
 * commands under mu_ and wake curl_multi_poll; the loop drains them, drives curl_multi_perform,
 * reports finished transfers and enforces the per-phase time-outs. active_ holds a shared_ptr to
 * each transfer in the multi handle, so a Transfer stays alive there even if the caller drops it.
 * Finish is the one place that removes a handle: it stores the outcome under the transfer's mu and
 * wakes the caller. Once Stop sets stopping_, queued adds and running transfers end with
 * Failure::kClosed.
 */
#include "commons/pkg/httpclient/worker.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace ov::httpclient::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Upper bound of one wait in curl_multi_poll; commands wake it earlier.
constexpr long kIdlePollMs = 10000;

long MsUntil(SteadyTime now, SteadyTime deadline) {
  // The result is clamped to [0, kIdlePollMs] and rounded up, so a deadline 0.2 ms away waits 1 ms
  // rather than 0, and the poll does not spin before the deadline passes.
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(deadline - now).count();
  return static_cast<long>(std::min<long long>(ms, kIdlePollMs));
}

// curl records the connect time only once TLS is done too, so the end of the TCP
// connect is read from the sockets themselves: connected once the peer is known.
bool TcpConnected(const Transfer& t) {
  // Any one of the attempted sockets with a known peer counts; getpeername fails with ENOTCONN
  // while the connect is still pending.
  for (int fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

}  // namespace

Worker::Worker(Settings settings) : thread_name_(std::move(settings.thread_name)) {
  multi_ = curl_multi_init();
  // Caps the idle connections kept for reuse; CURLPIPE_MULTIPLEX lets HTTP/2 requests share one
  // connection.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, settings.max_idle_connections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // The thread starts last, once multi_ is configured, because Run uses multi_ immediately.
  thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() {
  Stop();
  curl_multi_cleanup(multi_);
}

bool Worker::Submit(std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    // Once stopping, the add is refused, so Run never receives an add after its final drain.
    if (stopping_) return false;
    commands_.push_back({Op::kAdd, std::move(t)});
  }
  // The wakeup happens outside the lock and interrupts curl_multi_poll, so the command is handled
  // without waiting up to kIdlePollMs.
  curl_multi_wakeup(multi_);
  return true;
}

void Worker::Abort(std::shared_ptr<Transfer> t) { Post(Op::kAbort, std::move(t)); }

void Worker::Resume(std::shared_ptr<Transfer> t) { Post(Op::kResume, std::move(t)); }

void Worker::Post(Op op, std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // Stop() ends every transfer anyway
    commands_.push_back({op, std::move(t)});
  }
  curl_multi_wakeup(multi_);
}

void Worker::Stop() {
  // call_once lets explicit Stop calls and the destructor's call share one join.
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  });
}

void Worker::Start(const std::shared_ptr<Transfer>& t) {
  t->started = steady_clock::now();
  // A failed add still publishes done, with CURLE_FAILED_INIT, so the waiting caller wakes;
  // in_multi stays false.
  CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
  if (rc != CURLM_OK) {
    Finish(t.get(), CURLE_FAILED_INIT, Transfer::Failure::kNone, false);
    return;
  }
  t->in_multi = true;
  active_.emplace(t.get(), t);
}

void Worker::Finish(Transfer* t, CURLcode code, Transfer::Failure failure, bool aborted) {
  // keep holds the map's reference until Finish returns, so t stays valid while done is published.
  std::shared_ptr<Transfer> keep;
  if (t->in_multi) {
    // Removing an unfinished transfer closes its connection (HTTP/1) or resets its
    // stream (HTTP/2); a finished one leaves the connection in the cache.
    curl_multi_remove_handle(multi_, t->easy);
    t->in_multi = false;
    auto it = active_.find(t);
    if (it != active_.end()) {
      keep = std::move(it->second);
      active_.erase(it);
    }
  }
  // failure is written before the lock is taken; a caller that sees done under mu therefore also
  // sees it.
  t->failure = failure;
  std::lock_guard lock(t->mu);
  t->done = true;
  t->code = code;
  t->aborted = aborted;
  t->cv.notify_all();
}

void Worker::ResumeNow(Transfer* t) {
  int mask = 0;
  {
    std::lock_guard lock(t->mu);
    // A pause is lifted only when its cause is gone: the download buffer has fallen below
    // kDownloadLimit, or the upload buffer has unread bytes or has reached EOF. For example, a 300
    // KiB down_buf keeps receiving paused.
    if (t->recv_paused && t->down_buf.size() < Transfer::kDownloadLimit) t->recv_paused = false;
    if (t->send_paused && (t->up_off < t->up_buf.size() || t->up_eof)) t->send_paused = false;
    // The mask lists what stays paused, so a mask of 0 resumes both directions.
    if (t->recv_paused) mask |= CURLPAUSE_RECV;
    if (t->send_paused) mask |= CURLPAUSE_SEND;
  }
  // Without the lock: unpausing may run the callbacks at once.
  curl_easy_pause(t->easy, mask);
}

long Worker::CheckPhases() {
  const SteadyTime now = steady_clock::now();
  long wait_ms = kIdlePollMs;
  std::vector<std::pair<Transfer*, Transfer::Failure>> expired;
  for (auto& [t, keep] : active_) {
    const PhaseLimits& limits = t->limits;
    SteadyTime deadline = SteadyTime::max();
    Transfer::Failure failure = Transfer::Failure::kNone;
    // Before prereq, the connect limit runs from the start until some socket has a peer. After
    // that the TLS limit runs from that moment, and only for https.
    if (!t->prereq_done) {
      if (!t->tcp_connected_at && TcpConnected(*t)) t->tcp_connected_at = now;
      if (!t->tcp_connected_at) {
        if (limits.connect.count() > 0) {
          deadline = t->started + limits.connect;
          failure = Transfer::Failure::kDialTimeout;
        }
      } else if (limits.tls_connection && limits.tls.count() > 0) {
        deadline = *t->tcp_connected_at + limits.tls;
        failure = Transfer::Failure::kTlsTimeout;
      }
    } else if (!t->head_done && t->upload_done && limits.response_header.count() > 0) {
      SteadyTime written = std::max(t->prereq_at, t->upload_done_at);
      deadline = written + limits.response_header;
      failure = Transfer::Failure::kHeaderTimeout;
    }
    // A transfer with no limit in its current phase does not shorten the wait.
    if (failure == Transfer::Failure::kNone) continue;
    if (deadline <= now) {
      expired.emplace_back(t, failure);
    } else {
      wait_ms = std::min(wait_ms, MsUntil(now, deadline));
    }
  }
  // Expired transfers are finished after the loop, because Finish erases from active_ and would
  // invalidate the iteration.
  for (auto& [t, failure] : expired) Finish(t, CURLE_OPERATION_TIMEDOUT, failure, false);
  return wait_ms;
}

void Worker::Run() {
  // Linux thread names hold at most 15 characters plus the terminator, so longer names are cut.
  pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
  std::vector<Command> commands;
  for (;;) {
    bool stop = false;
    {
      std::lock_guard lock(mu_);
      // The swap takes the whole queue in one short lock. stop is read under the same lock, so
      // every add queued before Stop is handled here.
      commands.swap(commands_);
      stop = stopping_;
    }
    for (Command& c : commands) {
      Transfer* t = c.transfer.get();
      switch (c.op) {
        case Op::kAdd:
          if (stop) {
            Finish(t, CURLE_ABORTED_BY_CALLBACK, Transfer::Failure::kClosed, false);
          } else {
            Start(c.transfer);
          }
          break;
        case Op::kAbort:
          // An abort after completion, or one for a transfer that never started, finds in_multi
          // false and does nothing.
          if (t->in_multi) Finish(t, CURLE_ABORTED_BY_CALLBACK, Transfer::Failure::kNone, true);
          break;
        case Op::kResume:
          if (t->in_multi) ResumeNow(t);
          break;
      }
    }
    commands.clear();
    if (stop) {
      // Finish erases each entry, so the loop ends once every running transfer is closed.
      while (!active_.empty()) {
        Finish(active_.begin()->first, CURLE_ABORTED_BY_CALLBACK, Transfer::Failure::kClosed,
               false);
      }
      return;
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      CURLcode code = msg->data.result;  // read before the message is invalidated
      // The in_multi check skips a handle that was already finished elsewhere.
      if (t != nullptr && t->in_multi) Finish(t, code, Transfer::Failure::kNone, false);
    }
    long wait_ms = CheckPhases();
    // Blocks until socket activity, a command's wakeup or the next phase deadline.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

}  // namespace ov::httpclient::internal
