/*
 * Runs a fixed set of single-threaded asio io_contexts, each on its own thread, with a ThreadState
 * per thread that code on that thread reaches through a thread_local pointer. On every thread a
 * 250 ms sweep timer closes sockets whose registered deadline has passed and drops pooled upstream
 * connections that have been idle past their timeout. Start must come before any of this runs.
 * Stop posts the teardown to each thread, joins the threads and restarts the contexts, so a later
 * Start can run them again. The rest are header helpers for hop-by-hop fields and trailer
 * sections.
 */
#include <pthread.h>

#include <ctime>

#include "proxyengine/internal/h2.h"
#include "proxyengine/internal/snapshot.h"

namespace ov::proxyengine::internal {
namespace {

// Set only on a pool thread, from just before its run() until just after it returns; on any other
// thread CurrentThreadState returns null.
thread_local ThreadState* t_state = nullptr;
constexpr auto kSweepPeriod = std::chrono::milliseconds(250);

// Re-arms itself after every pass, so it stops only when stopping is set or the wait fails, as
// after the cancel in Stop.
void Sweep(ThreadState* ts) {
  if (ts->stopping) return;
  ts->sweep_timer.expires_after(kSweepPeriod);
  ts->sweep_timer.async_wait([ts](error_code ec) {
    if (ec || ts->stopping) return;
    auto now = std::chrono::steady_clock::now();
    for (Deadline* d = ts->deadlines; d != nullptr; d = d->next) {
      // A zero time point means no deadline is set; fired makes each armed deadline close its
      // socket once, and the close fails the pending reads and writes that the connection's task
      // waits on.
      if (d->at != SteadyTime{} && now >= d->at && !d->fired) {
        d->fired = true;
        error_code ignored;
        d->socket->close(ignored);
      }
    }
    // This runs after the deadline loop has finished, so the UpstreamConn destructors, which
    // unregister their deadlines, never touch the list while it is being walked.
    for (auto it = ts->idle.begin(); it != ts->idle.end();) {
      auto& conns = it->second;
      std::erase_if(conns, [&](const std::unique_ptr<UpstreamConn>& c) {
        return c->idle_timeout.count() > 0 && now - c->idle_since >= c->idle_timeout;
      });
      // Hosts with no idle connections left are erased, so the map holds only non-empty lists.
      it = conns.empty() ? ts->idle.erase(it) : std::next(it);
    }
    Sweep(ts);
  });
}

}  // namespace

ThreadState* CurrentThreadState() { return t_state; }

// Registering here and unregistering in the destructor keeps the sweep from ever reading the
// Deadline of a destroyed connection.
UpstreamConn::UpstreamConn(asio::io_context& c, ThreadState* state) : socket(c), ts(state) {
  deadline.socket = &socket;
  ts->Register(&deadline);
}

UpstreamConn::~UpstreamConn() { ts->Unregister(&deadline); }

// Recomputed from gmtime_r only when the second changes, so many responses in the same second
// share one formatting; the returned reference is overwritten by a later call in a new second.
const std::string& ThreadState::Date() {
  std::time_t now = std::time(nullptr);
  if (now != date_second) {
    date_second = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    date = buf;
  }
  return date;
}

// A name's length selects at most two candidates, so most names cost one size check and no string
// compare.
bool IsHopByHop(std::string_view name) {
  // By length first: every name of a request is checked.
  switch (name.size()) {
    case 2: return EqualFold(name, "Te");
    case 7: return EqualFold(name, "Trailer") || EqualFold(name, "Upgrade");
    case 10: return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive");
    case 16: return EqualFold(name, "Proxy-Connection");
    case 17: return EqualFold(name, "Transfer-Encoding");
    case 18: return EqualFold(name, "Proxy-Authenticate");
    case 19: return EqualFold(name, "Proxy-Authorization");
    default: return false;
  }
}

namespace {
// The next element of a comma-separated field value, optional white space (SP, HTAB)
// trimmed; `rest` moves past it. Elements may be empty ("a,,b").
std::string_view NextListToken(std::string_view& rest) {
  // For "a, b" the first call returns "a" and leaves " b"; the next call returns "b" and leaves an
  // empty view, which ends the caller's loop.
  auto comma = rest.find(',');
  std::string_view tok = rest.substr(0, comma);
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
  while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
  return tok;
}
}  // namespace

// Content-Length and Host are excluded along with the hop-by-hop fields.
bool NotForwardedInTrailers(std::string_view name) {
  return IsHopByHop(name) || EqualFold(name, "Content-Length") || EqualFold(name, "Host");
}

// Writes each kept field as "Name: value" with CRLF, then the blank line that ends the trailer
// section; the caller must already have written the last chunk.
void AppendTrailerSection(const Headers& trailers, std::string& out) {
  for (const auto& f : trailers) {
    if (NotForwardedInTrailers(f.name)) continue;
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
}

// Gathers the names from every Trailer field into one comma-separated list of canonical keys; for
// "Trailer: x-a, Host" plus "Trailer: X-A" only the canonical key of x-a appears, once, and the
// result is empty when nothing qualifies.
std::string AnnouncedTrailers(const Headers& head) {
  std::string out;
  for (const auto& f : head) {
    if (!EqualFold(f.name, "Trailer")) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      std::string_view tok = NextListToken(rest);
      // Empty elements such as in "a,,b" are skipped.
      if (tok.empty() || NotForwardedInTrailers(tok)) continue;
      std::string key = CanonicalHeaderKey(tok);
      if (ListedInConnection(out, key)) continue;  // announced twice
      if (!out.empty()) out += ", ";
      out += key;
    }
  }
  return out;
}

// Matches whole elements case-insensitively: "close, Upgrade" contains "upgrade" but not "up".
bool ListedInConnection(std::string_view tokens, std::string_view name) {
  while (!tokens.empty()) {
    if (EqualFold(NextListToken(tokens), name)) return true;
  }
  return false;
}

// A request for zero threads still gets one; each context runs on exactly one thread, hence the
// concurrency hint of 1.
IoPool::IoPool(std::size_t threads, std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->states.push_back(std::make_unique<ThreadState>(*impl_->contexts.back()));
  }
}

