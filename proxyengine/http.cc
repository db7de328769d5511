/*
 * Provides the HTTP basics the engine builds on: a header list with ASCII case-insensitive lookup
 * that reuses its slots, request helpers for the client address, the request URI and body
 * buffering, a function-backed handler, response writers, and path percent-encoding. Task failures
 * are counted and passed to an installable reporter, or else printed to standard error.
 */
#include "proxyengine/http.h"

#include <atomic>
#include <cstdio>

namespace ov::proxyengine {

namespace {

// ASCII only; every other byte, including UTF-8, passes unchanged.
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// An atomic function pointer, so a reporter can be installed while tasks fail on other threads.
std::atomic<TaskFailureReporter> g_reporter{nullptr};
std::atomic<unsigned long> g_failures{0};

// A body held in memory (possibly followed by the rest of a stream that did not fit).
class BufferedBody final : public Body {
 public:
  // The first Read returns data and later ones read through rest. With rest null, the body ends
  // after data and can be replayed.
  BufferedBody(std::string data, Body* rest, std::optional<std::uint64_t> length)
      : data_(std::move(data)), rest_(rest), length_(length) {}

  // Empty data is skipped, so the first Read goes straight to rest; an empty view marks the end of
  // the body.
  Task<Result<std::string_view>> Read() override {
    if (!served_) {
      served_ = true;
      if (!data_.empty()) {
        consumed_ += data_.size();
        co_return std::string_view(data_);
      }
    }
    if (rest_ == nullptr) co_return std::string_view();
    auto piece = co_await rest_->Read();
    // Only successful pieces count; errors pass through unchanged.
    if (piece) consumed_ += piece->size();
    co_return piece;
  }
  std::optional<std::uint64_t> Length() const override { return length_; }
  bool Replayable() const override { return rest_ == nullptr; }
  // Only a fully held body can be rewound; it restarts at data with consumption reset to 0.
  bool Rewind() override {
    if (rest_ != nullptr) return false;
    served_ = false;
    consumed_ = 0;
    return true;
  }
  std::uint64_t Consumed() const override { return consumed_; }

