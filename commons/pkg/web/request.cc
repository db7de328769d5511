/*
 * Implements percent-decoding, query parsing and the request object. The target is stored once
 * with the end of its path recorded; the decoded path and parsed query are computed on first
 * access and cached in optionals that SetTarget and Reset drop. The client address comes from
 * forwarding headers when they hold a literal IP, otherwise from the socket peer. Per-request
 * values are kept under a mutex with an optional fallback to the attached context, and Reset
 * empties every field so the object can serve the next request.
 */
#include "commons/pkg/web/request.h"

#include <arpa/inet.h>

#include <algorithm>

namespace ov::web {

namespace {

// Returns -1 for any non-hex character so Unescape can reject the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two following characters; "%4" or a trailing "%" fails the whole decode, while
      // "%41" (size 3, i 0) passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41": hi 4 and lo 1 give the byte 65, 'A'.
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsIP(std::string_view s) {
  // Text this long cannot be an address, and the bound keeps the copy plus its terminator inside
  // buf.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = '\0';
  unsigned char addr[sizeof(struct in6_addr)];
  // inet_pton needs a null-terminated string, hence the copy; dotted IPv4 or IPv6 text is
  // accepted.
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

QueryValues QueryValues::Parse(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // The last part has no '&', so raw becomes empty and the loop ends.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty parts ("a=1&&b=2") and any part containing ';' are skipped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // A key without '=' gets an empty value: "flag" gives ("flag", "").
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    // A malformed escape in the key or the value drops only that pair, not the whole query.
    if (!key || !value) continue;
    q.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

std::optional<std::string_view> QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    // Keys compare exactly, case included, and the first occurrence wins.
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> QueryValues::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.emplace_back(v);
  }
  return out;
}

bool QueryValues::Has(std::string_view key) const { return Get(key).has_value(); }

Request::Request() = default;

Request::Request(std::string_view method, std::string_view target) {
  SetMethod(method);
  SetTarget(target);
}

void Request::SetTarget(std::string_view target) {
  target_.assign(target);
  // Without a '?' find returns npos, which min turns into size, so the whole target is the path.
  path_end_ = std::min(target_.find('?'), target_.size());
  // Cached decodes belong to the old target.
  path_.reset();
  query_.reset();
}

std::string_view Request::RawPath() const { return std::string_view(target_).substr(0, path_end_); }

const std::string& Request::Path() const {
  if (!path_) {
    auto decoded = PathUnescape(RawPath());
    // A path with a bad escape falls back to its raw bytes rather than failing.
    path_ = decoded ? std::move(*decoded) : std::string(RawPath());
  }
  return *path_;
}

std::string_view Request::RawQuery() const {
  // No '?' means no query; "/a?" gives an empty query.
  if (path_end_ >= target_.size()) return {};
  return std::string_view(target_).substr(path_end_ + 1);
}

const QueryValues& Request::Query() const {
  if (!query_) query_ = QueryValues::Parse(RawQuery());
  return *query_;
}

std::optional<std::string_view> Request::QueryValue(std::string_view key) const {
  return Query().Get(key);
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& p : params_) {
    // The first matching parameter wins; an unknown name gives an empty view.
    if (p.name == name) return p.value;
  }
  return {};
}

void Request::AddParam(std::string_view name, std::string value) {
  params_.push_back(RouteParam{name, std::move(value)});
}

std::string Request::ClientIP() const {
  std::string_view xff = headers_.Get("X-Forwarded-For");
  if (!xff.empty()) {
    std::string_view first = Trim(xff.substr(0, xff.find(',')));
    if (IsIP(first)) return std::string(first);
  }
  std::string_view real = Trim(headers_.Get("X-Real-IP"));
  // X-Real-IP is consulted only when the forwarded entry is missing or not an IP.
  if (IsIP(real)) return std::string(real);
  // The last resort is the peer address given to SetRemote.
  return remote_ip_;
}

void Request::SetRemote(std::string_view ip, std::uint16_t port) {
  remote_ip_.assign(ip);
  remote_port_ = port;
}

void Request::Set(std::string_view key, std::any value) {
  std::lock_guard lock(keys_mu_);
  // Setting an existing key replaces its value in place, keeping its position.
  for (auto& [k, v] : keys_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keys_.emplace_back(std::string(key), std::move(value));
}

std::any Request::Get(std::string_view key) const {
  std::lock_guard lock(keys_mu_);
  for (const auto& [k, v] : keys_) {
    if (k == key) return v;
  }
  return {};
}

std::any Request::Value(std::string_view key) const {
  std::any v = Get(key);
  // A key set on the request shadows the context, which is consulted only when fallback is
  // enabled.
  if (v.has_value() || !context_fallback_) return v;
  if (const std::any* c = ctx_.Value(key)) return *c;
  return {};
}

void Request::Reset() {
  method_.clear();
  target_.clear();
  path_end_ = 0;
  version_ = 11;
  headers_.Clear();
  body_.clear();
  content_length_ = -1;
  remote_ip_.clear();
  remote_port_ = 0;
  params_.clear();
  full_path_ = {};
  ctx_ = Context();
  context_fallback_ = false;
  path_.reset();
  query_.reset();
  // The keys are cleared under the same mutex that Set and Get take.
  std::lock_guard lock(keys_mu_);
  keys_.clear();
}

}  // namespace ov::web
