// IpAddress: an IPv4 or IPv6 address as a value.
//
// An IPv4 address written in IPv6 form ("::ffff:10.0.0.1") is held, compared and
// printed as the IPv4 address it stands for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::ssrf {

class IpAddress {
 public:
  // Parses dotted decimal IPv4 or textual IPv6 (no brackets, no zone); nullopt otherwise.
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress V4(std::array<std::uint8_t, 4> bytes);
  static IpAddress V6(const std::array<std::uint8_t, 16>& bytes);

  bool is_v4() const { return v4_; }
  // The four bytes of an IPv4 address (zeros for IPv6).
  std::array<std::uint8_t, 4> v4_bytes() const;
  // The sixteen bytes (IPv4 in its mapped form ::ffff:a.b.c.d).
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // "10.0.0.1", "fe80::1".
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress() = default;
  std::array<std::uint8_t, 16> bytes_{};
  bool v4_ = false;
};

}  // namespace ov::ssrf
