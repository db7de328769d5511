// Resolver: host names to IP addresses.
//
// SystemResolver asks the system's resolver (getaddrinfo, IPv4 and IPv6) and stops
// waiting when the caller's context ends; a lookup still running then finishes in the
// background and its answer is dropped. Tests substitute their own Resolver.
//
// Thread-safety: Lookup may be called from any number of threads at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/ssrf/ip_address.h"

namespace ov::ssrf {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host`; an IP address literal is its own answer. Errors read
  // "lookup <host>: no such host" (kNotFound) or "lookup <host>: <reason>".
  virtual Result<std::vector<IpAddress>> Lookup(const Context& ctx, std::string_view host) const = 0;
};

// The process's resolver.
std::shared_ptr<const Resolver> SystemResolver();

}  // namespace ov::ssrf
