/*
 * Builds the engine's built-in HTTP middlewares from configuration. NewMiddleware checks that
 * exactly one kind is set and validates its settings. It then returns a constructor that, given a
 * context and the next handler, wraps that handler in one of the classes here. Each handler edits
 * the request or wraps the response writer, then awaits next_->ServeHTTP, so a chain runs from
 * outer to inner. Retry calls the next handler repeatedly, steered by the request's retry_pending
 * and proxy_failed flags. RateLimiter keeps a mutex-guarded bucket map that all concurrent
 * requests through it share.
 */
#include "proxyengine/middlewares.h"

#include <re2/re2.h>

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "commons/pkg/core/regex.h"

namespace ov::proxyengine {
namespace {

// Request bodies up to 256 KiB (262144 bytes) are buffered so Retry can rewind and resend them.
constexpr std::size_t kRetryBodyLimit = 256 * 1024;

class AddPrefix final : public Handler {
 public:
  AddPrefix(std::string prefix, HandlerPtr next) : prefix_(std::move(prefix)), next_(std::move(next)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // Both forms get the prefix, the raw one escaped, so they stay consistent: prefix "/api" turns
    // path "/users" into "/api/users".
    r.path = prefix_ + r.path;
    r.raw_path = EscapePath(prefix_) + r.raw_path;
    co_await next_->ServeHTTP(w, r);
  }

 private:
  std::string prefix_;
  HandlerPtr next_;
};

class StripPrefix final : public Handler {
 public:
  StripPrefix(std::vector<std::string> prefixes, bool force_slash, HandlerPtr next)
      : prefixes_(std::move(prefixes)), force_slash_(force_slash), next_(std::move(next)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // The first configured prefix that matches wins and the loop stops at the break, so prefix
    // order matters. The match is textual, not by segment: prefix "/api" also strips "/apiv2" to
    // "/v2".
    for (const auto& prefix : prefixes_) {
      if (!std::string_view(r.path).starts_with(prefix)) continue;
      std::string escaped = EscapePath(prefix);
      r.path = Fix(r.path.substr(prefix.size()));
      // If the raw path still starts with the escaped prefix, cutting it keeps the client's
      // original escaping; otherwise the raw path is rebuilt from the decoded path.
      if (std::string_view(r.raw_path).starts_with(escaped)) {
        r.raw_path = Fix(r.raw_path.substr(escaped.size()));
      } else {
        r.raw_path = EscapePath(r.path);
      }
      // Carries the unescaped prefix that was removed.
      r.headers.Set("X-Forwarded-Prefix", prefix);
      break;
    }
    co_await next_->ServeHTTP(w, r);
  }

 private:
  // Gives the stripped path a leading slash. A fully stripped path becomes "/" with force_slash
  // and "" without, e.g. "/api" minus "/api".
  std::string Fix(std::string p) const {
    if (p.empty()) return force_slash_ ? "/" : "";
    if (p.front() != '/') p.insert(p.begin(), '/');
    return p;
  }
  std::vector<std::string> prefixes_;
  bool force_slash_;
  HandlerPtr next_;
};

class ReplacePathRegex final : public Handler {
 public:
  // tmpl_ is built from *re_ here, so re_ must stay declared before tmpl_ for it to be initialized
  // first.
  ReplacePathRegex(std::unique_ptr<re2::RE2> re, std::string replacement, HandlerPtr next)
      : re_(std::move(re)), tmpl_(*re_, replacement), next_(std::move(next)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // A match anywhere in the decoded path triggers replacement. X-Replaced-Path keeps the raw
    // path from before the change. The new raw path is re-escaped from the result, so the original
    // escapes are not kept.
    if (RE2::PartialMatch(r.path, *re_)) {
      r.headers.Set("X-Replaced-Path", r.raw_path);
      r.path = ReplaceAll(*re_, r.path, tmpl_);
      r.raw_path = EscapePath(r.path);
    }
    co_await next_->ServeHTTP(w, r);
  }

