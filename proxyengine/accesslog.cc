/*
 * Turns each finished request into an access-log entry and writes it as one line. Handler keeps
 * its settings as an immutable Compiled snapshot, which Compile rebuilds on every SetSettings. It
 * keeps its Logger in a second snapshot cell, so Record reads both without locking while another
 * thread swaps them. Record applies the status, retry and duration filters and collects the kept
 * fields and request headers into an Entry; for the common format it also builds the whole line in
 * advance. FileLogger then renders JSON through FormatJson or writes that prebuilt line. The
 * request counter advances on every Record call, before any filtering.
 */
#include "proxyengine/accesslog.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <mutex>

#include "commons/pkg/core/json.h"
#include "commons/pkg/core/timefmt.h"
#include "proxyengine/internal/snapshot.h"

namespace ov::proxyengine::accesslog {
namespace {

// Lower-cases each byte with std::tolower; casting to unsigned char first keeps bytes above 127
// out of the negative range that std::tolower does not accept.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An inclusive status interval parsed from a filter code: "404" gives {404, 404} and "500-599"
// gives {500, 599}; an interval whose lo exceeds hi matches no status.
struct StatusRange {
  int lo, hi;
};

class FileLogger final : public Logger {
 public:
  // owned is false for standard output, so the destructor closes only descriptors this logger
  // opened itself.
  explicit FileLogger(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FileLogger() override {
    if (owned_) ::close(fd_);
  }
  void Log(const Entry& e) override {
    // Formatting happens before the lock is taken, so only the write itself is serialized.
    std::string line = e.format == "json" ? FormatJson(e) : e.common_line;
    line += '\n';
    // The lock keeps the bytes of lines from concurrent Log calls from interleaving in the file.
    std::lock_guard lock(mu_);
    const char* p = line.data();
    std::size_t left = line.size();
    // write may accept fewer bytes than asked, so the loop advances past what was written until
    // the whole line is out; EINTR retries, while any other error or a zero-byte write drops the
    // rest of the line silently.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

// For StartLocal the offset is the local zone's UTC offset at that instant, taken from
// localtime_r's tm_gmtoff, so daylight-saving changes show; otherwise the offset stays zero and
// the time prints as UTC.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, bool local) {
  std::chrono::seconds offset{0};
  if (local) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    offset = std::chrono::seconds(tm.tm_gmtoff);
  }
  out += FormatRFC3339Nano(t, offset);
}

}  // namespace

struct Handler::State {
  // Settings preprocessed once per SetSettings, so Record needs only map lookups and comparisons
  // per request.
  struct Compiled {
    AccessLog settings;
    bool json = false;
    bool keep_by_default = true;
    std::map<std::string, bool> field_modes;  // lower-case name -> keep
    std::string header_default;              // keep, drop, redact
    std::map<std::string, std::string> header_modes;  // canonical -> mode
    std::vector<StatusRange> status_ranges;
    bool has_filters = false;

    // Field names match case-insensitively: the lookup lower-cases the name just as Compile
    // lower-cased the keys, and a name absent from the map gets keep_by_default.
    bool Keep(std::string_view field) const {
      auto it = field_modes.find(Lower(field));
      return it == field_modes.end() ? keep_by_default : it->second;
    }
  };
  // Record loads this once per request, so a concurrent SetSettings never mixes old and new
  // settings within one entry.
  internal::SnapshotCell<Compiled> compiled;
  mutable std::mutex mu;
  std::shared_ptr<Logger> logger;
  // Holds a shared pointer to the shared pointer, so the Logger is swapped as one pointer, and a
  // Record that loaded the old holder keeps the old Logger alive until its Log returns.
  internal::SnapshotCell<std::shared_ptr<Logger>> logger_cell;