IoPool::~IoPool() { Stop(); }

std::size_t IoPool::size() const { return impl_->contexts.size(); }

// A second Start while running does nothing; the work guards keep run() from returning while a
// thread has nothing to do.
void IoPool::Start() {
  if (impl_->started) return;
  impl_->started = true;
  for (std::size_t i = 0; i < impl_->contexts.size(); ++i) {
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts[i]));
    impl_->threads.emplace_back([this, i] {
      std::string tname = impl_->name + "-io" + std::to_string(i);
      // Thread names are cut to 15 characters because pthread names hold at most 16 bytes with the
      // terminator.
      if (tname.size() > 15) tname.resize(15);
      pthread_setname_np(pthread_self(), tname.c_str());
      AcquireThreadSlot();
      t_state = impl_->states[i].get();
      Sweep(t_state);
      impl_->contexts[i]->run();
      t_state = nullptr;
      ReleaseThreadSlot();
    });
  }
}

// The teardown is posted so it runs on the thread that owns each ThreadState; dropping the guards
// then lets run() return once the remaining work is done.
void IoPool::Stop() {
  if (!impl_->started) return;
  impl_->started = false;
  for (std::size_t i = 0; i < impl_->contexts.size(); ++i) {
    ThreadState* ts = impl_->states[i].get();
    asio::post(*impl_->contexts[i], [ts] {
      ts->stopping = true;
      ts->sweep_timer.cancel();
      ts->idle.clear();
      CloseH2Clients(ts);
    });
  }
  impl_->guards.clear();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // A context whose run() has returned must be restarted before it can run again; stopping is
  // cleared so the next Start arms the sweep.
  for (auto& c : impl_->contexts) c->restart();
  for (std::size_t i = 0; i < impl_->states.size(); ++i) {
    impl_->states[i]->stopping = false;
  }
}

}  // namespace ov::proxyengine::internal