 private:
  std::unique_ptr<re2::RE2> re_;
  ReplacementTemplate tmpl_;
  HandlerPtr next_;
};

class HeadersMiddleware final : public Handler {
 public:
  HeadersMiddleware(HeadersConfig c, HandlerPtr next) : c_(std::move(c)), next_(std::move(next)) {
    // The Strict-Transport-Security value is built once; 0 or fewer seconds leaves it empty and no
    // header is sent. Example: 31536000 with subdomains gives "max-age=31536000;
    // includeSubDomains".
    if (c_.sts_seconds > 0) {
      sts_ = "max-age=" + std::to_string(c_.sts_seconds);
      if (c_.sts_include_subdomains) sts_ += "; includeSubDomains";
      if (c_.sts_preload) sts_ += "; preload";
    }
  }
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // An empty configured value deletes the header instead of setting it empty.
    for (const auto& [k, v] : c_.custom_request_headers) {
      if (v.empty()) r.headers.Del(k);
      else r.headers.Set(k, v);
    }
    // STS is sent only on TLS requests unless force_sts_header is set.
    bool sts = !sts_.empty() && (r.tls || c_.force_sts_header);
    // With nothing to change in the response, the writer is not wrapped at all.
    if (c_.custom_response_headers.empty() && !sts) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    Writer writer(w, *this, sts);
    co_await next_->ServeHTTP(writer, r);
  }

 private:
  // Applies response headers lazily, on the first WriteHeader, Write or Flush, so they land before
  // the inner writer sends headers.
  class Writer final : public ForwardingWriter {
   public:
    Writer(ResponseWriter& inner, const HeadersMiddleware& m, bool sts)
        : ForwardingWriter(inner), m_(m), sts_(sts) {}
    void WriteHeader(int status) override {
      Apply();
      inner_.WriteHeader(status);
    }
    Task<Status> Write(std::string_view data) override {
      Apply();
      return inner_.Write(data);
    }
    Task<Status> Flush() override {
      Apply();
      return inner_.Flush();
    }

   private:
    void Apply() {
      // All three entry points call Apply; the flag makes the edits happen once.
      if (applied_) return;
      applied_ = true;
      Headers& h = inner_.Header();
      for (const auto& [k, v] : m_.c_.custom_response_headers) {
        if (v.empty()) h.Del(k);
        else h.Set(k, v);
      }
      if (sts_) h.Set("Strict-Transport-Security", m_.sts_);
    }
    const HeadersMiddleware& m_;
    bool sts_;
    bool applied_ = false;
  };

  HeadersConfig c_;
  std::string sts_;
  HandlerPtr next_;
};

// Token buckets by source; the least recently seen sources are dropped beyond a bound.
class RateLimiter final : public Handler {
 public:
  // rate_ is tokens per second: average over the period in seconds, with a non-positive period
  // taken as one second. Example: average 100 per minute gives about 1.667 tokens/s. A burst of 0
  // becomes 1.
  RateLimiter(RateLimitConfig c, const Clock* clock, HandlerPtr next)
      : c_(std::move(c)), clock_(clock), next_(std::move(next)) {
    auto period = c_.period.count() > 0 ? c_.period : Duration(std::chrono::seconds(1));
    rate_ = static_cast<double>(c_.average) / std::chrono::duration<double>(period).count();
    burst_ = c_.burst > 0 ? static_cast<double>(c_.burst) : 1.0;
  }

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // An average of 0 turns limiting off; NewMiddleware rejects negatives, so rate_ is positive
    // past this point.
    if (c_.average <= 0) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    std::string source = Source(r);
    Duration wait{};
    if (!Take(source, wait)) {
      // Retry-After is whole seconds rounded up, at least 1; X-Retry-In is in milliseconds.
      // Example: a 0.3 s wait gives "1" and "300ms".
      auto secs = static_cast<long long>(std::ceil(std::chrono::duration<double>(wait).count()));
      w.Header().Set("Retry-After", std::to_string(std::max<long long>(secs, 1)));
      w.Header().Set("X-Retry-In", FormatWait(wait));
      co_await WriteTextError(w, 429, "Too Many Requests");
      co_return;
    }
    co_await next_->ServeHTTP(w, r);
  }

 private:
  static std::string FormatWait(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
  }

