#include "commons/pkg/ssrf/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace ov::ssrf {
namespace {

// Ten zero bytes then 0xff 0xff, the prefix of an IPv4-mapped IPv6 address.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // Copied to get a NUL-terminated text for inet_pton, which rejects brackets, zones, ports and
  // short forms like "1.2.3".
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::array<std::uint8_t, 4> b;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4), 4, b.begin());
    return V4(b);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::array<std::uint8_t, 16> b;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v6), 16, b.begin());
    return V6(b);
  }
  return std::nullopt;
}

IpAddress IpAddress::V4(std::array<std::uint8_t, 4> bytes) {
  IpAddress ip;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin() + 12);
  ip.v4_ = true;
  return ip;
}

IpAddress IpAddress::V6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.bytes_ = bytes;
  ip.v4_ = std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
  return ip;
}

std::array<std::uint8_t, 4> IpAddress::v4_bytes() const {
  std::array<std::uint8_t, 4> b{};
  if (v4_) std::copy_n(bytes_.begin() + 12, 4, b.begin());
  return b;
}

std::string IpAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (v4_) {
    // An IPv4 address prints from its last four bytes in dotted decimal.
    inet_ntop(AF_INET, bytes_.data() + 12, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, bytes_.data(), text, sizeof(text));
  }
  return text;
}

}  // namespace ov::ssrf
