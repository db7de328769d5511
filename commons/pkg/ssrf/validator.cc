#include "commons/pkg/ssrf/validator.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "commons/pkg/core/strconv.h"

namespace ov::ssrf {
namespace {

constexpr char kPrivateNetworkText[] = "illegal private network access";

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// host:port, [host]:port; nullopt when the text is not a host followed by a port.
std::optional<std::string_view> SplitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = text.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return text.substr(1, close - 1);
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;  // too many colons
  return host;
}

// The host of an absolute URL or an absolute path ("" when it has none).
Result<std::string> HostOf(std::string_view url) {
  auto invalid = [&] {
    return Unexpected(Error("parse " + Quote(url) + ": invalid URI for request", ErrorKind::kInvalidArgument));
  };
  if (url.starts_with('/')) {
    if (!boost::urls::parse_origin_form(url)) return invalid();
    return std::string();
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return invalid();
  if (!parsed->has_authority()) return std::string();
  return parsed->host_address();  // decoded, IPv6 without brackets, no port
}

}  // namespace

const Error& PrivateNetworkError() {
  static const Error error(kPrivateNetworkText, ErrorKind::kValidation);
  return error;
}

bool IsPrivateNetworkError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kValidation && e->message() == kPrivateNetworkText) return true;
  }
  return false;
}

bool IsPrivateNetwork(const IpAddress& ip) {
  if (ip.is_v4()) {
    const auto b = ip.v4_bytes();
    return (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) ||        // unspecified
           b[0] == 127 ||                                                // loopback
           (b[0] & 0xf0) == 224 ||                                       // multicast (link-local too)
           (b[0] == 169 && b[1] == 254) ||                               // link-local unicast
           b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||         // private
           (b[0] == 192 && b[1] == 168) ||
           (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);  // limited broadcast
  }
  const auto& b = ip.bytes();
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  return (zero_prefix && (b[15] == 0 || b[15] == 1)) ||  // :: and ::1
         b[0] == 0xff ||                                   // multicast, every scope
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||        // fe80::/10
         (b[0] & 0xfe) == 0xfc;                            // fc00::/7
}

bool MatchesHostnamePattern(std::string_view host, std::string_view pattern) {
  if (EqualFold(host, pattern)) return true;
  if (!pattern.starts_with("*.")) return false;
  if (IpAddress::Parse(host)) return false;
  if (pattern.size() == 2) return false;
  const std::string suffix = "." + ToLower(pattern.substr(2));
  const std::string h = ToLower(host);
  if (h.size() <= suffix.size() || !h.ends_with(suffix)) return false;
  return h.substr(0, h.size() - suffix.size()).find('.') == std::string::npos;
}

HostnameValidator::HostnameValidator(bool enforce_strict_url_policy, std::vector<std::string> whitelist,
                                     std::shared_ptr<const Resolver> resolver)
    : enforce_(enforce_strict_url_policy), whitelist_(std::move(whitelist)), resolver_(std::move(resolver)) {}

bool HostnameValidator::MatchesWhitelist(std::string_view host) const {
  return std::any_of(whitelist_.begin(), whitelist_.end(),
                     [&](const std::string& pattern) { return MatchesHostnamePattern(host, pattern); });
}

Status HostnameValidator::Validate(const Context& ctx, std::string_view host) const {
  if (!enforce_) return Ok();
  if (host.empty()) return Unexpected(Error("no hostname provided", ErrorKind::kValidation));
  if (MatchesWhitelist(host)) return Ok();
  OV_ASSIGN_OR_RETURN(std::vector<IpAddress> addresses, resolver_->Lookup(ctx, host));
  for (const IpAddress& ip : addresses) {
    if (ssrf::IsPrivateNetwork(ip)) return Unexpected(PrivateNetworkError());
  }
  return Ok();
}

UrlValidator::UrlValidator(bool enforce_strict_url_policy, HostnameValidator hostname_validator)
    : enforce_(enforce_strict_url_policy), hostname_validator_(std::move(hostname_validator)) {}

Status UrlValidator::Validate(const Context& ctx, std::string_view url) const {
  if (!enforce_ || url.empty()) return Ok();
  OV_ASSIGN_OR_RETURN(std::string host, HostOf(url));
  return hostname_validator_.Validate(ctx, host);
}

bool UrlValidator::IsWhitelisted(std::string_view host) const {
  if (!enforce_) return true;
  if (host.empty()) return false;
  return hostname_validator_.MatchesWhitelist(SplitHostPort(host).value_or(host));
}

bool UrlValidator::IsPrivateNetwork(const IpAddress& ip) const {
  return enforce_ && ssrf::IsPrivateNetwork(ip);
}

}  // namespace ov::ssrf