  static std::shared_ptr<const Compiled> Compile(const AccessLog& s) {
    auto c = std::make_shared<Compiled>();
    c->settings = s;
    c->json = s.format == "json";
    if (s.fields) {
      // Any default other than "drop", an empty one included, keeps fields; likewise each named
      // field is kept unless its own mode is "drop".
      c->keep_by_default = s.fields->default_mode != "drop";
      for (const auto& [k, v] : s.fields->names) c->field_modes[Lower(k)] = v != "drop";
      if (s.fields->headers) {
        c->header_default = s.fields->headers->default_mode;
        for (const auto& [k, v] : s.fields->headers->names) {
          // Keys are canonicalized here and again in Record, so "user-agent" and "User-Agent"
          // configure the same header.
          c->header_modes[CanonicalHeaderKey(k)] = v;
        }
      }
    }
    // With no header settings headers are dropped, and Record then skips its header loop entirely.
    if (c->header_default.empty()) c->header_default = "drop";
    if (s.filters) {
      // Filtering is active only when some filter is set; then a request is logged only if at
      // least one enabled filter selects it.
      c->has_filters = !s.filters->status_codes.empty() || s.filters->retry_attempts ||
                       s.filters->min_duration.count() > 0;
      for (const auto& code : s.filters->status_codes) {
        auto dash = code.find('-');
        try {
          if (dash == std::string::npos) {
            int v = std::stoi(code);
            c->status_ranges.push_back({v, v});
          } else {
            // Splits at the first dash: "200-299" gives {200, 299}. std::stoi throws when no
            // number starts the text, and such a code is skipped.
            c->status_ranges.push_back({std::stoi(code.substr(0, dash)), std::stoi(code.substr(dash + 1))});
          }
        } catch (...) {
          // A malformed code selects nothing.
        }
      }
    }
    return c;
  }
};

// Linear scan that returns the first field with exactly this name (case-sensitive), or nullptr
// when the field was not kept.
const FieldValue* Entry::Find(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Keys follow the order of e.fields and then e.headers, so the JSON mirrors Record's add order;
// the key lambda writes a comma before every key except the first.
std::string FormatJson(const Entry& e) {
  std::string out;
  out.reserve(512);
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
  };
  std::string start_utc;
  for (const auto& [k, v] : e.fields) {
    key(k);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            json::AppendString(out, x);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += std::to_string(x);
          } else if constexpr (std::is_same_v<T, Duration>) {
            out += std::to_string(x.count());
          } else {
            std::string t;
            // Only StartLocal gets the local offset; every other time point, StartUTC included, is
            // written in UTC.
            AppendTime(t, x, k == "StartLocal");
            json::AppendString(out, t);
            // Remembered so the closing "time" key repeats StartUTC; when the field settings drop
            // StartUTC, no "time" key is written.
            if (k == "StartUTC") start_utc = t;
          }
        },
        v);
  }
  for (const auto& [k, v] : e.headers) {
    key(k);
    json::AppendString(out, v);
  }
  key("level");
  out += "\"info\"";
  key("msg");
  out += "\"\"";
  if (!start_utc.empty()) {
    key("time");
    json::AppendString(out, start_utc);
  }
  out += '}';
  return out;
}

Result<std::shared_ptr<Logger>> NewFileLogger(const std::string& path) {
  // An empty path writes to descriptor 1 without owning it, so destroying the logger leaves
  // standard output open.
  if (path.empty()) return std::shared_ptr<Logger>(std::make_shared<FileLogger>(1, false));
  // O_APPEND sends every write to the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of child processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Unexpected(Error("opening access log " + path + ": " + std::strerror(errno)));
  }
  return std::shared_ptr<Logger>(std::make_shared<FileLogger>(fd, true));
}

Handler::Handler(const AccessLog& settings, std::shared_ptr<Logger> logger)
    : state_(std::make_unique<State>()) {
  // Both cells are filled before the constructor returns, so Record finds a snapshot in each.
  state_->compiled.Store(State::Compile(settings));
  SetLogger(std::move(logger));
}

Handler::~Handler() = default;

void Handler::SetSettings(const AccessLog& settings) {
  state_->compiled.Store(State::Compile(settings));
}

AccessLog Handler::settings() const { return state_->compiled.Load()->settings; }

void Handler::SetLogger(std::shared_ptr<Logger> logger) {
  // The pointer is wrapped in a new const holder so the cell swaps a single pointer; a null logger
  // is stored as it is and makes Record return early.
  state_->logger_cell.Store(std::make_shared<const std::shared_ptr<Logger>>(logger));
}

std::shared_ptr<Logger> Handler::logger() const { return *state_->logger_cell.Load(); }