  // Picks the bucket key by precedence: a named request header, then the host, then an
  // X-Forwarded-For entry, else the client IP.
  std::string Source(const Request& r) const {
    if (c_.source_criterion) {
      const auto& sc = *c_.source_criterion;
      if (!sc.request_header_name.empty()) return std::string(r.headers.Get(sc.request_header_name));
      if (sc.request_host) return r.host;
      // Depth counts from the right: for "a, b, c", depth 1 gives "c" and depth 2 gives "b". Fewer
      // entries than depth gives "". Depth 0 falls through to the client IP.
      if (sc.ip_strategy && sc.ip_strategy->depth > 0) {
        auto xff = r.headers.Get("X-Forwarded-For");
        std::vector<std::string_view> ips;
        while (!xff.empty()) {
          auto comma = xff.find(',');
          auto ip = xff.substr(0, comma);
          while (!ip.empty() && ip.front() == ' ') ip.remove_prefix(1);
          while (!ip.empty() && ip.back() == ' ') ip.remove_suffix(1);
          ips.push_back(ip);
          if (comma == std::string_view::npos) break;
          xff.remove_prefix(comma + 1);
        }
        auto depth = static_cast<std::size_t>(sc.ip_strategy->depth);
        if (ips.size() >= depth) return std::string(ips[ips.size() - depth]);
        return "";
      }
    }
    return std::string(r.ClientIP());
  }

  // A new source starts with a full bucket. A known one is refilled by elapsed time times rate_,
  // capped at burst_, then one token is spent. On refusal, wait is the time to reach one token:
  // rate 2/s with 0.5 tokens gives 0.25 s.
  bool Take(const std::string& source, Duration& wait) {
    auto now = clock_->SteadyNow();
    std::lock_guard lock(mu_);
    auto [it, inserted] = buckets_.try_emplace(source, Bucket{burst_, now});
    Bucket& b = it->second;
    if (!inserted) {
      double elapsed = std::chrono::duration<double>(now - b.last).count();
      b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
      b.last = now;
    }
    if (b.tokens >= 1.0) {
      b.tokens -= 1.0;
      // Pruning runs only after an admitted request pushes the map past kMaxSources.
      if (buckets_.size() > kMaxSources) Prune(now);
      return true;
    }
    double need = (1.0 - b.tokens) / rate_;
    wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(need));
    return false;
  }

  // Drops buckets that would be full by now, since a fresh bucket would be identical. If no bucket
  // qualifies, the map stays above the bound.
  void Prune(std::chrono::steady_clock::time_point now) {
    // Buckets that have refilled completely carry no information: drop them.
    std::erase_if(buckets_, [&](const auto& kv) {
      double elapsed = std::chrono::duration<double>(now - kv.second.last).count();
      return kv.second.tokens + elapsed * rate_ >= burst_;
    });
  }

  // tokens is the count as of last; it is refilled only when the source is next seen.
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  static constexpr std::size_t kMaxSources = 65536;

  RateLimitConfig c_;
  const Clock* clock_;
  HandlerPtr next_;
  double rate_ = 0;
  double burst_ = 1;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

class Retry final : public Handler {
 public:
  Retry(int attempts, std::shared_ptr<metrics::Registry> metrics, HandlerPtr next)
      : attempts_(attempts), metrics_(std::move(metrics)), next_(std::move(next)) {}

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // With one attempt, or inside an outer Retry whose attempt is still pending, the request
    // passes through once.
    if (attempts_ <= 1 || r.retry_pending) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    // Buffering lets each retry rewind the body and resend it in full.
    auto buffered = co_await r.BufferBody(kRetryBodyLimit);
    if (!buffered || !*buffered) {
      // A body that cannot be held is sent once: never repeat a half-sent request.
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    // Each attempt after the first rewinds the body, bumps retry_attempts and counts one service
    // retry labeled with the service name.
    for (int attempt = 1; attempt <= attempts_; ++attempt) {
      bool last = attempt == attempts_;
      if (attempt > 1) {
        if (r.body != nullptr) r.body->Rewind();
        r.data->retry_attempts++;
        if (metrics_ && metrics_->IsSvcEnabled()) {
          std::string_view labels[] = {"service", r.data->service_name};
          metrics_->ServiceRetriesCounter()->With(labels)->Add(1);
        }
      }
      // With 3 attempts, retry_pending runs true, true, false, so only the last failure is treated
      // as final downstream. The loop ends at the first attempt that leaves proxy_failed unset.
      r.retry_pending = !last;
      r.proxy_failed = false;
      co_await next_->ServeHTTP(w, r);
      if (!r.proxy_failed) break;
    }
    // Clears both flags so handlers outside see no leftover retry state.
    r.retry_pending = false;
    r.proxy_failed = false;
  }

 private:
  int attempts_;
  std::shared_ptr<metrics::Registry> metrics_;
  HandlerPtr next_;
};