 private:
  std::string data_;
  Body* rest_;  // not owned: the connection's body
  std::optional<std::uint64_t> length_;
  bool served_ = false;
  std::uint64_t consumed_ = 0;
};

class FnHandler final : public Handler {
 public:
  explicit FnHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  HandlerFn fn_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SetTaskFailureReporter(TaskFailureReporter reporter) noexcept { g_reporter.store(reporter); }

void ReportTaskFailure(std::string_view where, std::exception_ptr error) noexcept {
  // Every failure is counted, even with a reporter set. With none, the exception is rethrown just
  // to print its message.
  g_failures.fetch_add(1, std::memory_order_relaxed);
  if (auto r = g_reporter.load()) {
    r(where, error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // %.*s is used because where need not be NUL-terminated.
    std::fprintf(stderr, "task %.*s failed: %s\n", static_cast<int>(where.size()), where.data(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "task %.*s failed: unknown exception\n", static_cast<int>(where.size()),
                 where.data());
  }
}

unsigned long TaskFailureCount() noexcept { return g_failures.load(std::memory_order_relaxed); }

// The caller ensures both ranges hold n bytes; bytes match when they are equal as they are or
// after ASCII lowering.
bool EqualFoldSameSize(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

namespace {
// Uppercases the first byte and each byte after '-', and lowercases the rest: "content-TYPE"
// becomes "Content-Type".
void Canonicalize(std::string& s) {
  bool upper = true;
  for (char& c : s) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
}
}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  Canonicalize(out);
  return out;
}

// A missing header and an empty value both give an empty view; Find tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  auto v = Find(name);
  return v ? *v : std::string_view();
}

// Returns the first match only.
std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (EqualFold(fields_[i].name, name)) return std::string_view(fields_[i].value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < size_; ++i) {
    if (EqualFold(fields_[i].name, name)) out.emplace_back(fields_[i].value);
  }
  return out;
}

// Overwrites the first match in place, keeping its position and spelling, then compacts out later
// matches, swapping them past size_ where their storage waits for reuse. [A:1, B:2, a:3] after
// Set("A","x") becomes [A:x, B:2].
void Headers::Set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (EqualFold(fields_[i].name, name)) {
      fields_[i].value.assign(value);
      // Remove later duplicates.
      std::size_t w = i + 1;
      for (std::size_t j = i + 1; j < size_; ++j) {
        if (EqualFold(fields_[j].name, name)) continue;
        if (w != j) std::swap(fields_[w], fields_[j]);
        ++w;
      }
      size_ = w;
      return;
    }
  }
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Slots left past size_ are reused before the vector grows.
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  f.name.assign(name);
  f.value.assign(value);
}

void Headers::AddCanonical(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  f.name.assign(name);
  Canonicalize(f.name);
  f.value.assign(value);
}

void Headers::Del(std::string_view name) {
  RemoveIf([name](const Field& f) { return EqualFold(f.name, name); });
}

// Exact comparison: the case of names and the field order both matter, unlike lookup.
bool Headers::operator==(const Headers& o) const {
  if (size_ != o.size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    if (fields_[i].name != o.fields_[i].name || fields_[i].value != o.fields_[i].value) {
      return false;
    }
  }
  return true;
}

// Empty fields read as absent, so callers cannot tell unset from empty.
std::optional<std::string> RequestData::Field(std::string_view name) const {
  auto opt = [](const std::string& s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  if (name == "entryPointName") {
    if (entry_point.empty()) return std::nullopt;
    return std::string(entry_point);
  }
  if (name == "RouterName") return opt(router_name);
  if (name == "ServiceName") return opt(service_name);
  if (name == "ServiceURL") return opt(service_url);
  if (name == "ServiceAddr") return opt(service_addr);
  if (name == "ClientUsername") return opt(client_username);
  return std::nullopt;
}

std::string Request::RequestURI() const {
  // An empty path becomes "/", and has_query keeps a bare "?" when the query is empty.
  std::string out = raw_path.empty() ? std::string("/") : raw_path;
  if (has_query) {
    out += '?';
    out += query;
  }
  return out;
}

std::string_view Request::ClientIP() const {
  std::string_view a = remote_addr;
  if (!a.empty() && a.front() == '[') {
    auto end = a.find(']');
    return end == std::string_view::npos ? a : a.substr(1, end - 1);
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return a;
  return a.substr(0, colon);
}

// True when the body is absent, already replayable, or read fully within limit. False when the
// declared length exceeds limit, with nothing read, or when reading passes limit. Read errors are
// returned.
Task<Result<bool>> Request::BufferBody(std::size_t limit) {
  if (body == nullptr) co_return true;
  if (body->Replayable()) co_return true;
  auto declared = body->Length();
  if (declared && *declared > limit) co_return false;
  std::string data;
  while (true) {
    auto piece = co_await body->Read();
    if (!piece) co_return Unexpected(piece.error());
    if (piece->empty()) break;
    data.append(*piece);
    // With limit 10 and pieces of 6 and 6, reading stops at 12 bytes; these stay in front of the
    // unread rest, so downstream still sees the whole stream.
    if (data.size() > limit) {
      // Too long: keep what was read in front of the rest; not replayable.
      owned_body = std::make_unique<BufferedBody>(std::move(data), body, declared);
      body = owned_body.get();
      co_return false;
    }
  }
  // Without a declared length, the length is the number of bytes read.
  auto length = declared ? declared : std::optional<std::uint64_t>(data.size());
  owned_body = std::make_unique<BufferedBody>(std::move(data), nullptr, length);
  body = owned_body.get();
  co_return true;
}

HandlerPtr MakeHandler(HandlerFn fn) { return std::make_shared<FnHandler>(std::move(fn)); }

Task<void> WriteBody(ResponseWriter& w, int status, std::string_view content_type,
                     std::string_view body) {
  if (!content_type.empty()) w.Header().Set("Content-Type", content_type);
  // Content-Length always comes from body, replacing any earlier value.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (!body.empty()) co_await w.Write(body);
}

Task<void> WriteTextError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Del("Content-Length");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  // The newline counts in the body and its length: "404 page not found" is sent as 19 bytes.
  body += '\n';
  co_await WriteBody(w, status, "text/plain; charset=utf-8", body);
}

std::optional<std::string> UnescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // A '%' needs two hex digits after it: "%2F" gives '/', while a trailing "%4" or "%zz" fails
      // the whole path.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      // '+' and all other bytes are copied unchanged.
      out += c;
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    // Keeps letters, digits, -._~, the sub-delimiters, '/', ':' and '@'. Every other byte becomes
    // uppercase %XX, so a space becomes "%20" and each UTF-8 byte is encoded separately.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' ||
                c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace ov::proxyengine