// uber-trace-id wins over traceparent when both are non-empty. For "abc:def:0:1" the trace id is
// "abc" and the span "def"; without a colon the whole value is the trace id and the span is empty.
std::pair<std::string, std::string> TraceIds(const Headers& headers) {
  if (auto v = headers.Find("uber-trace-id"); v && !v->empty()) {
    std::string_view s = *v;
    auto c1 = s.find(':');
    std::string trace(s.substr(0, c1));
    std::string span;
    if (c1 != std::string_view::npos) {
      auto rest = s.substr(c1 + 1);
      span = std::string(rest.substr(0, rest.find(':')));
    }
    return {trace, span};
  }
  if (auto v = headers.Find("traceparent"); v && !v->empty()) {
    // version-traceid-spanid-flags
    std::string_view s = *v;
    // For "00-aaa-bbb-01" the dashes give trace "aaa" and span "bbb"; with no fourth part the span
    // runs to the end, and fewer than two dashes yield two empty ids.
    auto d1 = s.find('-');
    if (d1 != std::string_view::npos) {
      auto d2 = s.find('-', d1 + 1);
      if (d2 != std::string_view::npos) {
        auto d3 = s.find('-', d2 + 1);
        return {std::string(s.substr(d1 + 1, d2 - d1 - 1)),
                std::string(s.substr(d2 + 1, d3 == std::string_view::npos ? s.npos : d3 - d2 - 1))};
      }
    }
  }
  return {};
}