// A plugin map counts as one kind however many entries it holds.
int KindCount(const Middleware& m) {
  return static_cast<int>(m.add_prefix.has_value()) + static_cast<int>(m.strip_prefix.has_value()) +
         static_cast<int>(m.replace_path_regex.has_value()) + static_cast<int>(m.headers.has_value()) +
         static_cast<int>(m.rate_limit.has_value()) + static_cast<int>(m.retry.has_value()) +
         static_cast<int>(!m.plugin.empty());
}

}  // namespace

// Validates eagerly and returns a constructor holding its configuration by value, so it can build
// any number of handlers.
Result<MiddlewareConstructor> NewMiddleware(std::string_view name, const Middleware& m,
                                            const MiddlewareDeps& deps) {
  int kinds = KindCount(m);
  if (kinds == 0) return Unexpected(Error("middleware \"" + std::string(name) + "\" does not exist"));
  if (kinds > 1) {
    return Unexpected(Error("invalid middleware \"" + std::string(name) +
                            "\" configuration: invalid middleware type or middleware does not exist"));
  }
  if (m.add_prefix) {
    std::string prefix = m.add_prefix->prefix;
    if (prefix.empty()) return Unexpected(Error("prefix cannot be empty"));
    return MiddlewareConstructor([prefix](const Context&, HandlerPtr next) -> Result<HandlerPtr> {
      return HandlerPtr(std::make_shared<AddPrefix>(prefix, std::move(next)));
    });
  }
  if (m.strip_prefix) {
    auto prefixes = m.strip_prefix->prefixes;
    // force_slash defaults to true when unset.
    bool force = m.strip_prefix->force_slash.value_or(true);
    return MiddlewareConstructor([prefixes, force](const Context&, HandlerPtr next) -> Result<HandlerPtr> {
      return HandlerPtr(std::make_shared<StripPrefix>(prefixes, force, std::move(next)));
    });
  }
  if (m.replace_path_regex) {
    auto cfg = *m.replace_path_regex;
    // Compiled once here only to report a bad pattern at configuration time. Each constructor call
    // compiles again because every handler owns its RE2.
    auto probe = CompileUserPattern(cfg.regex);
    if (!probe) return Unexpected(probe.error());
    return MiddlewareConstructor([cfg](const Context&, HandlerPtr next) -> Result<HandlerPtr> {
      auto re = CompileUserPattern(cfg.regex);
      if (!re) return Unexpected(re.error());
      return HandlerPtr(std::make_shared<ReplacePathRegex>(std::move(*re), cfg.replacement, std::move(next)));
    });
  }
  if (m.headers) {
    auto cfg = *m.headers;
    return MiddlewareConstructor([cfg](const Context&, HandlerPtr next) -> Result<HandlerPtr> {
      return HandlerPtr(std::make_shared<HeadersMiddleware>(cfg, std::move(next)));
    });
  }
  if (m.rate_limit) {
    auto cfg = *m.rate_limit;
    // Zero values pass; the RateLimiter constructor and ServeHTTP give them defaults or turn
    // limiting off.
    if (cfg.average < 0 || cfg.burst < 0 || cfg.period.count() < 0) {
      return Unexpected(Error("rate limit: average, burst and period must not be negative"));
    }
    const Clock* clock = deps.clock;
    return MiddlewareConstructor([cfg, clock](const Context&, HandlerPtr next) -> Result<HandlerPtr> {
      return HandlerPtr(std::make_shared<RateLimiter>(cfg, clock, std::move(next)));
    });
  }
  if (m.retry) {
    int attempts = m.retry->attempts;
    if (attempts <= 0) return Unexpected(Error("incorrect (or empty) value for attempt (" + std::to_string(attempts) + ")"));
    auto registry = deps.metrics;
    return MiddlewareConstructor([attempts, registry](const Context&, HandlerPtr next) -> Result<HandlerPtr> {
      return HandlerPtr(std::make_shared<Retry>(attempts, registry, std::move(next)));
    });
  }
  // Plugin.
  if (m.plugin.size() != 1) {
    // Reached only when plugin is the sole kind; its map must hold exactly one plugin name with
    // its configuration.
    return Unexpected(Error("invalid middleware \"" + std::string(name) + "\": a plugin middleware names one plugin"));
  }
  if (!deps.plugins) return Unexpected(Error("no plugin builder: cannot build plugin \"" + m.plugin.begin()->first + "\""));
  // The plugin builder gets the plugin name, its configuration and the middleware's own name.
  return deps.plugins->Build(m.plugin.begin()->first, m.plugin.begin()->second, name);
}

}  // namespace ov::proxyengine
