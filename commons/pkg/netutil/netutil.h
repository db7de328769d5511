// Network helpers of a service's start and stop.
//
// DetectLocalIpAddressUsingExternalIP finds the address of the interface that routes to
// the internet, for the node's IP when the configuration does not give one.
// WaitForPortReleased waits until nothing accepts connections on a local TCP port any
// more (a service waiting at stop for a neighbour to go away).
//
// Thread-safety: both functions may run in any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace ov::netutil {

// The local IP address (dotted decimal) of the interface that the routing table picks
// for a well-known public address. Nothing is sent. Fails with "Could not detect local
// IP address: <cause>" when there is no route.
Result<std::string> DetectLocalIpAddressUsingExternalIP(const Context& ctx, const log::Logger& logger);

// The same towards a chosen IPv4 address and UDP port.
Result<std::string> DetectLocalIpAddressTowards(const Context& ctx, const log::Logger& logger,
                                                std::string_view remote_ip, int port);

// Tries to connect to 127.0.0.1:port every 100 ms. True as soon as a connection attempt
// fails (nothing listens any more); false when the context ends first, with the warning
// "Timeout reached when waiting for port <port> to be released".
bool WaitForPortReleased(const Context& ctx, int port, const log::Logger& logger);

}  // namespace ov::netutil
