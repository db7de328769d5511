// Server-side request forgery guard for outgoing calls to user-supplied URLs.
//
// Under the strict policy, a URL is refused when its host resolves to an internal
// address (unspecified, loopback, multicast, link-local, private or limited broadcast;
// see IsPrivateNetwork) unless the host is on the whitelist. A whitelist entry is a host
// name or address compared without regard to case, or "*.domain", which stands for
// exactly one further label in front of the domain. With the policy off everything is
// accepted.
//
// Validation resolves the name once; the address a connection finally uses may differ
// (DNS rebinding), so callers also check every connection they open with
// IsPrivateNetwork (the HTTP client's connection_check option does that).
//
// Thread-safety: validators are immutable after construction and may be shared by any
// number of threads; a configuration change builds new ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/ssrf/ip_address.h"
#include "commons/pkg/ssrf/resolver.h"

namespace ov::ssrf {

// "illegal private network access": a host resolved to an internal address.
const Error& PrivateNetworkError();
// True when `err` or an error it wraps is PrivateNetworkError.
bool IsPrivateNetworkError(const Error& err);

// True for internal addresses: 0.0.0.0 and ::, 127.0.0.0/8 and ::1, 224.0.0.0/4 and
// ff00::/8, 169.254.0.0/16 and fe80::/10, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and
// fc00::/7, and 255.255.255.255. Every other address (100.64.0.0/10 included) is public.
bool IsPrivateNetwork(const IpAddress& ip);

// Whether `host` matches one whitelist `pattern` (see the file comment).
bool MatchesHostnamePattern(std::string_view host, std::string_view pattern);

class HostnameValidator {
 public:
  HostnameValidator(bool enforce_strict_url_policy, std::vector<std::string> whitelist,
                    std::shared_ptr<const Resolver> resolver = SystemResolver());

  // No error when the policy is off or the host is whitelisted; "no hostname provided"
  // for an empty host; the resolver's error unchanged; PrivateNetworkError when any
  // address of the host is internal.
  Status Validate(const Context& ctx, std::string_view host) const;

  bool enforce_strict_url_policy() const { return enforce_; }
  const std::vector<std::string>& whitelist() const { return whitelist_; }
  // True when the host matches a whitelist entry.
  bool MatchesWhitelist(std::string_view host) const;

 private:
  bool enforce_;
  std::vector<std::string> whitelist_;
  std::shared_ptr<const Resolver> resolver_;
};

class UrlValidator {
 public:
  UrlValidator(bool enforce_strict_url_policy, HostnameValidator hostname_validator);

  // No error when the policy is off or the URL is empty. The URL must be absolute or an
  // absolute path (else the parse error); its host, without port and brackets, is then
  // checked by the host validator when that validator's policy is on.
  Status Validate(const Context& ctx, std::string_view url) const;

  // True when the policy is off or the host (a ":port" suffix is ignored) matches the
  // whitelist; false for an empty text.
  bool IsWhitelisted(std::string_view host) const;

  // False when the policy is off, else whether the address is internal.
  bool IsPrivateNetwork(const IpAddress& ip) const;

 private:
  bool enforce_;
  HostnameValidator hostname_validator_;
};

}  // namespace ov::ssrf