void Handler::Record(const Request& r, int status, std::uint64_t response_size,
                     std::chrono::steady_clock::time_point end) {
  auto c = state_->compiled.Load();
  auto logger_holder = state_->logger_cell.Load();
  const std::shared_ptr<Logger>& logger = *logger_holder;
  // The counter advances for every request, including those a missing logger or a filter drops, so
  // RequestCount in the log can skip numbers.
  std::uint64_t count = request_count_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!logger) return;
  auto duration = std::chrono::duration_cast<Duration>(end - r.start);
  const RequestData& d = *r.data;
  if (c->has_filters) {
    bool keep = false;
    for (const auto& range : c->status_ranges) {
      if (status >= range.lo && status <= range.hi) keep = true;
    }
    // filters is present here because Compile sets has_filters only inside its filters branch.
    if (c->settings.filters->retry_attempts && d.retry_attempts > 0) keep = true;
    // The comparison is strict: a request lasting exactly min_duration is not selected by this
    // filter.
    if (c->settings.filters->min_duration.count() > 0 &&
        duration > c->settings.filters->min_duration) {
      keep = true;
    }
    if (!keep) return;
  }

  Entry e;
  e.format = c->json ? "json" : "common";
  std::string_view client_host = r.ClientIP();
  std::string_view client_port;
  // A port is taken only when remote_addr is longer than the client host, and then it is the text
  // after the last colon.
  if (r.remote_addr.size() > client_host.size()) {
    auto colon = std::string_view(r.remote_addr).rfind(':');
    if (colon != std::string_view::npos) client_port = std::string_view(r.remote_addr).substr(colon + 1);
  }
  std::string_view req_host = r.host;
  std::string_view req_port = "-";
  // Splits off a port only when the last colon is not inside IPv6 brackets: "example.com:8080"
  // gives host "example.com" and port "8080", "[::1]" stays whole with port "-", and "[::1]:443"
  // splits at the colon after the bracket.
  if (auto colon = req_host.rfind(':');
      colon != std::string_view::npos && req_host.find(']', colon) == std::string_view::npos) {
    req_port = req_host.substr(colon + 1);
    req_host = req_host.substr(0, colon);
  }
  // Any version other than 20 or 10 is reported as HTTP/1.1.
  std::string proto = r.version == 20 ? "HTTP/2.0" : (r.version == 10 ? "HTTP/1.0" : "HTTP/1.1");
  std::string uri = r.RequestURI();
  auto origin_duration = std::chrono::duration_cast<Duration>(d.origin_duration);
  // Overhead is the time spent outside the origin: a Duration of 120 ms with an OriginDuration of
  // 100 ms gives 20 ms, and without an origin response (status 0) it equals the whole duration.
  Duration overhead = d.origin_status != 0 ? duration - origin_duration : duration;
  auto [trace_id, span_id] = TraceIds(r.headers);
  std::string username = d.client_username.empty() ? "-" : d.client_username;

  // Every field passes through the compiled keep/drop settings; the names are string literals, so
  // the string_view keys stored in the Entry stay valid.
  auto add = [&](std::string_view name, FieldValue v) {
    if (c->Keep(name)) e.fields.emplace_back(name, std::move(v));
  };
  add("ClientAddr", std::string(r.remote_addr));
  add("ClientHost", std::string(client_host));
  add("ClientPort", std::string(client_port.empty() ? "-" : client_port));
  add("ClientUsername", username);
  add("DownstreamContentSize", static_cast<std::int64_t>(response_size));
  add("DownstreamStatus", static_cast<std::int64_t>(status));
  add("Duration", duration);
  // Origin fields appear only when an origin answered, so for other requests they are absent
  // rather than zero.
  if (d.origin_status != 0) {
    add("OriginContentSize", static_cast<std::int64_t>(d.origin_content_size));
    add("OriginDuration", origin_duration);
    add("OriginStatus", static_cast<std::int64_t>(d.origin_status));
  }
  add("Overhead", overhead);
  add("RequestAddr", std::string(r.host));
  add("RequestContentSize",
      static_cast<std::int64_t>(r.body != nullptr ? r.body->Consumed() : 0));
  add("RequestCount", static_cast<std::int64_t>(count));
  add("RequestHost", std::string(req_host));
  add("RequestLine", r.method + " " + uri + " " + proto);
  add("RequestMethod", r.method);
  add("RequestPath", uri);
  add("RequestPort", std::string(req_port));
  add("RequestProtocol", proto);
  add("RequestScheme", std::string(r.Scheme()));
  if (d.retry_attempts > 0) add("RetryAttempts", static_cast<std::int64_t>(d.retry_attempts));
  if (!d.router_name.empty()) add("RouterName", d.router_name);
  if (!d.service_addr.empty()) add("ServiceAddr", d.service_addr);
  if (!d.service_name.empty()) add("ServiceName", d.service_name);
  if (!d.service_url.empty()) add("ServiceURL", d.service_url);
  if (!span_id.empty()) add("SpanId", span_id);
  add("StartLocal", r.start_wall);
  add("StartUTC", r.start_wall);
  if (!trace_id.empty()) add("TraceId", trace_id);
  add("entryPointName", std::string(r.entry_point));

  // Each request header is looked up by canonical name and falls back to the default mode;
  // "redact" logs "REDACTED", and any mode other than "drop" or "redact" logs the real value.
  if (c->header_default != "drop" || !c->header_modes.empty()) {
    for (const auto& f : r.headers) {
      std::string canonical = CanonicalHeaderKey(f.name);
      auto it = c->header_modes.find(canonical);
      const std::string& mode = it == c->header_modes.end() ? c->header_default : it->second;
      if (mode == "drop") continue;
      e.headers.emplace_back("request_" + canonical, mode == "redact" ? "REDACTED" : f.value);
    }
  }

  // The common line is built straight from the computed values and ignores the field settings, so
  // its columns never change with them.
  if (!c->json) {
    // Common log format with the engine's extra columns.
    char when[64];
    std::time_t tt = std::chrono::system_clock::to_time_t(r.start_wall);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // Formats local time with its numeric zone offset; 64 bytes leaves room to spare for this
    // fixed pattern.
    std::strftime(when, sizeof(when), "%d/%b/%Y:%H:%M:%S %z", &tm);
    std::string referer(r.headers.Get("Referer"));
    std::string agent(r.headers.Get("User-Agent"));
    // The duration column uses integer division, so it truncates to whole milliseconds: a count of
    // 2,999,999 prints 2ms.
    e.common_line = std::string(client_host) + " - " + username + " [" + when + "] \"" + r.method +
                    " " + uri + " " + proto + "\" " + std::to_string(status) + " " +
                    std::to_string(response_size) + " \"" + (referer.empty() ? "-" : referer) +
                    "\" \"" + (agent.empty() ? "-" : agent) + "\" " + std::to_string(count) +
                    " \"" + (d.router_name.empty() ? "-" : d.router_name) + "\" \"" +
                    (d.service_url.empty() ? "-" : d.service_url) + "\" " +
                    std::to_string(duration.count() / 1000000) + "ms";
  }
  logger->Log(e);
}

}  // namespace ov::proxyengine::accesslog
